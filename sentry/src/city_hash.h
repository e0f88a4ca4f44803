#pragma once
// CityHash64 as published in CityHash version 1.0 (constants k0 to k3). Version 1.1 changed the
// short-input paths and gives other values, so reports keep grouping by the same hashes only as
// long as this stays version 1.0.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kelv::crash_reporting {

std::uint64_t city_hash64(const char* data, std::size_t length);
inline std::uint64_t city_hash64(std::string_view text) {
  return city_hash64(text.data(), text.size());
}

}  // namespace kelv::crash_reporting
