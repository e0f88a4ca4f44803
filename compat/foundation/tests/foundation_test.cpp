/*
 * Tests the folder, defaults, locale and process-information calls. Where files matter, a
 * host_root stands in for the Mac's file system, and a test writes preference files beneath it
 * before asking. Tests that expect the root account's folders, or switch to the nobody user, first
 * require root rights. A lambda passed to run_as_nobody answers 0 for a match and 1 otherwise, and
 * the test compares the outcome with 0.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "compat/foundation/file_manager.h"
#include "compat/foundation/locale.h"
#include "compat/foundation/process_info.h"
#include "compat/foundation/user_defaults.h"
#include "support/host_root.h"
#include "support/nobody.h"
#include "support/require.h"

namespace foundation = kelv::compat::foundation;
using kelv::testing::run_as_nobody;

namespace {

// A null unsets its variable, which is not the same as setting an empty text. Nothing is restored
// afterwards, so a call settles all three variables, and LC_MESSAGES is cleared so that the
// surrounding shell cannot influence the result.
void set_locale_environment(const char* language, const char* lc_all, const char* lang) {
  ::unsetenv("LC_MESSAGES");
  const char* names[] = {"LANGUAGE", "LC_ALL", "LANG"};
  const char* values[] = {language, lc_all, lang};
  for (int i = 0; i < 3; ++i) {
    if (values[i]) {
      ::setenv(names[i], values[i], 1);
    } else {
      ::unsetenv(names[i]);
    }
  }
}

}  // namespace

TEST(FileManagerTest, FoldersFollowTheMacLayoutUnderTheRoot) {
  KELV_REQUIRE(kelv::testing::needs::root());
  kelv::testing::host_root root;
  const std::string r = root.path();
  struct Case {
    unsigned long kind, mask;
    std::vector<std::string> expected;
  };
  // Each case gives a folder kind, a mask of domains and the expected list. The first three show
  // the bits at work: 1 gives the user's folder, 2 the shared one, and 11 = 1 + 2 + 8 adds the
  // system folder, in that order. A kind without a folder in the requested domains gives an empty
  // list, as {7, 1} does.
  const std::vector<Case> cases = {
      {1, 1, {r + "/var/root/Applications"}},
      {1, 2, {r + "/Applications"}},
      {1, 11, {r + "/var/root/Applications", r + "/Applications", r + "/System/Applications"}},
      {5, 0xffff, {r + "/var/root/Library", r + "/Library"}},
      {7, 0xffff, {r + "/Users"}},
      {7, 1, {}},
      {12, 0xffff, {r + "/var/root/Desktop"}},
      {13, 2, {r + "/Library/Caches"}},
      {14, 3, {r + "/var/root/Library/Application Support", r + "/Library/Application Support"}},
      {14, 4 | 8, {}},
      {2, 0xffff, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(foundation::urls_for_directory(c.kind, c.mask), c.expected)
        << c.kind << "/" << c.mask;
  }
  // The root account lives in /var/root and another account under /Users; an unknown or empty name
  // gives nothing.
  EXPECT_EQ(foundation::home_directory_for_user("root"), r + "/var/root");
  EXPECT_EQ(foundation::home_directory_for_user("nobody"), r + "/Users/nobody");
  EXPECT_FALSE(foundation::home_directory_for_user("no-such-user-here"));
  EXPECT_FALSE(foundation::home_directory_for_user(""));

  // $HOME plays no part.
  ::setenv("HOME", "/somewhere/else", 1);
  EXPECT_EQ(foundation::home_directory_for_current_user(), r + "/var/root");
  const std::string nobody_desktop = r + "/Users/nobody/Desktop";
  // The same request made as another user must lead to that user's Desktop, not to root's.
  EXPECT_EQ(run_as_nobody([&] {
              return foundation::urls_for_directory(12, 1) ==
                             std::vector<std::string>{nobody_desktop}
                         ? 0
                         : 1;
            }),
            0);
}

TEST(UserDefaultsTest, SearchListArgumentsThenApplicationThenGlobal) {
  kelv::testing::host_root root;
  const std::string home = root / "Users/anna";
  // A is set in all three layers, B in two and C in one, and the texts name their layer, so an
  // answer shows where it was found.
  root.write("Users/anna/Library/Preferences/.GlobalPreferences.json",
             R"({"A": "global", "B": "global", "C": "global", "Flag": true, "N": 7,
                 "List": ["x", "y"], "Mixed": ["x", 1]})");
  root.write("Users/anna/Library/Preferences/com.kelv.test.json", R"({"A": "app", "B": "app"})");
  // A dash key and the text after it form a pair, and the text for "-List" is read as a JSON
  // array. The stray word "plain" belongs to no pair, and "-N" has nothing after it, so N still
  // comes from the global file.
  const foundation::UserDefaults defaults(home, "com.kelv.test",
                                          {"-A", "arguments", "-List", "[\"z\"]", "plain", "-N"});
  EXPECT_EQ(defaults.string_for_key("A"), "arguments");
  EXPECT_EQ(defaults.string_for_key("B"), "app");
  EXPECT_EQ(defaults.string_for_key("C"), "global");
  EXPECT_EQ(defaults.string_array_for_key("List"), std::vector<std::string>{"z"});
  EXPECT_EQ(defaults.integer_for_key("N"), 7);  // a key without a value is no pair
  EXPECT_EQ(defaults.bool_for_key("Flag"), true);
  // The typed getters do not convert: a list holding a number is no string array, and a boolean is
  // no string. The key still counts as present, and its JSON text can be read.
  EXPECT_FALSE(defaults.string_array_for_key("Mixed"));
  EXPECT_FALSE(defaults.string_for_key("Flag"));
  EXPECT_FALSE(defaults.bool_for_key("Missing"));
  EXPECT_TRUE(defaults.contains("Mixed"));
  EXPECT_EQ(defaults.json_for_key("Mixed"), R"(["x",1])");

  // Every get reads the files again; a malformed file is an empty domain.
  root.write("Users/anna/Library/Preferences/com.kelv.test.json", R"({"B": "changed"})");
  EXPECT_EQ(defaults.string_for_key("B"), "changed");
  root.write("Users/anna/Library/Preferences/com.kelv.test.json", "{ broken");
  EXPECT_EQ(defaults.string_for_key("B"), "global");

  // The path given ends in ".plist" although the file written above ends in ".json"; the lookup
  // has to map one to the other.
  EXPECT_EQ(
      foundation::copy_string_value("C", home + "/Library/Preferences/.GlobalPreferences.plist"),
      "global");
  // N holds the number 7, so the string getter gives nothing while the JSON getter below gives
  // "7".
  EXPECT_FALSE(
      foundation::copy_string_value("N", home + "/Library/Preferences/.GlobalPreferences.plist"));
  EXPECT_FALSE(foundation::copy_string_value("C", home + "/missing.plist"));
  EXPECT_EQ(
      foundation::copy_json_value("N", home + "/Library/Preferences/.GlobalPreferences.plist"),
      "7");
  EXPECT_FALSE(foundation::copy_json_value("C", home + "/missing.plist"));
}

TEST(UserDefaultsTest, StandardDefaultsUseTheCallersHomeAndApplicationDomain) {
  KELV_REQUIRE(kelv::testing::needs::root());
  kelv::testing::host_root root;
  // The domain must be set before standard() is used, as it names the preference file to read.
  foundation::set_application_domain("com.kelv.standard");
  EXPECT_EQ(foundation::application_domain(), "com.kelv.standard");
  // Both homes hold the same key with different texts, so the answer reveals whose home was used.
  root.write("var/root/Library/Preferences/com.kelv.standard.json", R"({"K": "root app"})");
  root.write("Users/nobody/Library/Preferences/com.kelv.standard.json", R"({"K": "nobody app"})");
  EXPECT_EQ(foundation::UserDefaults::standard().string_for_key("K"), "root app");
  EXPECT_EQ(run_as_nobody([] {
              return foundation::UserDefaults::standard().string_for_key("K") == "nobody app" ? 0
                                                                                              : 1;
            }),
            0);
}

TEST(LocaleTest, PreferredLanguagesAndLocaleFromDefaultsOrEnvironment) {
  KELV_REQUIRE(kelv::testing::needs::root());
  kelv::testing::host_root root;
  // The encoding after the dot is no part of the language, so "de_DE.UTF-8" gives "de_DE".
  set_locale_environment(nullptr, nullptr, "de_DE.UTF-8");
  EXPECT_EQ(foundation::preferred_languages(), std::vector<std::string>{"de_DE"});
  EXPECT_EQ(foundation::current_locale_identifier(), "de_DE");
  // LANGUAGE is a colon-separated list and outranks the other two. Its empty item is skipped and
  // ".UTF-8" is cut, which leaves three languages.
  set_locale_environment("sv_SE:en_US.UTF-8::fi", "C", "de_DE");
  EXPECT_EQ(foundation::preferred_languages(), (std::vector<std::string>{"sv_SE", "en_US", "fi"}));
  // POSIX in LC_ALL hides LANG and names no language: the result is an empty list, not a missing
  // one.
  set_locale_environment(nullptr, "POSIX", "de_DE");
  EXPECT_EQ(foundation::preferred_languages(), std::vector<std::string>{});
  EXPECT_EQ(foundation::current_locale_identifier(), "");

  // The stored preferences win over the environment, which still says POSIX, and the locale loses
  // everything from "@" on.
  root.write("var/root/Library/Preferences/.GlobalPreferences.json",
             R"({"AppleLanguages": ["fr-CA", "en"], "AppleLocale": "fr_CA@rg=cazzzz"})");
  EXPECT_EQ(foundation::preferred_languages(), (std::vector<std::string>{"fr-CA", "en"}));
  EXPECT_EQ(foundation::current_locale_identifier(), "fr_CA");
  root.write("var/root/Library/Preferences/.GlobalPreferences.json", R"({"AppleLanguages": 3})");
  // A number where a list belongs gives no result at all; there is no return to the environment,
  // which would have given an empty list.
  EXPECT_FALSE(foundation::preferred_languages());
}

TEST(LocaleTest, CountryCodes) {
  struct Case {
    std::string identifier;
    std::optional<std::string> country;
  };
  // A region is two capital letters or three digits, found behind a script part if there is one:
  // "zh_Hans_TW" gives "TW". Encoding and "@" suffixes are ignored, while "us" and "USA" do not
  // qualify.
  const Case cases[] = {
      {"fr_CA", "CA"},     {"de_DE.UTF-8", "DE"},   {"zh_Hans_TW", "TW"},     {"es_419", "419"},
      {"en-US", "US"},     {"sr_RS@latin", "RS"},   {"en", std::nullopt},     {"", std::nullopt},
      {"C", std::nullopt}, {"en_us", std::nullopt}, {"en_USA", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(foundation::locale_country_code(c.identifier), c.country) << c.identifier;
  }
}

TEST(ProcessInfoTest, VersionComesFromTheHostFacts) {
  kelv::testing::host_root root;
  root.write_facts(R"({"os_version": "10.15.7"})");
  const auto v = foundation::operating_system_version();
  EXPECT_EQ(v.major, 10);
  EXPECT_EQ(v.minor, 15);
  EXPECT_EQ(v.patch, 7);
  EXPECT_TRUE(foundation::is_operating_system_at_least_version({10, 15, 7}));
  // 10.9.99 is the older version because 15 beats 9 before the patch numbers are compared.
  EXPECT_TRUE(foundation::is_operating_system_at_least_version({10, 9, 99}));
  EXPECT_FALSE(foundation::is_operating_system_at_least_version({10, 15, 8}));
  EXPECT_FALSE(foundation::is_operating_system_at_least_version({11, 0, 0}));
  EXPECT_FALSE(foundation::host_localized_name().empty());
  // This is the file name of the test executable, so renaming the build target means changing this
  // text too.
  EXPECT_EQ(foundation::process_name(), "compat_foundation_tests");
  // user_name uses getpwuid_r with a buffer of its own, so the static entry fetched here is still
  // intact when compared.
  const passwd* entry = ::getpwuid(::geteuid());
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(foundation::user_name(), entry->pw_name);
}
