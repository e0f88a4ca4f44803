// libFuzzer target: any input is decoded as a delta against a fixed source without crashing and
// within the decoder's memory bound. Seeds: corpus/ (make_corpus.py).
#include "compat/vcdiff/fuzz/fuzz_target.h"

// ASan's default 256 MiB quarantine keeps freed 16 MiB windows resident and trips libFuzzer's RSS
// limit while the live heap stays near 25 MiB; a smaller quarantine still catches use after free.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace f = kelv::compat::vcdiff::fuzz;
  f::decode_all(std::span<const std::uint8_t>(data, size), f::fixed_source(), 16384, false);
  return 0;
}
