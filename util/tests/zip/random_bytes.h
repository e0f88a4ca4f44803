#pragma once
// Reproducible random content for the archive tests.

#include <random>
#include <string>

namespace zip_test {

inline std::string random_bytes(size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (auto& c : bytes) c = static_cast<char>(generator());
  return bytes;
}

}  // namespace zip_test
