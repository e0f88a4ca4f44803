/*
 * Checks how a language tag is brought to a supported region, and where the system's language is
 * taken from: the preferred languages of the user, or the locale variables when there are none.
 * Each test walks a table of inputs and expected tags. The first two also compare the captured log
 * exactly, so an unexpected message fails a case as much as a missing one.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "host/language.h"
#include "support.h"

namespace platform = kelv::util::platform;
using kelv::testing::HostRoot;
using kelv::testing::log_capture;

namespace {

// Sets the preferred languages of the user running the test.
void set_languages(HostRoot& root, const std::string& json) {
  const passwd* user = ::getpwuid(::geteuid());
  // A failed ASSERT leaves only this helper; the calling test carries on.
  ASSERT_NE(user, nullptr);
  // The text is spliced in as it stands, so a case can also supply a value that is not an array.
  root.write_global_defaults(user->pw_name, R"({"AppleLanguages": )" + json + "}");
}

}  // namespace

TEST(HostLanguageTest, FixupMapsTagsOntoSupportedRegions) {
  // `line` is the single log line expected, as level and message; empty means that nothing may be
  // logged.
  struct Case {
    std::string tag, expected, line;
  };
  const std::string incorrect = "error|Language string is incorrect: ";
  const std::string unsupported = "error|Unsupported language provided: ";
  // A region's case is corrected but a language's is not: "en-us" passes, "EN-US" is refused. For
  // Chinese the script picks the fallback: "zh-Hant-HK" gives TW and "zh-Hans-SG" gives CN, as
  // does a tag without a script or with "hant" in lower case. A supported region wins over the
  // script, so "zh-Hant-CN" stays CN. Malformed tags are logged whole, unsupported languages by
  // their first part only.
  const Case cases[] = {
      {"en-US", "en-US", ""},
      {"en-us", "en-US", ""},
      {"pt-br", "pt-BR", ""},
      {"en-GB", "en-US",
       "debug|Unsupported region \"GB\" for specified language, use \"US\" instead"},
      {"pt-AO", "pt-PT",
       "debug|Unsupported region \"AO\" for specified language, use \"PT\" instead"},
      {"sr-RS", "sr-SP",
       "debug|Unsupported region \"RS\" for specified language, use \"SP\" instead"},
      {"sr-Latn-RS", "sr-SP",
       "debug|Unsupported region \"RS\" for specified language, use \"SP\" instead"},
      {"zh-Hans-CN", "zh-CN", ""},
      {"zh-Hant-HK", "zh-TW",
       "debug|Unsupported region \"HK\" for specified language, use \"TW\" instead"},
      {"zh-Hans-SG", "zh-CN",
       "debug|Unsupported region \"SG\" for specified language, use \"CN\" instead"},
      {"zh-HK", "zh-CN",
       "debug|Unsupported region \"HK\" for specified language, use \"CN\" instead"},
      {"zh-Hant-CN", "zh-CN", ""},
      {"zh-hant-HK", "zh-CN",
       "debug|Unsupported region \"HK\" for specified language, use \"CN\" instead"},
      {"zh-HantTW", "zh-TW", ""},
      {"en", "", incorrect + "\"en\""},
      {"en-", "", incorrect + "\"en-\""},
      {"en--US", "", incorrect + "\"en--US\""},
      {"eng-US", "", incorrect + "\"eng-US\""},
      {"en-US-POSIX", "", incorrect + "\"en-US-POSIX\""},
      {"en-U5", "", incorrect + "\"en-U5\""},
      {"", "", incorrect + "\"\""},
      {std::string(5000, 'a'), "", incorrect + "\"" + std::string(5000, 'a') + "\""},
      {"EN-US", "", unsupported + "\"EN\""},
      {"no-NO", "", unsupported + "\"no\""},
      {"xx-YY", "", unsupported + "\"xx\""},
  };
  for (const auto& c : cases) {
    // A new capture for each row keeps the lines of earlier rows out of the comparison.
    log_capture log;
    // Cut to 20 characters so the 5000-letter tag does not flood the failure message.
    EXPECT_EQ(platform::fixup_language_region(c.tag), c.expected) << c.tag.substr(0, 20);
    const std::vector<std::string> lines =
        c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line};
    EXPECT_EQ(log.lines(), lines) << c.tag.substr(0, 20);
  }
}

TEST(HostLanguageTest, CurrentLanguageComesFromThePreferredLanguages) {
  HostRoot root;
  // `current` is the tag as read, `fixed` the one after mapping onto a supported region.
  struct Case {
    std::string languages, current, fixed, line;
  };
  // The first entry counts. Its third character becomes a dash whatever it was: "en_US" gives
  // "en-US", but "fil-PH" gives "fi--PH", which then has no valid mapping.
  const Case cases[] = {
      {R"(["en_US", "de"])", "en-US", "en-US", ""},
      {R"(["de-DE"])", "de-DE", "de-DE", ""},
      {R"(["fil-PH"])", "fi--PH", "", ""},
      {R"(["fr"])", "fr", "", ""},
      {"[]", "", "", "error|An empty preferred languages array."},
      {R"("en-US")", "", "", "error|Failed to query preferred languages."},
      {R"([")" + std::string(64, 'x') + R"("])", "", "", "error|Failed to copy language string."},
      {R"([")" + std::string(70, 'x') + R"("])", "", "", "error|Failed to copy language string."},
  };
  for (const auto& c : cases) {
    set_languages(root, c.languages);
    log_capture log;
    EXPECT_EQ(platform::get_current_system_language(), c.current) << c.languages;
    const std::vector<std::string> lines =
        c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line};
    EXPECT_EQ(log.lines(), lines) << c.languages;
    // Asked only after the log was compared, since this call may log lines that the table does not
    // list.
    EXPECT_EQ(platform::get_default_system_language(), c.fixed) << c.languages;
  }
  // 63 bytes and the terminating zero still fit.
  set_languages(root, R"(["de_)" + std::string(60, 'x') + R"("])");
  // "de_" and 60 letters make 63 bytes, one fewer than the shortest entry refused above.
  EXPECT_EQ(platform::get_current_system_language(), "de-" + std::string(60, 'x'));
}

TEST(HostLanguageTest, WithoutPreferredLanguagesTheLocaleVariablesDecide) {
  // No preferred languages are written in this test, which leaves the decision to the environment.
  HostRoot root;
  struct Case {
    const char *language, *lc_all, *lc_messages, *lang;
    std::string expected;
  };
  // The columns stand in order of precedence, and the first variable with a non-empty value
  // decides. Only the first item of "ja_JP:en_US" is used, and an encoding or "@x" suffix is cut
  // off. "C" also decides: it gives an empty result and does not fall through to the German value.
  const Case cases[] = {
      {nullptr, nullptr, nullptr, "de_DE.UTF-8", "de-DE"},
      {nullptr, nullptr, "pt_BR.UTF-8@x", "de_DE.UTF-8", "pt-BR"},
      {nullptr, "sv_SE", "pt_BR", "de_DE", "sv-SE"},
      {"ja_JP:en_US", "sv_SE", nullptr, nullptr, "ja-JP"},
      {"", "", "", "nl_NL.UTF-8", "nl-NL"},
      {nullptr, "C", nullptr, "de_DE.UTF-8", ""},
      {nullptr, nullptr, nullptr, nullptr, ""},
  };
  for (const auto& c : cases) {
    // All four values are passed for each row, so no row builds on the one before.
    kelv::testing::set_locale_environment(c.language, c.lc_all, c.lc_messages, c.lang);
    EXPECT_EQ(platform::get_default_system_language(), c.expected) << c.expected;
  }
}
