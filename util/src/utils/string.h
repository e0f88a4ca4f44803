#pragma once
// Byte-string toolbox of the `utils` package.
//
// Every function here is a stateless free function and may run on any thread. Strings hold bytes
// (normally UTF-8); character tests look at single bytes in the POSIX sense, so only ASCII letters,
// digits and blanks count as such. Results are new objects unless a function says it works in
// place.

#include <cstdint>
#include <string>
#include <vector>

namespace utils::string {

// printf-style formatting into a new string; never truncates. Returns an empty string when the
// formatting fails. Never pass outside text as the format: write Format("%s", text).
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

// ASCII case conversion; other bytes stay as they are.
void ToLower(std::string& text);
void ToUpper(std::string& text);
std::string ToLowerCopy(std::string text);
std::string ToUpperCopy(std::string text);

// Replaces every (or the first) occurrence of `search`. Inserted text is never searched again.
// ReplaceAll with an empty search text returns an unchanged copy; ReplaceFirst with an empty search
// text inserts the replacement at the front.
std::string ReplaceAll(const std::string& text, const char* search,
                       const char* replacement) noexcept;
std::string ReplaceFirst(const std::string& text, const char* search,
                         const char* replacement) noexcept;

// Splits at each delimiter. A delimiter at the start or two in a row give empty pieces (dropped
// when `skip_empty` is set); a delimiter at the very end gives no empty last piece, and an empty
// text gives no piece at all. An empty text delimiter yields the whole text as one piece.
std::vector<std::string> Split(const std::string& text, char delimiter, bool skip_empty) noexcept;
std::vector<std::string> Split(const std::string& text, const std::string& delimiter,
                               bool skip_empty) noexcept;
// Splits at any byte of `delimiters`; an empty set yields the whole text as one piece.
std::vector<std::string> SplitAnyOf(const std::string& text, const std::string& delimiters,
                                    bool skip_empty) noexcept;

bool StartsWith(const std::string& text, const std::string& prefix) noexcept;
bool EndsWith(const std::string& text, const std::string& suffix) noexcept;

// True when the whole text parses as a C number (signs, fractions, exponents, hexadecimal forms);
// leading blanks, trailing blanks, "inf" and "nan" are not numeric.
bool IsNumeric(const std::string& text) noexcept;

// Null gives an empty string.
std::string ToString(const char* text);
// Zero-terminated UTF-16 to UTF-8; null or malformed UTF-16 gives an empty string.
std::string ToString(const char16_t* text);
// Wide string of UTF-16 code units (a surrogate pair combines into one code point) to UTF-8; a wide
// character above U+FFFF is taken as a whole code point. Malformed text gives an empty string.
std::string ToString(const std::wstring& text);
// Lowercase hexadecimal, at least four digits: 26 gives "001a".
std::string ToString(unsigned short value) noexcept;
// UTF-8 to UTF-16; malformed UTF-8 gives an empty string.
std::u16string ToU16String(const std::string& text);
// UTF-8 to UTF-16 code units stored one per wide character; malformed UTF-8 gives an empty string.
std::wstring ToWString(const std::string& text);

// Hexadecimal text (either case) to bytes. Throws std::runtime_error "hex_string has an odd number
// of digits!" for an odd length and "Not a hexadecimal digit!" for any other character.
std::string DecodeHex(const std::string& hex);
// One hexadecimal digit to 0-15; throws std::runtime_error "Not a hexadecimal digit!".
std::uint8_t DecodeHexNibble(char digit);
// Every byte as two hexadecimal digits.
std::string ToHexString(const std::string& bytes, bool uppercase = false);

// ASCII case-insensitive equality. The wide form compares the UTF-8 forms; a wide string that
// cannot be converted equals only an identical wide string.
bool IEquals(const std::string& a, const std::string& b) noexcept;
bool IEquals(const std::wstring& a, const std::wstring& b) noexcept;
// ASCII case-insensitive search; an empty needle is contained in every non-empty text.
bool IContains(const std::string& text, const std::string& needle) noexcept;

}  // namespace utils::string
