#pragma once
// Pieces shared by the decoder's translation units; not for callers.

#include <cstdint>
#include <memory>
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

// A byte buffer that never shrinks and is not zero-filled: every byte is written before it is read.
class byte_buffer {
 public:
  // Makes the buffer `n` bytes long; the old contents are gone.
  void reset(std::size_t n) {
    if (n > capacity_) {
      bytes_.reset();
      bytes_.reset(new std::uint8_t[n]);
      capacity_ = n;
    }
    size_ = n;
  }
  std::uint8_t* data() { return bytes_.get(); }
  std::size_t size() const { return size_; }
  std::span<const std::uint8_t> view() const { return {bytes_.get(), size_}; }

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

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
