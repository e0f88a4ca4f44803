#pragma once
// Pieces shared by the decoder's translation units; not for callers.

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>

#include "compat/vcdiff/decoder.h"

namespace kelv::compat::vcdiff::detail {

// A decode failure inside the decoder; decode() turns it into status::error.
struct decode_failure {
  error_code code;
  std::string message;
};

[[noreturn]] inline void fail(error_code code, std::string message) {
  throw decode_failure{code, std::move(message)};
}

// Big-endian base-128 integers of RFC 3284 (the high bit marks a following byte), at most 64 bits.
enum class varint_result { ok, incomplete };

// Reads one integer from bytes[pos...], advancing pos on success. Throws varint_overflow for a
// value over 64 bits or more than 10 bytes.
inline varint_result read_varint(std::span<const std::uint8_t> bytes, std::size_t& pos,
                                 std::uint64_t& value) {
  std::uint64_t v = 0;
  for (std::size_t i = pos, n = 0; i < bytes.size(); ++i, ++n) {
    if (n == 10 || v > (UINT64_MAX >> 7)) {
      fail(error_code::varint_overflow, "integer over 64 bits");
    }
    const std::uint8_t b = bytes[i];
    v = (v << 7) | (b & 0x7f);
    if ((b & 0x80) == 0) {
      value = v;
      pos = i + 1;
      return varint_result::ok;
    }
  }
  return varint_result::incomplete;
}

}  // namespace kelv::compat::vcdiff::detail
