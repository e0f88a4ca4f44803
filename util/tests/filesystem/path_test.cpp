/*
 * Checks a path type on text alone, without reading or changing the disk: joining, splitting,
 * normalising, comparing, walking the elements and converting between narrow and wide text.
 * Results are mostly turned back into strings and compared with literals, so a case reads as input
 * and expected text. The conversion tests also pin down the exception types and messages that
 * callers get for malformed text. The last test asks for the shared locale from several threads at
 * once and then uses its conversion facet directly.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "filesystem/path.h"

namespace fs = kelv::filesystem;

namespace {

// Turns a walk over the path into a plain vector, so that the number, order and text of the
// elements are compared in one step.
std::vector<std::string> elements(const fs::path& p) {
  std::vector<std::string> out;
  for (auto it = p.begin(); it != p.end(); ++it) out.push_back((*it).string());
  return out;
}

// One row of the table below; `what` is printed when the two texts differ.
struct TextCase {
  const char* what;
  std::string actual;
  std::string expected;
};

}  // namespace

TEST(PathTest, LexicalOperationsFollowTheStandardPathRules) {
  fs::path in_place_filename("a/b");
  // The result is copied, so the table can check both what the call returns and what it does to
  // the object it was called on.
  const fs::path removed = in_place_filename.remove_filename();
  fs::path in_place_extension("f.txt");
  const fs::path replaced = in_place_extension.replace_extension("json");
  std::ostringstream out;
  out << fs::path("/tmp/x y");

  // The operations all run while this table is built, before the first comparison. For "/a"
  // relative to "/a/b/c" the shared elements are "/" and "a"; "b" and "c" are left over and each
  // costs one "..", which gives "../..". A relative and an absolute path have no such route, so
  // the relative form is empty and the proximate form falls back to the path itself.
  const TextCase cases[] = {
      {"a / empty", (fs::path("a") / fs::path()).string(), "a/"},
      {"empty / b", (fs::path() / "b").string(), "b"},
      {"a/ / /b", (fs::path("a/") / "/b").string(), "/b"},
      {"/usr / /etc", (fs::path("/usr") / "/etc").string(), "/etc"},
      {"a / b", (fs::path("a") / "b").string(), "a/b"},
      {"a + b", (fs::path("a") + "b").string(), "ab"},
      {"parent of /a/b", fs::path("/a/b").parent_path().string(), "/a"},
      {"parent of /a", fs::path("/a").parent_path().string(), "/"},
      {"parent of a", fs::path("a").parent_path().string(), ""},
      {"parent of /a/b/", fs::path("/a/b/").parent_path().string(), "/a/b"},
      {"parent of /", fs::path("/").parent_path().string(), "/"},
      {"relative of /", fs::path("/").relative_path().string(), ""},
      {"root of /", fs::path("/").root_directory().string(), "/"},
      {"filename of a/b/", fs::path("a/b/").filename().string(), ""},
      {"extension of .profile", fs::path(".profile").extension().string(), ""},
      {"stem of .profile", fs::path(".profile").stem().string(), ".profile"},
      {"extension of a.", fs::path("a.").extension().string(), "."},
      {"extension of ..", fs::path("..").extension().string(), ""},
      {"extension of a.tar.gz", fs::path("a.tar.gz").extension().string(), ".gz"},
      {"normal a/./b/../c", fs::path("a/./b/../c").lexically_normal().string(), "a/c"},
      {"normal a/b/..", fs::path("a/b/..").lexically_normal().string(), "a/"},
      {"normal a/..", fs::path("a/..").lexically_normal().string(), "."},
      {"normal /../a", fs::path("/../a").lexically_normal().string(), "/a"},
      {"normal ../a", fs::path("../a").lexically_normal().string(), "../a"},
      {"/a relative to /a/b/c", fs::path("/a").lexically_relative("/a/b/c").string(), "../.."},
      {"/a/b/c relative to /a", fs::path("/a/b/c").lexically_relative("/a").string(), "b/c"},
      {"a/b relative to a/b", fs::path("a/b").lexically_relative("a/b").string(), "."},
      {"a relative to /a", fs::path("a").lexically_relative("/a").string(), ""},
      {"proximate a to /a", fs::path("a").lexically_proximate("/a").string(), "a"},
      {"remove_filename result", removed.string(), "a/"},
      {"remove_filename in place", in_place_filename.string(), "a/"},
      {"remove_filename of /a", fs::path("/a").remove_filename().string(), "/"},
      {"replace_extension result", replaced.string(), "f.json"},
      {"replace_extension in place", in_place_extension.string(), "f.json"},
      {"replace_extension .log", fs::path("a.txt").replace_extension(".log").string(), "a.log"},
      {"replace_extension empty", fs::path("a.txt").replace_extension().string(), "a"},
      {"stream output", out.str(), "/tmp/x y"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected) << c.what;

  // A trailing slash shows up as an empty last element, while a doubled slash inside a path adds
  // none.
  EXPECT_EQ(elements("/a/b/"), (std::vector<std::string>{"/", "a", "b", ""}));
  EXPECT_EQ(elements("a//b"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(elements("/"), (std::vector<std::string>{"/"}));
  EXPECT_TRUE(elements("").empty());

  // Comparison goes element by element, not by raw text: "a//b" and "a/b" both give "a", "b". The
  // empty last element of "a/b/" makes that path different and sorts it after "a/b".
  EXPECT_TRUE(fs::path("a//b") == fs::path("a/b"));
  EXPECT_TRUE(fs::path("a/b") != fs::path("a/b/"));
  EXPECT_TRUE(fs::path("a/b") < fs::path("a/b/"));
  EXPECT_TRUE(fs::path("a") < fs::path("b"));
  EXPECT_TRUE(fs::path("a") < fs::path("a/b"));
  EXPECT_TRUE(fs::path("A") != fs::path("a"));
  // Comparing does not normalise, so "." counts as an element here.
  EXPECT_TRUE(fs::path("a/./b") != fs::path("a/b"));
  EXPECT_TRUE(fs::path("b") > fs::path("a"));
  EXPECT_FALSE(fs::path("/").has_filename());
  EXPECT_TRUE(fs::path("/x").is_absolute());
  EXPECT_FALSE(fs::path("/x").has_root_name());
}

TEST(PathTest, CopiesAreIndependent) {
  fs::path a("x/y");
  fs::path b(a);
  // Both objects are changed after the copy, which would expose any text they shared.
  b /= "z";
  a.clear();
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(b.string(), "x/y/z");
  const fs::path& same = b;
  b = same;  // assignment to itself keeps the text
  EXPECT_EQ(b.string(), "x/y/z");
  // Iterators that belong to no path must still compare equal to each other.
  EXPECT_FALSE(fs::path_iterator() != fs::path_iterator());
}

TEST(PathTest, WideTextIsConvertedWithTheSpecifiedErrors) {
  const fs::path e_acute(std::wstring(L"\u00e9"));
  EXPECT_EQ(e_acute.string(), "\xc3\xa9");
  EXPECT_EQ(e_acute.wstring(), std::wstring(L"\u00e9"));

  const fs::path smiley(std::wstring(1, static_cast<wchar_t>(0x1F600)));
  EXPECT_EQ(smiley.string(), "\xf0\x9f\x98\x80");
  // The way back is not the mirror image of the way in: one wide character went in, but UTF-16
  // units come out. 0x1F600 less 0x10000 is 0xF600; its upper ten bits are 0x3D, giving 0xD83D,
  // and its lower ten are 0x200, giving 0xDE00.
  const std::wstring units = smiley.wstring();
  ASSERT_EQ(units.size(), 2u);
  EXPECT_EQ(static_cast<unsigned>(units[0]), 0xD83Du);
  EXPECT_EQ(static_cast<unsigned>(units[1]), 0xDE00u);
  EXPECT_EQ(smiley.generic_wstring(), units);

  // In order: a byte that never occurs in UTF-8, a sequence cut short, an overlong form of "/", an
  // encoded surrogate, and a value just above U+10FFFF.
  for (const char* bad : {"\xff", "a\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80"}) {
    try {
      (void)fs::path(bad).wstring();
      ADD_FAILURE() << "no error for " << fs::path(bad);
    } catch (const std::range_error& e) {
      EXPECT_STREQ(e.what(), "wstring_convert: from_bytes error");
    }
  }
  // The first and last surrogate, and the first value past the end of Unicode.
  for (unsigned bad : {0xD800u, 0xDFFFu, 0x110000u}) {
    // range_error derives from runtime_error, so its handler must come first; otherwise the wrong
    // type would pass as the right one.
    try {
      fs::path p(std::wstring(1, static_cast<wchar_t>(bad)));
      ADD_FAILURE() << "no error for " << bad;
    } catch (const std::range_error&) {
      ADD_FAILURE() << "wrong error type for " << bad;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "locale not supported");
    }
  }
}

TEST(PathTest, SharedLocaleIsBuiltOnceAndConvertsUtf16) {
  // The vector has its full size before a thread starts, so it never moves its elements and each
  // thread writes only its own slot. The slots are read after the joins.
  std::vector<const std::locale*> seen(8);
  std::vector<std::thread> threads;
  for (auto& slot : seen)
    threads.emplace_back([&slot] { slot = &fs::path::setup_current_locale(); });
  for (auto& t : threads) t.join();
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);

  using facet_type = std::codecvt<wchar_t, char, std::mbstate_t>;
  const auto& facet = std::use_facet<facet_type>(*seen[0]);
  // Seven bytes for three characters of one, two and four bytes. They become 1 + 1 + 2 = 4 wide
  // units, with the surrogate pair at index 2 and 3.
  const std::string utf8 = "a\xc3\xa9\xf0\x9f\x98\x80";
  wchar_t wide[8];
  const char* from_next = nullptr;
  wchar_t* to_next = nullptr;
  std::mbstate_t state{};
  ASSERT_EQ(
      facet.in(state, utf8.data(), utf8.data() + utf8.size(), from_next, wide, wide + 8, to_next),
      facet_type::ok);
  ASSERT_EQ(to_next - wide, 4);
  EXPECT_EQ(static_cast<unsigned>(wide[2]), 0xD83Du);
  char back[16];
  const wchar_t* wide_next = nullptr;
  char* back_next = nullptr;
  // Converting back must join the pair into one four-byte sequence; encoding the halves separately
  // would give other bytes.
  ASSERT_EQ(facet.out(state, wide, to_next, wide_next, back, back + 16, back_next), facet_type::ok);
  EXPECT_EQ(std::string(back, back_next), utf8);
}
