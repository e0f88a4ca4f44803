/*
 * Converts bytes to base64 text and back, in groups of three bytes against four characters of six
 * bits each. Both directions take the characters for 62 and 63 from the config passed in: encoding
 * builds a lookup table from it, decoding asks ValueOf for one character at a time. Decoding fills
 * up missing padding first, so its loop sees whole groups only, and it stops at the first error
 * without handing out partial bytes.
 */
#include "utils/base64.h"

#include <algorithm>

namespace utils::encoding::base64 {
namespace {

constexpr char kPad = '=';
constexpr char kFixed[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// The value of `c` in the alphabet of `config`, or -1.
int ValueOf(char c, const Base64Config& config) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == config.char62) return 62;
  if (c == config.char63) return 63;
  return -1;
}

}  // namespace

std::string Encode(const std::vector<std::uint8_t>& bytes, const Base64Config& config) {
  // Indexes 0 to 63 are the six-bit values; index 64 holds the padding character, which no masked
  // value can reach.
  char alphabet[65];
  std::copy(kFixed, kFixed + 62, alphabet);
  alphabet[62] = config.char62;
  alphabet[63] = config.char63;
  alphabet[64] = kPad;

  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The bytes 77, 97, 110 split into the values 19, 22, 5, 46, which the default alphabet writes
    // as "TWFu".
    const unsigned b0 = bytes[i], b1 = bytes[i + 1], b2 = bytes[i + 2];
    out += alphabet[b0 >> 2];
    out += alphabet[(b0 & 3) << 4 | b1 >> 4];
    out += alphabet[(b1 & 15) << 2 | b2 >> 6];
    out += alphabet[b2 & 63];
  }
  const std::size_t rest = bytes.size() - i;
  // One left-over byte fills two characters, the second with four zero bits at its end: 77 gives
  // 19 and 16, so "TQ==".
  if (rest == 1) {
    const unsigned b0 = bytes[i];
    out += alphabet[b0 >> 2];
    out += alphabet[(b0 & 3) << 4];
    out += alphabet[64];
    out += alphabet[64];
  } else if (rest == 2) {
    const unsigned b0 = bytes[i], b1 = bytes[i + 1];
    out += alphabet[b0 >> 2];
    out += alphabet[(b0 & 3) << 4 | b1 >> 4];
    out += alphabet[(b1 & 15) << 2];
    out += alphabet[64];
  }
  if (config.padding == 0) out.erase(std::remove(out.begin(), out.end(), kPad), out.end());
  return out;
}

error_handling::Expected<std::vector<std::uint8_t>, DecodeError> Decode(
    const std::string& text, const Base64Config& config) {
  // Works on a copy so that unpadded text passes through the same loop: "TQ" becomes "TQ==". A
  // single left-over character becomes "T===" and fails the check of the second position.
  std::string padded = text;
  while (padded.size() % 4 != 0) padded += kPad;

  std::vector<std::uint8_t> out;
  out.reserve(padded.size() / 4 * 3);
  // Bytes that the latest group left out because of padding; a full group sets it back to 0.
  std::size_t last_padding = 0;
  for (std::size_t i = 0; i < padded.size(); i += 4) {
    const char c0 = padded[i], c1 = padded[i + 1], c2 = padded[i + 2], c3 = padded[i + 3];
    if (c0 == kPad || c1 == kPad) return DecodeError::PaddingInFirstTwoPositions;
    const int d0 = ValueOf(c0, config), d1 = ValueOf(c1, config);
    if (d0 < 0 || d1 < 0) return DecodeError::InvalidCharacterInFirstTwoPositions;
    out.push_back(static_cast<std::uint8_t>(d0 << 2 | d1 >> 4));
    if (c2 == kPad) {
      last_padding = 2;
      continue;
    }
    const int d2 = ValueOf(c2, config);
    if (d2 < 0) return DecodeError::InvalidThirdCharacter;
    // The mask drops the high bits of d1 that already went into the byte before: 22 and 5 give
    // 353, and 353 & 255 is 97.
    out.push_back(static_cast<std::uint8_t>((d1 << 4 | d2 >> 2) & 255));
    if (c3 == kPad) {
      last_padding = 1;
      continue;
    }
    const int d3 = ValueOf(c3, config);
    if (d3 < 0) return DecodeError::InvalidFourthCharacter;
    out.push_back(static_cast<std::uint8_t>((d2 << 6 | d3) & 255));
    last_padding = 0;
  }
  // Padding in any group but the last leaves fewer bytes than the length promises.
  if (out.size() + last_padding != padded.size() / 4 * 3) return DecodeError::PaddingInMiddle;
  return out;
}

std::string DecodeErrorMessage(const DecodeError& error) {
  // Each case returns, so a value without a case leaves the switch and gets the fallback text.
  switch (error) {
    case DecodeError::LengthNotMultipleOfFour:
      return "Invalid base64 sequence: length is not a multiple of 4.";
    case DecodeError::PaddingInFirstTwoPositions:
      return "Invalid padding: padding characters found in the first two positions.";
    case DecodeError::InvalidCharacterInFirstTwoPositions:
      return "Invalid characters in the first two positions.";
    case DecodeError::InvalidThirdCharacter:
      return "Invalid character in the third position.";
    case DecodeError::InvalidFourthCharacter:
      return "Invalid character in the fourth position.";
    case DecodeError::PaddingInMiddle:
      return "Invalid padding: padding characters in the middle.";
  }
  return "Unknown error";
}

}  // namespace utils::encoding::base64
