// libFuzzer target: any input is decoded as a delta against a fixed source without crashing and
// within the decoder's memory bound. Seeds: corpus/ (make_corpus.py).
#include "compat/vcdiff/fuzz/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace f = kelv::compat::vcdiff::fuzz;
  f::decode_all(std::span<const std::uint8_t>(data, size), f::fixed_source(), 16384, false);
  return 0;
}
