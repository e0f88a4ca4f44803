#pragma once
// The length field before each part of a message: four bytes, most significant first.

#include <cstddef>
#include <cstdint>

namespace kelv::ipc::detail {

inline constexpr std::size_t kLengthField = 4;

inline std::uint32_t read_length(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
         std::uint32_t(p[3]);
}

}  // namespace kelv::ipc::detail
