#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "compat/appkit/toolkit.h"

namespace appkit = kelv::compat::appkit;

namespace {

TEST(Utf16, LengthsAndOffsets) {
  // "é" is two bytes and one unit, "😀" four bytes and two units, "\xFF" a malformed byte.
  const std::string text =
      "a\xC3\xA9\xF0\x9F\x98\x80\xFF"
      "b";
  EXPECT_EQ(appkit::utf16_length(""), 0u);
  EXPECT_EQ(appkit::utf16_length(text), 6u);
  EXPECT_EQ(appkit::utf16_length("\xF0\x9F\x98"), 3u);  // a cut-off character: three bytes
  EXPECT_EQ(appkit::utf16_length("\xF0"
                                 "ab"),
            3u);  // a lead byte without its continuation takes nothing with it
  struct Case {
    std::size_t index;
    std::optional<std::size_t> offset;
  };
  const Case cases[] = {{0, 0}, {1, 1}, {2, 3}, {3, std::nullopt},
                        {4, 7}, {5, 8}, {6, 9}, {7, std::nullopt}};
  for (const auto& c : cases) {
    EXPECT_EQ(appkit::utf8_offset(text, c.index), c.offset) << "unit " << c.index;
  }
}

TEST(TextEditing, EditsGoThroughTheFilterInUtf16Units) {
  appkit::TextView view;
  view.set_string("\xF0\x9F\x98\x80xy");  // 😀xy: four units
  std::vector<std::pair<appkit::TextRange, std::string>> asked;
  int changes = 0;
  view.set_edit_filter([&](appkit::TextRange range, const std::string& replacement) {
    asked.emplace_back(range, replacement);
    return replacement != "no";
  });
  view.set_text_did_change([&] { ++changes; });

  EXPECT_EQ(view.length(), 4u);
  EXPECT_EQ(view.selected_range(), (appkit::TextRange{4, 0}));
  EXPECT_TRUE(view.replace_characters({2, 1}, "\xC3\xA9\xC3\xA9"));
  EXPECT_EQ(view.string(), "\xF0\x9F\x98\x80\xC3\xA9\xC3\xA9y");
  EXPECT_EQ(view.selected_range(), (appkit::TextRange{4, 0}));
  EXPECT_EQ(changes, 1);

  // Inside the pair, past the end, or refused by the filter: nothing changes.
  EXPECT_FALSE(view.replace_characters({1, 0}, "z"));
  EXPECT_FALSE(view.replace_characters({4, 2}, "z"));
  EXPECT_FALSE(view.replace_characters({6, 0}, "z"));
  EXPECT_FALSE(view.paste("no"));
  EXPECT_EQ(view.string(), "\xF0\x9F\x98\x80\xC3\xA9\xC3\xA9y");
  EXPECT_EQ(changes, 1);

  // Typing goes at the selection a character at a time; a paste is one edit.
  view.set_selected_range({0, 2});
  asked.clear();
  EXPECT_TRUE(view.type_text("a\xC3\xA9"));
  EXPECT_EQ(asked, (std::vector<std::pair<appkit::TextRange, std::string>>{{{0, 2}, "a"},
                                                                           {{1, 0}, "\xC3\xA9"}}));
  EXPECT_TRUE(view.paste("--"));
  EXPECT_EQ(view.string(), "a\xC3\xA9--\xC3\xA9\xC3\xA9y");
  EXPECT_EQ(view.selected_range(), (appkit::TextRange{4, 0}));
  EXPECT_EQ(changes, 4);

  // A selection the text no longer reaches is kept within it.
  view.set_string("ab");
  EXPECT_EQ(view.selected_range(), (appkit::TextRange{2, 0}));
}

}  // namespace
