/*
 * Maps positions counted in UTF-16 units onto byte offsets in UTF-8 text, and builds text editing
 * on that mapping. Scanning steps by whole characters, so lengths and offsets agree on malformed
 * input too. Typing splits its text into characters, each becomes a paste, and a paste replaces
 * the selection through replace_characters, where the filter, the change and the callback sit.
 */
#include "compat/appkit/text_editing.h"

#include <algorithm>

#include "compat/appkit/toolkit.h"

namespace kelv::compat::appkit {

std::size_t utf8_character_length(std::string_view text, std::size_t at) {
  const auto byte = static_cast<unsigned char>(text[at]);
  // C0, C1, continuation bytes and F5 upward match no case below and keep width 1.
  std::size_t width = 1;
  if (byte >= 0xF0 && byte <= 0xF4) {
    width = 4;
  } else if (byte >= 0xE0 && byte < 0xF0) {
    width = 3;
  } else if (byte >= 0xC2 && byte < 0xE0) {
    width = 2;
  }
  if (at + width > text.size()) return 1;
  for (std::size_t i = 1; i < width; ++i) {
    if ((static_cast<unsigned char>(text[at + i]) & 0xC0) != 0x80) return 1;
  }
  return width;
}

namespace {
// Four-byte sequences are the surrogate pairs: F0 9F 98 80 counts two units, E2 82 AC one.
std::size_t units_of(std::size_t width) { return width == 4 ? 2 : 1; }
}  // namespace

std::size_t utf16_length(std::string_view text) {
  std::size_t units = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t width = utf8_character_length(text, at);
    units += units_of(width);
    at += width;
  }
  return units;
}

std::optional<std::size_t> utf8_offset(std::string_view text, std::size_t index) {
  std::size_t units = 0;
  std::size_t at = 0;
  while (units < index && at < text.size()) {
    const std::size_t width = utf8_character_length(text, at);
    units += units_of(width);
    at += width;
  }
  // Index 1 in a four-byte character overshoots to 2 and gives none.
  if (units != index) return std::nullopt;
  return at;
}

std::size_t TextView::length() const { return utf16_length(text_.text); }

TextRange TextView::selected_range() const {
  const std::size_t length = this->length();
  if (!selection_) return {length, 0};
  const std::size_t location = std::min(selection_->location, length);
  return {location, std::min(selection_->length, length - location)};
}

void TextView::set_selected_range(TextRange range) {
  if (main_thread_call(*this, "set_selected_range")) selection_ = range;
}

bool TextView::replace_characters(TextRange range, const std::string& replacement) {
  if (!main_thread_call(*this, "replace_characters")) return false;
  const auto begin = utf8_offset(text_.text, range.location);
  // Checking the length first keeps location + length from wrapping round to a valid offset.
  const auto end = range.length <= length() ? utf8_offset(text_.text, range.end()) : std::nullopt;
  if (!begin || !end) return false;
  if (edit_filter_ && !edit_filter_(range, replacement)) return false;
  text_.text.replace(*begin, *end - *begin, replacement);
  selection_ = TextRange{range.location + utf16_length(replacement), 0};
  if (did_change_) did_change_();
  return true;
}

bool TextView::type_text(const std::string& text) {
  bool all = true;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t width = utf8_character_length(text, at);
    // paste stands left of && so that later characters are still tried after a refusal.
    all = paste(text.substr(at, width)) && all;
    at += width;
  }
  return all;
}

bool TextView::paste(const std::string& text) { return replace_characters(selected_range(), text); }

}  // namespace kelv::compat::appkit
