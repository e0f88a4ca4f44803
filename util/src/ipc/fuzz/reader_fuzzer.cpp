// libFuzzer target: arbitrary chunked bytes into the IPC reader, and into Message(bytes).
//
//   cmake --preset fuzz && cmake --build --preset fuzz --target ipc_reader_fuzzer
//   build/fuzz/util/src/ipc/fuzz/ipc_reader_fuzzer util/src/ipc/fuzz/seeds

#include <cstddef>
#include <cstdint>

#include "ipc/fuzz/reader_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kelv::ipc::fuzzing::feed_reader(data, size);
  return 0;
}
