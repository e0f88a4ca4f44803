/*
 * Checks how version texts are matched, validated, normalised and compared. A hand-written matcher
 * is held against a regular expression on chosen and random texts, then the public functions are
 * run over tables of inputs with their expected results, exception messages and orderings. The
 * grammar and the validity check are two separate levels: an empty text or a component of 70000
 * fits the grammar but is not a valid version. A change to one level therefore need not show in
 * the tests of the other.
 */
#include "version/version.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>

#include "version/detail/grammar.h"

namespace {

namespace version = kelv::util::version;

// The grammar as a regular expression; the hand-written matcher must agree with it.
const char* const k_grammar =
    R"(^(\d*)\.?(\d*)\.?(\d*)\.?(\d*)(?:-((?:0|[1-9]\d*|\d*[a-zA-Z-][0-9a-zA-Z-]*)(?:\.(?:0|[1-9]\d*|\d*[a-zA-Z-][0-9a-zA-Z-]*))*))?(?:\+([0-9a-zA-Z-]+(?:\.[0-9a-zA-Z-]+)*))?$)";

// Both sides must agree on whether the text matches and, if so, on all six captured parts. An
// optional group that took no part gives an empty string, so a missing pre-release and an empty
// one count as the same here.
void expect_same_as_regex(const std::regex& grammar, const std::string& text) {
  std::smatch expected;
  const bool matched = std::regex_match(text, expected, grammar);
  const auto actual = version::detail::match_grammar(text);
  ASSERT_EQ(actual.has_value(), matched) << "'" << text << "'";
  // With no match on either side the optional is empty and must not be dereferenced below.
  if (!matched) return;
  for (int i = 0; i < 4; ++i) {
    // Group 0 is the whole match, so component i is compared with group i + 1. Groups 5 and 6 hold
    // the pre-release and the build.
    EXPECT_EQ(actual->components[i], expected[i + 1].str()) << "'" << text << "' group " << i + 1;
  }
  EXPECT_EQ(actual->pre_release, expected[5].str()) << "'" << text << "'";
  EXPECT_EQ(actual->build, expected[6].str()) << "'" << text << "'";
}

TEST(VersionGrammar, AgreesWithTheRegularExpression) {
  // The table sits on the edges of the grammar. "1-0" matches, "1-00" does not because a number in
  // the pre-release may not start with a zero, and "1-0a" matches again because the letter makes
  // it an identifier. "..." fits the three optional dots, "...." does not.
  const std::regex grammar(k_grammar);
  for (const char* text : {"",
                           "1",
                           "1.2.3.4",
                           "1.2-rc.1+exp.sha.5114f85",
                           "007",
                           ".5",
                           "1..2",
                           "1.2.3.4.5",
                           "ver1",
                           "1.70000",
                           "1.2-01",
                           "1.2 ",
                           "1.2.3.4+",
                           "1.0-alpha.10",
                           "1.0+b2",
                           "1.0-RC1",
                           "1.2.3-",
                           "1.2.3-+b",
                           "1-0",
                           "1-00",
                           "1-0a",
                           "1--",
                           "1-a..b",
                           "1+a..b",
                           "1+a+b",
                           "1-a-b+c-d",
                           "....",
                           "...",
                           "1.",
                           "1.2.",
                           "-a",
                           "+b",
                           "1.2.3.4-x.0.1.-+01.a-",
                           "1.2.3.4-x.01"}) {
    expect_same_as_regex(grammar, text);
  }
  // Short random texts over the characters that matter to the grammar.
  const std::string alphabet = "0019..--++aZ x";
  // The fixed seed gives the same 20000 texts on each run, so a disagreement can be reproduced.
  std::mt19937 random(12);
  for (int round = 0; round < 20000; ++round) {
    // Lengths run from 0 to 10, so empty texts are drawn as well.
    std::string text(random() % 11, ' ');
    for (char& c : text) c = alphabet[random() % alphabet.size()];
    expect_same_as_regex(grammar, text);
  }
}

TEST(Version, ValidityFollowsTheGrammarAndTheRanges) {
  for (const char* text :
       {"1", "1.2.3.4", "1.2-rc.1+exp.sha.5114f85", "007", "65535.65535.65535.65535"}) {
    EXPECT_TRUE(version::is_valid(text)) << text;
  }
  for (const char* text : {"", ".5", "1..2", "1.2.3.4.5", "ver1", "1.70000", "1.2-01", "1.2 ",
                           "1.2.3.4+", "65536", "100000000000000000000"}) {
    EXPECT_FALSE(version::is_valid(text)) << text;
  }
}

TEST(Version, SanitizeGivesTheNormalForm) {
  EXPECT_EQ(version::sanitize("1.2.3-Beta.1+Build.5"), "1.2.3.0-beta.1+build.5");
  EXPECT_EQ(version::sanitize(""), "0.0.0.0");
  EXPECT_EQ(version::sanitize("1"), "1.0.0.0");
  EXPECT_EQ(version::sanitize("01.2"), "1.2.0.0");
  EXPECT_EQ(version::sanitize("1+B"), "1.0.0.0+b");
  EXPECT_EQ(version::min_version(), "0.0.0.0");
  EXPECT_EQ(version::max_version(), "65535.65535.65535.65535");
}

// Passes only for std::invalid_argument with exactly this message. An exception of another type
// leaves the helper and fails the test.
void expect_invalid_argument(const std::function<void()>& call, const std::string& message) {
  try {
    call();
    ADD_FAILURE() << "no exception, expected: " << message;
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(e.what(), message);
  }
}

TEST(Version, InvalidTextsRaiseTheirMessages) {
  expect_invalid_argument([] { version::sanitize("1.2.3.4+"); },
                          "Invalid version format (1.2.3.4+)");
  expect_invalid_argument([] { version::compare("1", "ver1"); }, "Invalid version format (ver1)");
  // A gap is a format error even when the later component is out of range.
  expect_invalid_argument([] { version::sanitize("1..70000"); },
                          "Invalid version format (1..70000)");
  expect_invalid_argument([] { version::compare("65535", "65536"); },
                          "Invalid version format (65536), component outside acceptable range!");
  // A range error names only the component, here 70000, while a format error quotes the whole
  // text.
  expect_invalid_argument([] { version::sanitize("1.70000"); },
                          "Invalid version format (70000), component outside acceptable range!");
  // Too many digits for any integer type: still the component error, never std::out_of_range.
  const std::string huge(25, '9');
  expect_invalid_argument(
      [&] { version::compare("1." + huge, "1"); },
      "Invalid version format (" + huge + "), component outside acceptable range!");
  expect_invalid_argument([] { version::sanitize("100000000000000000000"); },
                          "Invalid version format (100000000000000000000), component outside "
                          "acceptable range!");
}

TEST(Version, LeadingZerosCountForNothing) {
  // This has 25 digits, as many as the number refused in the test above, but its value is 1. The
  // range is judged by value, not by the count of digits.
  const std::string one = std::string(24, '0') + "1";
  EXPECT_TRUE(version::is_valid("2." + one));
  EXPECT_EQ(version::sanitize("2." + one), "2.1.0.0");
  EXPECT_EQ(version::compare(one + ".0", "1"), 0);
}

TEST(Version, CompareOrdersComponentsThenTexts) {
  struct row {
    const char* a;
    const char* b;
    int outcome;
  };
  // Components compare as numbers, so 1.2.3 comes before 1.10. The texts after them compare
  // character by character: "alpha.10" comes before "alpha.9" because '1' is less than '9', and
  // "b2" comes after "b10". A missing text comes first, so 1.0 is less than 1.0-alpha, the reverse
  // of semantic versioning.
  for (const row& r : {row{"12.1", "12.1.0.0", 0}, row{"1.2.3", "1.10", -1},
                       row{"2", "1.99.99.99", 1}, row{"1.0", "1.0-alpha", -1},
                       row{"1.0-alpha.10", "1.0-alpha.9", -1}, row{"1.0+b2", "1.0+b10", 1},
                       row{"1.0-RC1", "1.0-rc1", 0}, row{"", "0", 0}, row{"1.0-a", "1.0-a+b", -1},
                       row{"65535.65535.65535.65535", "65535.65535.65535.65534", 1}}) {
    EXPECT_EQ(version::compare(r.a, r.b), r.outcome) << r.a << " vs " << r.b;
    // Swapping the sides must flip the sign, and equality must stay 0.
    EXPECT_EQ(version::compare(r.b, r.a), -r.outcome) << r.b << " vs " << r.a;
  }
}

TEST(Version, ConditionSelectsOutcomes) {
  // The value 3 accepts less and equal but not greater. The value 0 further down accepts no
  // outcome, so it gives false for a lower, an equal and a higher version alike.
  const auto less_or_equal = static_cast<version::condition>(3);
  EXPECT_TRUE(version::compare("1.0", less_or_equal, "1.1"));
  EXPECT_TRUE(version::compare("1.1", less_or_equal, "1.1.0"));
  EXPECT_FALSE(version::compare("1.2", less_or_equal, "1.1"));
  const auto none = static_cast<version::condition>(0);
  for (const char* b : {"0.9", "1.0", "1.1"}) EXPECT_FALSE(version::compare("1.0", none, b));
  EXPECT_TRUE(version::compare("13.6.0", version::greater_or_equal, "13.6"));
  EXPECT_FALSE(version::compare("13.5.9", version::greater_or_equal, "13.6"));
  // A malformed text throws here too instead of counting as a comparison that does not hold.
  EXPECT_THROW(version::compare("1", version::equal, "x"), std::invalid_argument);
}

TEST(Version, HugeTextsAreRejectedWithoutExhaustingTheStack) {
  const std::string digits(100000, '1');
  // The trailing '+' has no build after it, so the text turns out to be wrong only after all
  // 100000 letters have been passed.
  const std::string dotted_pre_release = "1.0-" + std::string(100000, 'a') + "+";
  // Starts as true so that a result the worker did not write would fail the checks. The join makes
  // the worker's writes visible before they are read.
  bool results[3] = {true, true, true};
  std::thread worker([&] {
    results[0] = version::is_valid(digits);
    results[1] = version::is_valid(dotted_pre_release);
    results[2] = version::is_valid(std::string(100000, '1') + "x");
  });
  worker.join();
  EXPECT_FALSE(results[0]);
  EXPECT_FALSE(results[1]);
  EXPECT_FALSE(results[2]);
  EXPECT_FALSE(version::is_valid(digits));
  // Length alone is no reason to refuse: the same letters without the trailing '+' are valid.
  EXPECT_TRUE(version::is_valid("1.0-" + std::string(100000, 'a')));
}

}  // namespace
