#pragma once
// The decoder under fuzzing: one delta against a fixed source, fed in 16 KiB chunks like the
// patcher does. Shared by the libFuzzer target and the seed replay test.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "compat/vcdiff/decoder.h"

namespace kelv::compat::vcdiff::fuzz {

// 96 KiB from a linear congruential generator; make_corpus.py writes the same bytes.
inline const std::vector<std::uint8_t>& fixed_source() {
  static const std::vector<std::uint8_t> bytes = [] {
    std::vector<std::uint8_t> b(96 * 1024);
    std::uint32_t x = 20240601;
    for (auto& v : b) {
      x = x * 1103515245u + 12345u;
      v = static_cast<std::uint8_t>(x >> 16);
    }
    return b;
  }();
  return bytes;
}

class memory_source : public source {
 public:
  explicit memory_source(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::size_t read_block(std::uint64_t number, std::span<std::uint8_t> out) override {
    const std::uint64_t start = number * out.size();
    if (start >= bytes_.size()) {
      return 0;
    }
    const std::size_t n = std::min<std::size_t>(out.size(), bytes_.size() - start);
    std::memcpy(out.data(), bytes_.data() + start, n);
    return n;
  }

 private:
  std::span<const std::uint8_t> bytes_;
};

struct result {
  status end = status::need_input;
  error_code error = error_code::none;
  std::vector<std::uint8_t> output;
};

// Decodes `delta` against `src`, handing the decoder `chunk` bytes at a time.
inline result decode_all(std::span<const std::uint8_t> delta, std::span<const std::uint8_t> src,
                         std::size_t chunk = 16384, bool keep_output = true) {
  memory_source blocks(src);
  decoder dec;
  dec.set_source(&blocks);
  result r;
  std::size_t offset = 0;
  for (;;) {
    const std::size_t n = std::min(chunk, delta.size() - offset);
    const bool last = n < chunk;
    dec.set_input(delta.data() + offset, n, last);
    offset += n;
    for (;;) {
      const status s = dec.decode();
      if (s == status::output_ready) {
        if (keep_output) {
          const auto out = dec.output();
          r.output.insert(r.output.end(), out.begin(), out.end());
        }
        dec.consume_output();
        continue;
      }
      if (s == status::error) {
        r.end = s;
        r.error = dec.error();
        return r;
      }
      break;
    }
    if (last) {
      return r;
    }
  }
}

}  // namespace kelv::compat::vcdiff::fuzz
