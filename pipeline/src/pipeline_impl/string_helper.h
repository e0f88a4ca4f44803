#pragma once
// Hex texts of depot signatures as bytes.
//
// decode_hex("0aFf") gives the two bytes 0x0A and 0xFF; the empty text gives the empty result.
// Throws std::runtime_error "hex_string has an odd number of digits!" for a text of odd length and
// "not a hexadecimal digit!" for any character other than 0-9, a-f and A-F. No state; any thread.

#include <string>

namespace kelv::util::string_helper {

std::string decode_hex(const std::string& text);

}  // namespace kelv::util::string_helper
