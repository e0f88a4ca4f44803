// libFuzzer target: arbitrary bytes as a capsule and as a packed file.
//
//   cmake --preset fuzz && cmake --build --preset fuzz --target capsule_fuzzer
//   build/fuzz/pipeline/src/capsule/fuzz/capsule_fuzzer corpus/ -max_len=65536
//
// Entries are unpacked into a private folder under /tmp that is emptied after each input and
// removed at exit.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "capsule/fuzz/capsule_input.h"

namespace {

char folder_pattern[] = "/tmp/capsule-fuzz-XXXXXX";

void remove_work_folder() {
  std::error_code ec;
  std::filesystem::remove_all(folder_pattern, ec);
}

const std::string& work_folder() {
  static const std::string folder = [] {
    if (::mkdtemp(folder_pattern) == nullptr) std::abort();
    std::atexit(remove_work_folder);
    return std::string(folder_pattern);
  }();
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input = work_folder() + "/input";
  const std::string destination = work_folder() + "/out";
  {
    std::ofstream out(input, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  kelv::pipeline::fuzzing::read_both_ways(input, destination);
  std::error_code ec;
  std::filesystem::remove_all(destination, ec);
  return 0;
}
