#pragma once
// Hand-made VCDIFF deltas for the decoder's tests: each field as written, so that a test can put
// any value, sane or hostile, in any place.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelv::compat::vcdiff::testing {

using bytes = std::vector<std::uint8_t>;

inline void put_varint(bytes& out, std::uint64_t v) {
  std::uint8_t tmp[10];
  int n = 0;
  do {
    tmp[n++] = static_cast<std::uint8_t>(v & 0x7f);
    v >>= 7;
  } while (v != 0);
  while (n-- > 0) {
    out.push_back(static_cast<std::uint8_t>(tmp[n] | (n > 0 ? 0x80 : 0)));
  }
}

inline bytes to_bytes(const std::string& s) { return bytes(s.begin(), s.end()); }

// File header: magic, version 0, indicator, optional secondary id.
inline bytes file_header(std::uint8_t indicator = 0, int secondary = -1) {
  bytes out = {0xd6, 0xc3, 0xc4, 0x00, indicator};
  if (secondary >= 0) {
    out.push_back(static_cast<std::uint8_t>(secondary));
  }
  return out;
}

struct window_fields {
  std::uint8_t indicator = 0x01;  // VCD_SOURCE
  std::uint64_t source_length = 0;
  std::uint64_t source_position = 0;
  std::uint64_t target_length = 0;
  std::uint8_t delta_indicator = 0;
  bytes data, inst, addr;
  std::optional<std::uint64_t> delta_length;  // the right value when empty
  std::optional<std::uint64_t> data_length;   // the section's size when empty
};

inline bytes window(const window_fields& w) {
  bytes encoding;
  put_varint(encoding, w.target_length);
  encoding.push_back(w.delta_indicator);
  put_varint(encoding, w.data_length.value_or(w.data.size()));
  put_varint(encoding, w.inst.size());
  put_varint(encoding, w.addr.size());
  if (w.indicator & 0x04) {
    encoding.insert(encoding.end(), {0, 0, 0, 0});
  }
  const std::uint64_t delta_length = w.delta_length.value_or(
      encoding.size() + w.data_length.value_or(w.data.size()) + w.inst.size() + w.addr.size());
  encoding.insert(encoding.end(), w.data.begin(), w.data.end());
  encoding.insert(encoding.end(), w.inst.begin(), w.inst.end());
  encoding.insert(encoding.end(), w.addr.begin(), w.addr.end());

  bytes out = {w.indicator};
  if (w.indicator & 0x03) {
    put_varint(out, w.source_length);
    put_varint(out, w.source_position);
  }
  put_varint(out, delta_length);
  out.insert(out.end(), encoding.begin(), encoding.end());
  return out;
}

inline bytes cat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const auto& p : parts) {
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

}  // namespace kelv::compat::vcdiff::testing
