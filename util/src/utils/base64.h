#pragma once
// Base64 (RFC 4648 alphabet, with a choice of the last two characters and of padding).
// Stateless; any thread.

#include <cstdint>
#include <string>
#include <vector>

#include "utils/expected.h"

namespace utils::encoding::base64 {

struct Base64Config {
  // Non-zero: encoded text keeps its "=" padding; zero: every "=" is removed. The padding written
  // is always "=". Decoding ignores this field.
  char padding;
  char char62;  // character of the value 62
  char char63;  // character of the value 63
};

// The standard alphabet with padding.
inline constexpr Base64Config DefaultBase64Config{'=', '+', '/'};

// Stable values: add at the end, never renumber.
enum class DecodeError : std::int32_t {
  LengthNotMultipleOfFour = 0,
  PaddingInFirstTwoPositions = 1,
  InvalidCharacterInFirstTwoPositions = 2,
  InvalidThirdCharacter = 3,
  InvalidFourthCharacter = 4,
  PaddingInMiddle = 5,
};

std::string Encode(const std::vector<std::uint8_t>& bytes,
                   const Base64Config& config = DefaultBase64Config);

// Accepts text without padding. Every failure comes back as the error part, never as an exception.
error_handling::Expected<std::vector<std::uint8_t>, DecodeError> Decode(
    const std::string& text, const Base64Config& config = DefaultBase64Config);

// The text of an error; "Unknown error" for a value outside the enumeration.
std::string DecodeErrorMessage(const DecodeError& error);

}  // namespace utils::encoding::base64
