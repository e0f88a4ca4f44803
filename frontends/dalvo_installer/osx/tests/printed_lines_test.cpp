// What a parse prints, seen from outside: a child in a bundle of known texts, standard output
// piped.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compat/foundation/file_manager.h"
#include "compat/foundation/user_defaults.h"
#include "support/files.h"
#include "support/host_root.h"
#include "support/scratch.h"
#include "support/shell.h"

namespace foundation = kelv::compat::foundation;

namespace {

// Runs the KELV_PARSE_CHILD program through the shell and compares what it prints, and mostly its
// exit code too. setLanguages has to come before run, since the child picks its texts by the
// stored languages.
class PrintedLinesTest : public ::testing::Test {
 protected:
  void setLanguages(const std::string& json) const {
    const std::string file = foundation::preferences_file(
        foundation::home_directory_for_current_user(), foundation::kGlobalDomain);
    // root.write gets a name relative to the host root, so the root's path and the slash after it
    // are cut off: with root /tmp/r, /tmp/r/a becomes a. The json text is pasted in as it stands
    // and must already be a JSON array.
    root.write(file.substr(root.path().size() + 1), "{\"AppleLanguages\": " + json + "}");
  }

  // The child's standard output; its exit code (the parse status) in `status`.
  static std::string run(const std::vector<std::string>& arguments, int* status) {
    std::string command = kelv::testing::quote(KELV_PARSE_CHILD);
    for (const auto& word : arguments) command += " " + kelv::testing::quote(word);
    return kelv::testing::shell_output(command + " 2>/dev/null", status);
  }

  kelv::testing::host_root root;
};

TEST_F(PrintedLinesTest, PrintsOneFilledLinePerFailedParse) {
  setLanguages(R"(["en"])");
  // A value holding %@, %n or %s comes out letter for letter, so typed words must not be read as a
  // format. A --log with nothing after it is refused as an empty value, and --LOG counts as a
  // repeat of --log, printed in lower case.
  const struct {
    std::vector<std::string> arguments;
    int status;
    std::string output;
  } cases[] = {
      {{}, 0, ""},
      {{"--quiet", "--analytics", "No"}, 0, ""},
      {{"--bogus"}, 1, "T: bad argument <--bogus>\n"},
      {{"--analytics", "maybe"}, 2, "T: argument <--analytics> refuses <maybe> (100%)\n"},
      {{"--log"}, 2, "T: argument <--log> refuses <> (100%)\n"},
      {{"--analytics", "%@%n%s%%"}, 2, "T: argument <--analytics> refuses <%@%n%s%%> (100%)\n"},
      {{"%@%n%s%%"}, 1, "T: bad argument <%@%n%s%%>\n"},
      {{"--log", "/a", "--LOG"}, 3, "T: argument <--log> twice\n"},
  };
  for (const auto& c : cases) {
    std::string trace;
    for (const auto& word : c.arguments) trace += word + " ";
    int status = -1;
    EXPECT_EQ(run(c.arguments, &status), c.output) << trace;
    EXPECT_EQ(status, c.status) << trace;
  }
}

TEST_F(PrintedLinesTest, SpeaksThePreferredLanguage) {
  // de-CH falls back to the German texts and fr to the English ones. In the last row the German
  // run prints the text's key itself, not the English line.
  const struct {
    const char* languages;
    std::string output;
    std::vector<std::string> arguments;
  } cases[] = {
      {R"(["de"])", "T: ungültiges Argument <--x>\n", {"--x"}},
      {R"(["de-CH", "en"])",
       "T: Argument <--dfu> lehnt <vielleicht> ab\n",
       {"--dfu", "vielleicht"}},
      {R"(["fr"])", "T: bad argument <--x>\n", {"--x"}},
      {R"(["de"])", "T: CMDLINE_INSTALLER_REPEATED_ARGUMENT_MAC\n", {"--sso", "No", "--sso", "No"}},
  };
  for (const auto& c : cases) {
    setLanguages(c.languages);
    int status = -1;
    EXPECT_EQ(run(c.arguments, &status), c.output) << c.languages;
  }
}

// The lines logged before the installer's logging is set up reach neither standard output nor the
// log; the set-up itself works as usual on the quieted logger.
TEST_F(PrintedLinesTest, EarlyLinesStayOffStandardOutputAndLoggingStillStarts) {
  setLanguages(R"(["en"])");
  kelv::testing::scratch_dir dir;
  const std::string log = dir / "installer.log";
  int status = -1;
  EXPECT_EQ(run({"--quiet", "--log", log}, &status), "");
  EXPECT_EQ(status, 0);
  const std::string text = kelv::testing::read_file(log);
  // This has to hold for the next check to mean something: an empty log would lack ArgParser too.
  EXPECT_NE(text.find("logging is set up"), std::string::npos) << text;
  EXPECT_EQ(text.find("ArgParser"), std::string::npos) << text;
}

}  // namespace
