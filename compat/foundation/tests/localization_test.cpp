/*
 * Tests string tables, message templates and the choice of a bundle's language. The parser and
 * template tests work on literal texts, with iconv providing the UTF-16 samples. The fixture
 * builds a small bundle with several language folders and writes the user's preferred languages
 * into a host_root, so the lookups run the full path from preference to folder to table entry.
 */
#include "compat/foundation/localization.h"

#include <gtest/gtest.h>

#include <string>

#include "compat/foundation/file_manager.h"
#include "compat/foundation/string_template.h"
#include "compat/foundation/user_defaults.h"
#include "support/files.h"
#include "support/host_root.h"
#include "support/require.h"
#include "support/scratch.h"
#include "support/shell.h"

namespace foundation = kelv::compat::foundation;
using kelv::testing::write_file;

namespace {

TEST(StringsTableTest, ParsesTheStringsFormat) {
  // The byte-order mark must vanish, and the quotes and equals sign inside the comment must not
  // start an entry. The surrogate pair D83D DE00 combines to 0x10000 + (0x3D << 10) + 0x200 =
  // 0x1F600, whose UTF-8 form is F0 9F 98 80.
  const auto table = foundation::parse_strings_table(
      "\xEF\xBB\xBF/* a comment \"with\" = quotes; */\n"
      "\"plain\" = \"text\";\n"
      "// line comment \"x\" = \"y\";\n"
      "\"escapes\"=\"q\\\" b\\\\ n\\n t\\t\";  \"second\" = \"on one line\";\n"
      "bare_Key.1 = \"unquoted key\";\n"
      "\"unicode\" = \"\\U00e9 \\U20AC \\UD83D\\UDE00 \xC3\xBC\";\n"
      "\"percent\" = \"%@ %1$@ %%\";\n"
      "\"plain\" = \"last one wins\";\n"
      "\"\" = \"\";\n");
  ASSERT_TRUE(table);
  // The placeholders of "percent" come through untouched, since filling them is the work of
  // fill_template.
  const foundation::strings_table expected = {
      {"plain", "last one wins"},
      {"escapes", "q\" b\\ n\n t\t"},
      {"second", "on one line"},
      {"bare_Key.1", "unquoted key"},
      {"unicode", "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xC3\xBC"},
      {"percent", "%@ %1$@ %%"},
      {"", ""},
  };
  EXPECT_EQ(*table, expected);
  // Input without entries is a valid, empty table, not a parse failure.
  EXPECT_EQ(foundation::parse_strings_table(""), foundation::strings_table{});
  EXPECT_EQ(foundation::parse_strings_table(" /* only */ // comments\n"),
            foundation::strings_table{});
}

TEST(StringsTableTest, RefusesWhatDoesNotParse) {
  // The UTF-16 cases pass their length because they contain zero bytes. In the first, three bytes
  // follow the mark, which is no whole number of units; in the second, the high surrogate D83D is
  // followed by 0041, an ordinary letter.
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"no semicolon", "\"a\" = \"b\""},
      {"no equals sign", "\"a\" \"b\";"},
      {"unterminated text", "\"a\" = \"b;"},
      {"unterminated comment", "\"a\" = \"b\"; /* open"},
      {"escape at the end", "\"a\" = \"b\\"},
      {"short unicode escape", "\"a\" = \"\\U12\";"},
      {"bad hex digit", "\"a\" = \"\\U12G4\";"},
      {"lone low surrogate", "\"a\" = \"\\UDE00\";"},
      {"high surrogate without its pair", "\"a\" = \"\\UD83D x\";"},
      {"odd UTF-16 length", std::string("\xFF\xFE\x22\x00\x61", 5)},
      {"UTF-16 broken pair", std::string("\xFF\xFE\x3D\xD8\x41\x00", 6)},
      {"stray token", "\"a\" = \"b\"; ="},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(foundation::parse_strings_table(c.bytes)) << c.what;
  }
}

TEST(StringsTableTest, ReadsUtf16OfEitherByteOrderAsIconvWritesIt) {
  KELV_REQUIRE(kelv::testing::needs::tool("iconv"));
  kelv::testing::scratch_dir dir;
  const std::string text =
      "/* K\xC3\xB6ln */\n\"key\" = \"Stra\xC3\x9F"
      "e \\\"\xE2\x82\xAC\\\" \xF0\x9F\x98\x80\";\n"
      "\"second\" = \"zwei\";\n";
  write_file(dir / "utf8.strings", text);
  const auto expected = foundation::load_strings_table(dir / "utf8.strings");
  ASSERT_TRUE(expected);
  // The UTF-8 result is the yardstick for the loop below; checking its size first keeps two
  // equally empty tables from passing as a match.
  ASSERT_EQ(expected->size(), 2u);
  for (const char* encoding : {"UTF-16", "UTF-16LE", "UTF-16BE"}) {
    std::string command = "iconv -f UTF-8 -t " + std::string(encoding) + " " +
                          kelv::testing::quote(dir / "utf8.strings");
    std::string bytes = kelv::testing::shell_output(command);
    // Only the plain UTF-16 form carries a byte-order mark; give the others one by hand.
    if (std::string(encoding) == "UTF-16LE") bytes = "\xFF\xFE" + bytes;
    // The mark is U+FEFF in the text's own byte order: FE FF announces big-endian, FF FE
    // little-endian.
    if (std::string(encoding) == "UTF-16BE") bytes = "\xFE\xFF" + bytes;
    EXPECT_EQ(foundation::parse_strings_table(bytes), expected) << encoding;
  }
}

TEST(TemplateTest, FillsOnlyObjectPlaceholders) {
  // The fourth case passes an argument that looks like directives and must come out unchanged. In
  // the fifth, 5 exceeds the single argument and 0 lies below the first, so both placeholders
  // stay. The seventh shows that numbered placeholders do not use up arguments: the later "%@"
  // still takes "a".
  const struct {
    std::string text;
    std::vector<std::string> arguments;
    std::string expected;
  } cases[] = {
      {"%@: %@", {"T", "message"}, "T: message"},
      {"%2$@ before %1$@", {"one", "two"}, "two before one"},
      {"100%% of %@", {"x"}, "100% of x"},
      {"%@", {"%@%n%s%%"}, "%@%n%s%%"},
      {"%d %s %n %5$@ %0$@ %", {"a"}, "%d %s %n %5$@ %0$@ %"},
      {"%@ and %@", {"only"}, "only and %@"},
      {"%1$@%1$@ %@", {"a", "b"}, "aa a"},
      {"", {"unused"}, ""},
      {"%99999999999999999999$@", {"a"}, "%99999999999999999999$@"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(foundation::fill_template(c.text, c.arguments), c.expected) << c.text;
  }
}

// Gives each test a bundle with the development region "es" and the language folders es, de, pt-BR
// and fr. In the tables that parse, the value of "k" tells which table was read; the French one is
// broken on purpose.
class LocalizationTest : public kelv::testing::scratch_test {
 protected:
  void SetUp() override {
    scratch_test::SetUp();
    bundle = path("X.app");
    write_file(bundle + "/Contents/Info.plist",
               "<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict>"
               "<key>CFBundleDevelopmentRegion</key><string>es</string></dict></plist>\n");
    write_file(bundle + "/Contents/Resources/es.lproj/Localizable.strings", "\"k\" = \"es\";");
    write_file(bundle + "/Contents/Resources/de.lproj/Localizable.strings", "\"k\" = \"de\";");
    write_file(bundle + "/Contents/Resources/pt-BR.lproj/Localizable.strings",
               "\"k\" = \"pt-BR\";");
    write_file(bundle + "/Contents/Resources/fr.lproj/Localizable.strings", "\"k\" = broken");
    write_file(bundle + "/Contents/Resources/de.lproj/Other.strings", "\"k\" = \"other\";");
  }

  // Replaces the current user's global preferences with the given JSON array. root.write takes a
  // path relative to the root, so the root's path and the slash after it are cut off: under "/r",
  // "/r/var/root/x" becomes "var/root/x".
  void set_languages(const std::string& json) const {
    root.write(foundation::preferences_file(home(), foundation::kGlobalDomain)
                   .substr(root.path().size() + 1),
               "{\"AppleLanguages\": " + json + "}");
  }

  static std::string home() { return foundation::home_directory_for_current_user(); }

  // Lives as long as the fixture, so home() and the preferences file derived from it stay beneath
  // this root for the whole test.
  kelv::testing::host_root root;
  std::string bundle;
};

TEST_F(LocalizationTest, ChoosesTheFirstLanguageTheBundleHas) {
  // "de-AT" falls back to "de" before "es" gets its turn. "pt-PT" tries "pt" but does not settle
  // for "pt-BR", so "de" follows. "ja" and the empty list end at the development region.
  const struct {
    const char* languages;
    const char* localization;
  } cases[] = {
      {R"(["de"])", "de"},       {R"(["it", "de-AT", "es"])", "de"},
      {R"(["pt-BR"])", "pt-BR"}, {R"(["pt-PT", "de"])", "de"},
      {R"(["ja"])", "es"},       {R"([])", "es"},
  };
  for (const auto& c : cases) {
    set_languages(c.languages);
    EXPECT_EQ(foundation::preferred_localization(bundle), c.localization) << c.languages;
  }
  set_languages(R"(["ja"])");
  // Without a bundle there is no development region either, which leaves the last resort "en".
  EXPECT_EQ(foundation::preferred_localization(path("missing.app")), "en");
}

TEST_F(LocalizationTest, LooksUpStringsInThePreferredTable) {
  set_languages(R"(["de"])");
  EXPECT_EQ(foundation::localized_string(bundle, "k"), "de");
  EXPECT_EQ(foundation::localized_string(bundle, "k", "", "Other"), "other");
  EXPECT_EQ(foundation::localized_string(bundle, "missing"), "missing");
  EXPECT_EQ(foundation::localized_string(bundle, "missing", "fallback"), "fallback");
  // A table that does not exist is treated like a missing key: with no fallback text given, the
  // key itself comes back.
  EXPECT_EQ(foundation::localized_string(bundle, "k", "", "Absent"), "k");
  set_languages(R"(["fr"])");
  // The French folder is chosen because it exists; its broken table does not send the lookup on to
  // another language.
  EXPECT_EQ(foundation::localized_string(bundle, "k"), "k") << "a table that does not parse";
}

TEST_F(LocalizationTest, FindsResourcesBeforeLocalizedOnes) {
  set_languages(R"(["de"])");
  write_file(bundle + "/Contents/Resources/depots.zip", "zip");
  write_file(bundle + "/Contents/Resources/de.lproj/licence.html", "de");
  write_file(bundle + "/Contents/Resources/es.lproj/privacy.html", "es");
  EXPECT_EQ(foundation::path_for_resource(bundle, "depots", "zip"),
            bundle + "/Contents/Resources/depots.zip");
  EXPECT_EQ(foundation::path_for_resource(bundle, "licence", "html"),
            bundle + "/Contents/Resources/de.lproj/licence.html");
  // The file lies in es.lproj while the user's language is German, and the search does not go on
  // to the development region's folder.
  EXPECT_EQ(foundation::path_for_resource(bundle, "privacy", "html"), "");
  EXPECT_EQ(foundation::path_for_resource(bundle, "depots", "tar"), "");
  // Folders count as resources too, so a language folder can be found by its own name and type.
  EXPECT_EQ(foundation::path_for_resource(bundle, "de", "lproj"),
            bundle + "/Contents/Resources/de.lproj");
  // An empty bundle path must give an empty answer too.
  EXPECT_EQ(foundation::path_for_resource("", "depots", "zip"), "");
}

}  // namespace
