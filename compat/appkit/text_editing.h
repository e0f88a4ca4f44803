#pragma once
// Text positions as the platform's strings count them: in UTF-16 code units, over the UTF-8 text
// the toolkit keeps. A character beyond the basic plane counts two units; a malformed byte counts
// one unit and is a character of its own.
// Values only; any thread; nothing throws but allocation.

#include <cstddef>
#include <optional>
#include <string_view>

namespace kelv::compat::appkit {

// A range of a text in UTF-16 code units.
struct TextRange {
  std::size_t location = 0;
  std::size_t length = 0;
  std::size_t end() const { return location + length; }
  bool operator==(const TextRange&) const = default;
};

// The byte length of the character that starts at `at` (1 for a malformed byte).
std::size_t utf8_character_length(std::string_view text, std::size_t at);

// The number of UTF-16 code units of `text`.
std::size_t utf16_length(std::string_view text);

// The byte offset of UTF-16 unit `index` of `text`: none when it lies past the end or inside a
// character (between the two units of a pair).
std::optional<std::size_t> utf8_offset(std::string_view text, std::size_t index);

}  // namespace kelv::compat::appkit
