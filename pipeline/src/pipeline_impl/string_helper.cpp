/*
 * Turns hexadecimal text into raw bytes, two digits to a byte with the high half first, and throws
 * on malformed text instead of returning part of a result.
 */
#include "pipeline_impl/string_helper.h"

#include <stdexcept>

namespace kelv::util::string_helper {

namespace {

unsigned char digit_value(char digit) {
  if (digit >= '0' && digit <= '9') return static_cast<unsigned char>(digit - '0');
  if (digit >= 'a' && digit <= 'f') return static_cast<unsigned char>(digit - 'a' + 10);
  if (digit >= 'A' && digit <= 'F') return static_cast<unsigned char>(digit - 'A' + 10);
  throw std::runtime_error("not a hexadecimal digit!");
}

}  // namespace

std::string decode_hex(const std::string& text) {
  if (text.size() % 2 != 0) throw std::runtime_error("hex_string has an odd number of digits!");
  std::string bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t at = 0; at < text.size(); at += 2) {
    // For "aF", 10 << 4 gives 0xA0, and OR with 15 gives 0xAF.
    bytes.push_back(static_cast<char>((digit_value(text[at]) << 4) | digit_value(text[at + 1])));
  }
  return bytes;
}

}  // namespace kelv::util::string_helper
