// libFuzzer target: arbitrary bytes from a peer into a framed connection.
//
//   cmake --preset fuzz && cmake --build --preset fuzz --target connection_fuzzer
//   build/fuzz/util/src/local_connection/fuzz/connection_fuzzer \
//     util/src/local_connection/fuzz/seeds -max_len=200000

#include <cstddef>
#include <cstdint>

#include "local_connection/fuzz/connection_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kelv::local_connection::fuzzing::feed_connection(data, size);
  return 0;
}
