/*
 * Checks scrub_string against fixed examples, two independent references and very long input. A
 * plain C++ loop is the reference for drive paths, where a replacement can create the next match,
 * and a Python script is the one for the remaining steps, run over a generated corpus. The last
 * test looks at size: a megabyte of text must come back either scrubbed or withheld.
 */
#include "sentry/src/scrubbing.h"

#include "sentry/src/city_hash.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/scratch.h"
#include "support/shell.h"

namespace {

using kelv::crash_reporting::scrub_string;

TEST(ScrubString, EachStepOnItsOwn) {
  struct scrub_case {
    std::string text;
    std::string scrubbed;
  };
  // Clipping stops at the line end, so "\r\n" and the next line survive, and the keyword keeps its
  // own spelling. A home folder gets a closing slash even if it had none. The tag step has to come
  // before the home folder step, or the inserted "<name>" would itself be taken for a tag.
  const std::vector<scrub_case> table = {
      {"", ""},
      {"nothing personal", "nothing personal"},
      {"a Password=x y\nnext", "a [line clipped after 'Password']\nnext"},
      {"TOKEN: abc\r\nuserNAME bob",
       "[line clipped after 'TOKEN']\r\n[line clipped after 'userNAME']"},
      {"<b>x</b>", "<html_tag_removed>x<html_tag_removed>"},
      {"at /Users/bob", "at /Users/<name>/"},
      {"/Users/bob/Library/x.log", "/Users/<name>/Library/x.log"},
      {"mail bob.smith@corp.example.com now", "mail user@example.invalid now"},
      {"Mon Jan Feb 12 34 10:11:12.123 1.5 2.5 host-name.local rest",
       "Mon Jan Feb 12 34 10:11:12.123 1.5 2.5 [machine-name] rest"},
      // The secret step runs first, so a path on that line never reaches the path step.
      {"password C:\\Users\\bob\\f.txt", "[line clipped after 'password']"},
  };
  for (const auto& [text, scrubbed] : table) {
    SCOPED_TRACE(text);
    EXPECT_EQ(scrub_string(text), scrubbed);
  }
}

// The drive-path step as written: search the whole text from its start, replace the first match,
// until none is left.
std::string drive_paths_one_by_one(std::string text) {
  // The class includes the blank, the dot, parentheses and the backslash, but the last character
  // must be a word character. At least two characters are needed after the first backslash, so
  // "C:\a" alone does not match.
  const std::regex pattern(R"([a-zA-Z]:\\+[\\\w .()]+[\w])", std::regex::ECMAScript);
  std::smatch match;
  // Searching from the start again matters, because "path#" can complete a path with the text
  // before it.
  while (std::regex_search(text, match, pattern)) {
    char hash[24];
    // Sixteen hex digits and the terminating zero fit into the 24 bytes. %llx writes no leading
    // zeros, so hashes can differ in length.
    std::snprintf(
        hash, sizeof hash, "%llx",
        static_cast<unsigned long long>(kelv::crash_reporting::city_hash64(match.str(0))));
    // The new string is built completely before it is assigned; match points into the old text and
    // must not be used afterwards.
    text = match.prefix().str() + "path#" + hash + match.suffix().str();
  }
  return text;
}

TEST(ScrubString, DrivePathsBecomeStableHashes) {
  const std::string one = scrub_string("C:\\a b\\f.txt");
  ASSERT_EQ(one.rfind("path#", 0), 0u) << one;
  // Position 5 is the first character after "path#".
  EXPECT_EQ(one.find_first_not_of("0123456789abcdef", 5), std::string::npos) << one;
  EXPECT_EQ(scrub_string("C:\\a b\\f.txt"), one);
  // A comma is not in the path's class, so it ends the first match and the same path is hashed
  // twice, with equal results.
  EXPECT_EQ(scrub_string("copy C:\\a b\\f.txt, C:\\a b\\f.txt"), "copy " + one + ", " + one);
  const std::string other = scrub_string("D:\\\\x\\(y).doc");
  EXPECT_NE(other, one);
  EXPECT_EQ(scrub_string("C:\\a b\\f.txt; D:\\\\x\\(y).doc"), one + "; " + other);
  // The blank and the word characters belong to the path's class, so the first path runs on to
  // the next drive letter.
  EXPECT_EQ(scrub_string("C:\\a to D:\\b"), drive_paths_one_by_one("C:\\a to D:\\b"));
}

TEST(ScrubString, ReplacementsThatFormNewPathsAreReplacedAgainAsOneByOne) {
  // In the last text "F:\g.txt end" is replaced first. That leaves "E:\path#...", where "E:\path"
  // is a match again, and so on back to "C:".
  for (const std::string text : {"C:\\D:\\x", "z C:\\x:\\y:\\w", "Q:\\\\R:\\s T:\\u",
                                 "a:\\b:\\c:\\d:\\e:\\f", "C:\\D:\\E:\\F:\\g.txt end"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(scrub_string(text), drive_paths_one_by_one(text));
  }
}

// Steps 1-3, 5 and 6 written with Python's re module (ASCII classes, like the C++ patterns under
// the "C" locale); the corpus holds no drive paths, whose step Python cannot hash.
constexpr char kPythonScrub[] = R"PY(
import re, sys
def scrub(t):
    t = re.sub(r"((?:password)|(?:token)|(?:username)).*", r"[line clipped after '\1']", t, flags=re.I | re.A)
    t = re.sub(r"(\w+ \w+ \w+ \d+ \d+ \d+:\d+:\d+\.\d+ \d+\.\d+ \d+\.\d+ )(\S+)", r"\1[machine-name]", t, flags=re.A)
    t = re.sub(r"<[^>]*>", "<html_tag_removed>", t)
    t = re.sub(r"\/Users\/[^\/]+\/?", "/Users/<name>/", t)
    t = re.sub(r"\b[A-z0-9._%+-]+@[A-z0-9.-]+\.[A-z]{2,}\b", "user@example.invalid", t, flags=re.A)
    return t
text = open(sys.argv[1], encoding="latin-1").read()
out = open(sys.argv[2], "w", encoding="latin-1", newline="")
out.write(scrub(text))
out.write("\0")
for line in text.split("\n"):
    out.write(scrub(line) + "\n")
)PY";

std::string corpus() {
  const std::vector<std::string> parts = {
      "Password=hunter2 and more",
      "the token is abc",
      "USERNAME:carol",
      "Tue Mar Apr 1 2 03:04:05.678 9.1 2.3 mac-mini.local started",
      "Tue Mar Apr 1 2 03:04:05.678 9.1 2.3  two blanks",
      "<div class=\"x\">body</div>",
      "unclosed <tag",
      "/Users/dave/Library/Logs/app.log",
      "/Users/erin",
      "/Users//double",
      "write to frank.o'neil@mail.example.org or g_h@x.io",
      "a@b.c not an address",
      "odd [A-z] class: x^y@host.co",
      "plain line with numbers 12 34 56",
      "tabs\tand\tspaces  ",
      "pass word tok en user name",
      "mixed PassWord <i>x</i> /Users/z",
      "e-mail in tag <me@example.com>",
      "",
  };
  std::ostringstream out;
  for (int i = 0; i < 200; ++i) {
    out << parts[i % parts.size()];
    if (i % 3 == 0) out << " " << parts[(i * 7 + 3) % parts.size()];
    // The number makes lines unique, so a mismatch can be traced to its place.
    out << " #" << i;
    // No newline follows the last line, so Python's split and getline() both see 200 lines.
    if (i != 199) out << "\n";
  }
  return out.str();
}

TEST(ScrubString, CorpusEqualsPythonReDoingTheSameSteps) {
  kelv::testing::scratch_dir dir;
  const std::string text = corpus();
  kelv::testing::write_file(dir / "scrub.py", kPythonScrub);
  kelv::testing::write_file(dir / "corpus.txt", text);
  // Starts as a failure, so a status that is not filled in cannot pass for success.
  int status = -1;
  kelv::testing::shell_output("python3 " + kelv::testing::quote(dir / "scrub.py") + " " +
                                  kelv::testing::quote(dir / "corpus.txt") + " " +
                                  kelv::testing::quote(dir / "expected.txt"),
                              &status);
  ASSERT_EQ(status, 0);
  const std::string expected = kelv::testing::read_file(dir / "expected.txt");
  // The script writes the result for the whole text, a zero byte, and then the results line by
  // line. The two can differ: an unclosed "<tag" runs over line ends to the next ">" in the whole
  // text, but stays as it is in a single line.
  const auto split = expected.find('\0');
  ASSERT_NE(split, std::string::npos);
  EXPECT_EQ(scrub_string(text), expected.substr(0, split));
  std::istringstream lines(text);
  std::istringstream expected_lines(expected.substr(split + 1));
  int number = 0;
  for (std::string line, want; std::getline(lines, line); ++number) {
    ASSERT_TRUE(std::getline(expected_lines, want));
    EXPECT_EQ(scrub_string(line), want) << "line " << number << ": " << line;
  }
  // Catches a loop that ended early and so compared too little.
  EXPECT_EQ(number, 200);
}

TEST(ScrubString, MegabyteLinesOnTheDefaultStackGiveATextNeverTheRaw) {
  std::string line;
  while (line.size() < (1u << 20)) line += "word C:\\dir\\file.txt /Users/someone/x <b> ";
  // The repeated "word" is no keyword by itself, so clipping starts here and leaves the long part
  // to the other steps.
  line += "password secret";
  const std::string scrubbed = scrub_string(line);
  EXPECT_EQ(scrubbed.find("someone"), std::string::npos);
  // A replaced path is "path#" and hex digits, which cannot contain "dir".
  EXPECT_EQ(scrubbed.find("dir"), std::string::npos);
  EXPECT_EQ(scrubbed.find("secret"), std::string::npos);
  EXPECT_NE(scrubbed.find("[line clipped after 'password']"), std::string::npos);

  // 1,048,576 word characters in a row without a match before the keyword: the text has to come
  // back whole, not withheld.
  const std::string run(1u << 20, 'a');
  EXPECT_EQ(scrub_string(run + " token x"), run + " [line clipped after 'token']");

  // A megabyte of unclosed tags makes the tag step try every start to the end; the engine gives
  // up and the whole text is withheld rather than sent unscrubbed.
  EXPECT_EQ(scrub_string(std::string(1u << 20, '<') + " /Users/victim"),
            kelv::crash_reporting::kScrubFailed);
}

}  // namespace
