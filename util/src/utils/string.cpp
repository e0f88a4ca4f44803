/*
 * Formats, splits, searches and converts byte strings. UTF-8 is read through one strict decoder
 * and written through one encoder, so malformed text stops a conversion, and the public converters
 * then return an empty string instead of a partial one. The splitters let one helper decide
 * whether an empty piece is kept. The case-insensitive functions fold one byte at a time and never
 * change their arguments. No function keeps state between calls.
 */
#include "utils/string.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>

namespace utils::string {
namespace {

// A plain char may be signed. The cctype functions need a value in the unsigned char range, and
// the shifts and masks below would see sign bits without this cast.
unsigned char Byte(char c) { return static_cast<unsigned char>(c); }

char LowerByte(char c) { return static_cast<char>(std::tolower(Byte(c))); }
char UpperByte(char c) { return static_cast<char>(std::toupper(Byte(c))); }

// Reads one code point of UTF-8 at `i`, advancing it; nullopt for malformed text (overlong forms,
// surrogates, values above U+10FFFF, cut sequences).
std::optional<char32_t> NextUtf8(const std::string& text, std::size_t& i) {
  // Needs i < text.size(). The high bits of the lead byte give the length and the low bits start
  // the value: E2 82 AC has length 3 and grows from 0x2 to 0x82 to 0x20AC. On failure `i` stays
  // where it was.
  const unsigned char lead = Byte(text[i]);
  std::size_t length;
  char32_t cp;
  if (lead < 0x80) {
    ++i;
    return lead;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2;
    cp = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    cp = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    cp = lead & 0x07;
  } else {
    return std::nullopt;
  }
  // Written as a subtraction from the size, which cannot wrap because `i` lies inside the text. It
  // keeps the loop below from reading past the end.
  if (text.size() - i < length) return std::nullopt;
  for (std::size_t k = 1; k < length; ++k) {
    const unsigned char next = Byte(text[i + k]);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    cp = cp << 6 | (next & 0x3F);
  }
  // Smallest value that needs each length, indexed by that length. C0 80 decodes to 0, which is
  // below 0x80, so this overlong form is refused.
  static constexpr char32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMinimum[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  i += length;
  return cp;
}

// Checks nothing itself: Utf16ToUtf8 has already refused lone surrogates and values above
// U+10FFFF. Each continuation byte carries six bits, highest first, so 0x20AC becomes E2 82 AC.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// UTF-8 to UTF-16 code units, each handed to `append`; false for malformed text.
template <typename Append>
bool Utf8ToUtf16(const std::string& text, Append append) {
  for (std::size_t i = 0; i < text.size();) {
    const auto cp = NextUtf8(text, i);
    // Units appended before the malformed spot stay with the caller, which has to discard them.
    if (!cp) return false;
    if (*cp < 0x10000) {
      append(static_cast<char16_t>(*cp));
    } else {
      // A value above U+FFFF is split into two ten-bit halves after subtracting 0x10000. For
      // 0x1F600 that leaves 0xF600, giving 0xD83D and 0xDE00.
      append(static_cast<char16_t>(0xD800 + ((*cp - 0x10000) >> 10)));
      append(static_cast<char16_t>(0xDC00 + ((*cp - 0x10000) & 0x3FF)));
    }
  }
  return true;
}

// UTF-16 code units (values above 0xFFFF taken as whole code points) to UTF-8; nullopt for
// unpaired surrogates and values above U+10FFFF.
template <typename Unit>
std::optional<std::string> Utf16ToUtf8(const Unit* units, std::size_t count) {
  std::string out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const char32_t unit = static_cast<char32_t>(units[i]);
    // A negative wide character turns into a huge value in the cast above, so this test refuses it
    // too.
    if (unit > 0x10FFFF) return std::nullopt;
    // A low surrogate seen here has no high one before it, since a valid pair is consumed whole
    // below.
    if (unit >= 0xDC00 && unit <= 0xDFFF) return std::nullopt;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 1 == count) return std::nullopt;
      const char32_t low = static_cast<char32_t>(units[i + 1]);
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      // Reverses the split in Utf8ToUtf16: 0xD83D and 0xDE00 give 0x10000 + 0xF400 + 0x200 =
      // 0x1F600. The extra ++i then steps over the low half.
      AppendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
      ++i;
    } else {
      AppendUtf8(out, unit);
    }
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void AddPiece(std::vector<std::string>& pieces, std::string piece, bool skip_empty) {
  if (!piece.empty() || !skip_empty) pieces.push_back(std::move(piece));
}

bool EqualsIgnoringCase(const std::string& a, const std::string& b) {
  // The sizes must be compared first, because std::equal reads as many bytes from `b` as `a` has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return LowerByte(x) == LowerByte(y);
         });
}

}  // namespace

std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  // The first vsnprintf uses up `args`, so a second pass needs its own copy. Each way out must end
  // both lists.
  va_copy(copy, args);
  char stack_buffer[512];
  const int needed = std::vsnprintf(stack_buffer, sizeof stack_buffer, format, args);
  va_end(args);
  std::string result;
  if (needed <= 0) {
    va_end(copy);
    return result;
  }
  // The count leaves out the terminator: 511 characters fit the 512-byte buffer, while 512 take
  // the second pass.
  if (static_cast<size_t>(needed) < sizeof stack_buffer) {
    result.assign(stack_buffer, static_cast<size_t>(needed));
  } else {
    result.resize(static_cast<size_t>(needed));
    // The extra byte lets vsnprintf write its terminator onto the string's own closing zero;
    // without it the last character would be lost.
    std::vsnprintf(result.data(), result.size() + 1, format, copy);
  }
  va_end(copy);
  return result;
}

void ToLower(std::string& text) {
  std::transform(text.begin(), text.end(), text.begin(), LowerByte);
}
void ToUpper(std::string& text) {
  std::transform(text.begin(), text.end(), text.begin(), UpperByte);
}

std::string ToLowerCopy(std::string text) {
  ToLower(text);
  return text;
}

std::string ToUpperCopy(std::string text) {
  ToUpper(text);
  return text;
}

std::string ReplaceAll(const std::string& text, const char* search,
                       const char* replacement) noexcept {
  std::string result = text;
  const std::string needle = ToString(search);
  // An empty needle is found at every position, so the loop below would never end. A null `search`
  // arrives here as empty too.
  if (needle.empty()) return result;
  const std::string with = ToString(replacement);
  // The search resumes behind the inserted text. Replacing "a" by "aa" in "aba" matches at 0, then
  // from 2 at 3, and ends with "aabaa".
  for (std::size_t pos = result.find(needle); pos != std::string::npos;
       pos = result.find(needle, pos + with.size())) {
    result.replace(pos, needle.size(), with);
  }
  return result;
}

std::string ReplaceFirst(const std::string& text, const char* search,
                         const char* replacement) noexcept {
  std::string result = text;
  const std::string needle = ToString(search);
  const std::size_t pos = result.find(needle);
  // A null replacement counts as empty and so deletes the match.
  if (pos != std::string::npos) result.replace(pos, needle.size(), ToString(replacement));
  return result;
}

std::vector<std::string> Split(const std::string& text, char delimiter, bool skip_empty) noexcept {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  // Stopping once `start` reaches the size is what drops the piece after a final delimiter: "a,,"
  // gives "a" and one empty piece, not two.
  while (start < text.size()) {
    const std::size_t end = text.find(delimiter, start);
    if (end == std::string::npos) {
      AddPiece(pieces, text.substr(start), skip_empty);
      break;
    }
    AddPiece(pieces, text.substr(start, end - start), skip_empty);
    start = end + 1;
  }
  return pieces;
}

std::vector<std::string> Split(const std::string& text, const std::string& delimiter,
                               bool skip_empty) noexcept {
  std::vector<std::string> pieces;
  if (delimiter.empty()) {
    if (!text.empty()) pieces.push_back(text);
    return pieces;
  }
  std::size_t start = 0;
  for (std::size_t end = text.find(delimiter); end != std::string::npos;
       end = text.find(delimiter, start)) {
    AddPiece(pieces, text.substr(start, end - start), skip_empty);
    start = end + delimiter.size();
  }
  // `skip_empty` needs no look here, as the remaining text holds at least one byte. With "a--b--"
  // and "--", `start` is 6, the size, and nothing is added.
  if (start < text.size()) pieces.push_back(text.substr(start));
  return pieces;
}

std::vector<std::string> SplitAnyOf(const std::string& text, const std::string& delimiters,
                                    bool skip_empty) noexcept {
  std::vector<std::string> pieces;
  std::string piece;
  for (const char c : text) {
    if (delimiters.find(c) != std::string::npos) {
      AddPiece(pieces, std::move(piece), skip_empty);
      // A moved-from string has an unspecified value, so it is emptied before the next piece is
      // collected.
      piece.clear();
    } else {
      piece += c;
    }
  }
  if (!piece.empty()) pieces.push_back(std::move(piece));
  return pieces;
}

bool StartsWith(const std::string& text, const std::string& prefix) noexcept {
  return prefix.size() <= text.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool EndsWith(const std::string& text, const std::string& suffix) noexcept {
  // The size test must come first: with a longer suffix the subtraction would wrap and compare
  // would throw for a position past the end.
  return suffix.size() <= text.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool IsNumeric(const std::string& text) noexcept {
  if (text.empty()) return false;
  const unsigned char first = Byte(text.front());
  // strtod would skip leading blanks and accept "inf" or "nan", so a text opening with a blank or
  // a letter is turned away beforehand.
  if (std::isspace(first) || std::isalpha(first)) return false;
  char* end = nullptr;
  std::strtod(text.c_str(), &end);
  // Numeric only if strtod stopped at the very end: "1e3" is used up, "12px" stops after 2 bytes,
  // and so does a number followed by an embedded zero byte.
  return end == text.c_str() + text.size();
}

std::string ToString(const char* text) { return text ? std::string(text) : std::string(); }

std::string ToString(const char16_t* text) {
  if (!text) return {};
  return Utf16ToUtf8(text, std::char_traits<char16_t>::length(text)).value_or(std::string());
}

std::string ToString(const std::wstring& text) {
  return Utf16ToUtf8(text.data(), text.size()).value_or(std::string());
}

std::string ToString(unsigned short value) noexcept { return Format("%04x", value); }

std::u16string ToU16String(const std::string& text) {
  std::u16string out;
  // Returning {} drops the units already collected, so a late malformed byte still gives an empty
  // result.
  if (!Utf8ToUtf16(text, [&out](char16_t unit) { out += unit; })) return {};
  return out;
}

std::wstring ToWString(const std::string& text) {
  std::wstring out;
  if (!Utf8ToUtf16(text, [&out](char16_t unit) { out += static_cast<wchar_t>(unit); })) return {};
  return out;
}

std::string DecodeHex(const std::string& hex) {
  if (hex.size() % 2 != 0) throw std::runtime_error("hex_string has an odd number of digits!");
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const std::uint8_t high = DecodeHexNibble(hex[i]);
    const std::uint8_t low = DecodeHexNibble(hex[i + 1]);
    // The first digit is the high half: "4f" gives 4 * 16 + 15 = 79.
    bytes += static_cast<char>(high * 16 + low);
  }
  return bytes;
}

std::uint8_t DecodeHexNibble(char digit) {
  const int value = HexValue(digit);
  if (value < 0) throw std::runtime_error("Not a hexadecimal digit!");
  return static_cast<std::uint8_t>(value);
}

std::string ToHexString(const std::string& bytes, bool uppercase) {
  const char* digits = uppercase ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    // Byte() keeps the index within 0-15 for bytes above 0x7F: 0xE9 gives digits 14 and 9, "e9".
    out += digits[Byte(c) >> 4];
    out += digits[Byte(c) & 15];
  }
  return out;
}

bool IEquals(const std::string& a, const std::string& b) noexcept {
  return EqualsIgnoringCase(a, b);
}

bool IEquals(const std::wstring& a, const std::wstring& b) noexcept {
  const auto a8 = Utf16ToUtf8(a.data(), a.size());
  const auto b8 = Utf16ToUtf8(b.data(), b.size());
  // Two texts that cannot be converted would both come out empty; only identical ones match.
  if (!a8 || !b8) return a == b;
  // Folding works on UTF-8 bytes, and a byte of a multi-byte sequence is above 0x7F, so it cannot
  // be mistaken for an ASCII letter.
  return EqualsIgnoringCase(*a8, *b8);
}

bool IContains(const std::string& text, const std::string& needle) noexcept {
  if (needle.size() > text.size()) return false;
  // Two empty texts therefore give false here, although IEquals calls them equal.
  if (needle.empty()) return !text.empty();
  const auto hit = std::search(text.begin(), text.end(), needle.begin(), needle.end(),
                               [](char x, char y) { return UpperByte(x) == UpperByte(y); });
  return hit != text.end();
}

}  // namespace utils::string
