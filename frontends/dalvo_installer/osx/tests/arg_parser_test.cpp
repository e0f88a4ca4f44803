/*
 * Tests the installer's command line at two levels. The InstallArguments tests build an object
 * from a word list led by a program path and compare its status, flags and help text with expected
 * tables. The ArgParser tests register their own descriptors first, then parse, and look at
 * defaults, stored values and the text and array forms of a dictionary. Each InstallArguments test
 * creates a host_root before anything else and holds it to its end.
 */
#include "ArgParser.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "InstallArguments.h"
#include "compat/foundation/bundle.h"
#include "compat/foundation/localization.h"
#include "support/files.h"
#include "support/host_root.h"
#include "support/scratch.h"
#include "support/shell.h"

namespace foundation = kelv::compat::foundation;

namespace {

const std::string kProgram = "/Applications/kelvpilvex_installer.app/Contents/MacOS/x";

// The parser is handed a whole argv, so the program path must come first; the vector is taken by
// value, which leaves the table row unchanged.
std::vector<std::string> commandLine(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), kProgram);
  return arguments;
}

// Every field as a fresh object has it.
void expectInitial(const InstallArguments& a, const std::string& trace) {
  // Used for the rows whose parse fails. Even trevo, which a successful parse turns on by default,
  // must read false here, so a failed parse may not apply defaults. A new flag has to be added to
  // this list by hand.
  const bool flags[] = {a.analytics(),
                        a.trevo(),
                        a.update(),
                        a.sso(),
                        a.skipKeysSync(),
                        a.dfu(),
                        a.quiet(),
                        a.uninstall(),
                        a.backlight(),
                        a.cantilo(),
                        a.saywell(),
                        a.deviceRecommendation(),
                        a.pivrel(),
                        a.help(),
                        a.silent(),
                        a.test(),
                        a.installAdobePlugins()};
  for (const bool flag : flags) EXPECT_FALSE(flag) << trace;
  EXPECT_FALSE(a.testScreenName()) << trace;
  EXPECT_FALSE(a.logFilePath()) << trace;
}

TEST(InstallArgumentsTest, ParsesTheCommandLineTable) {
  kelv::testing::host_root root;
  using Check = std::function<void(const InstallArguments&, const std::string&)>;
  const struct {
    std::vector<std::string> arguments;
    std::int64_t status;
    // The last word looked at. Rows that succeed show it as typed, such as --QUIET, but the
    // repeated --ANALYTICS is reported under its registered name, --analytics.
    std::string lastarg;
    // Filled only when a value was refused, as with "maybe"; a missing value leaves it empty.
    std::string lastval;
    Check check;
  } cases[] = {
      {{}, 0, "", "", [](auto& a, auto& t) { EXPECT_FALSE(a.hasReceivedAnyArguments()) << t; }},
      {{"-psn_0_12345"},
       0,
       "-psn_0_12345",
       "",
       [](auto& a, auto& t) { EXPECT_FALSE(a.hasReceivedAnyArguments()) << t; }},
      {{"-psn_0_12345", "--quiet"},
       0,
       "--quiet",
       "",
       [](auto& a, auto& t) {
         // The -psn_ word neither counts as an argument nor stops the parse, so --quiet after it
         // still does both. The prefix is case sensitive: -PSN_0_1 in the next row is refused with
         // status 1.
         EXPECT_TRUE(a.hasReceivedAnyArguments()) << t;
         EXPECT_TRUE(a.quiet()) << t;
       }},
      {{"-PSN_0_1"}, 1, "-PSN_0_1", "", expectInitial},
      {{"--bogus", "--quiet"}, 1, "--bogus", "", expectInitial},
      {{"--analytics", "Yes", "--bogus"},
       1,
       "--bogus",
       "",
       [](auto& a, auto& t) {
         // The fields stay initial because of --bogus, yet the parser keeps what it read before
         // that word, with "Yes" already turned into the boolean true.
         expectInitial(a, t);
         EXPECT_EQ(a.parser().arguments().at("--analytics"), ArgValue(true)) << t;
       }},
      {{"--analytics", "No", "--bogus"},
       1,
       "--bogus",
       "",
       [](auto& a, auto& t) {
         // "No" must be stored as false, not left out, so that a refusal differs from an option
         // that was not given.
         expectInitial(a, t);
         EXPECT_EQ(a.parser().arguments().at("--analytics"), ArgValue(false)) << t;
       }},
      {{"--log"}, 2, "--log", "", expectInitial},
      {{"--analytics", "maybe"}, 2, "--analytics", "maybe", expectInitial},
      {{"--analytics", "Yes", "--ANALYTICS", "No"}, 3, "--analytics", "", expectInitial},
      {{"--log", "/x", "--log"}, 3, "--log", "", expectInitial},
      {{"--quiet", "--QUIET"},
       0,
       "--QUIET",
       "",
       [](auto& a, auto& t) {
         EXPECT_TRUE(a.quiet()) << t;
         // An action may be repeated, while a repeated option with a value ends in status 3. Both
         // entries carry the registered lower-case name.
         EXPECT_EQ(a.parser().getActions(), (std::vector<std::string>{"--quiet", "--quiet"})) << t;
       }},
      {{"--test", "--quiet"},
       0,
       "--test",
       "",
       [](auto& a, auto& t) {
         EXPECT_TRUE(a.test()) << t;
         // --test takes the next word whatever it looks like, so --quiet becomes the screen name
         // and its action is not run.
         EXPECT_EQ(a.testScreenName(), "--quiet") << t;
         EXPECT_FALSE(a.quiet()) << t;
       }},
      {{"--test", "welcome"},
       0,
       "--test",
       "",
       [](auto& a, auto& t) { EXPECT_EQ(a.testScreenName(), "welcome") << t; }},
      {{"--TEST", "welcome"},
       0,
       "--TEST",
       "",
       [](auto& a, auto& t) {
         // Unlike --QUIET and --SILENT, the upper-case form has no effect on the object, although
         // the parse succeeds and "welcome" is not refused as an unknown word.
         EXPECT_FALSE(a.test()) << t;
         EXPECT_FALSE(a.testScreenName()) << t;
       }},
      {{"--log=/x.log"}, 1, "--log=/x.log", "", expectInitial},
      {{"--analytics", "TRUE"},
       0,
       "--analytics",
       "",
       [](auto& a, auto& t) { EXPECT_TRUE(a.analytics()) << t; }},
      {{"--analytics", "1"},
       0,
       "--analytics",
       "",
       [](auto& a, auto& t) { EXPECT_TRUE(a.analytics()) << t; }},
      {{"--analytics", "no", "--dfu", "False", "--backlight", "0"},
       0,
       "--backlight",
       "",
       [](auto& a, auto& t) {
         EXPECT_FALSE(a.analytics()) << t;
         EXPECT_FALSE(a.dfu()) << t;
         EXPECT_FALSE(a.backlight()) << t;
         // trevo is not on this command line, so it shows the default that a "no" for other
         // options must leave alone.
         EXPECT_TRUE(a.trevo()) << t;
       }},
      {{"--SILENT", "--help", "--uninstall", "--no-keys-sync-on-install", "--install-adobe-plugins",
        "--log", "/var/logs/"},
       0,
       "--log",
       "",
       [](auto& a, auto& t) {
         EXPECT_TRUE(a.silent() && a.help() && a.uninstall() && a.skipKeysSync() &&
                     a.installAdobePlugins())
             << t;
         // --silent does not imply quiet; the two flags are set independently.
         EXPECT_FALSE(a.quiet()) << t;
         EXPECT_EQ(a.logFilePath(), "/var/logs/") << t;
       }},
  };
  for (const auto& c : cases) {
    std::string trace;
    for (const auto& word : c.arguments) trace += word + " ";
    const InstallArguments arguments(false, commandLine(c.arguments));
    EXPECT_EQ(arguments.parsingStatus(), c.status) << trace;
    // The same parse once more on the same parser, for what only the parse result tells.
    InstallArguments again(false, commandLine(c.arguments));
    // The constructor has already parsed these words once, so the parser must forget the earlier
    // values; if they stayed, a single --log could count as repeated and give 3 instead of 0. A
    // second object is used so that the check below sees one that parsed only once.
    const ArgParser::ParseResult result = again.parser().parseArguments(commandLine(c.arguments));
    EXPECT_EQ(result.status, c.status) << trace;
    EXPECT_EQ(result.lastarg, c.lastarg) << trace;
    EXPECT_EQ(result.lastval, c.lastval) << trace;
    c.check(arguments, trace);
  }
}

TEST(InstallArgumentsTest, PermissionDefaultsFollowTheOfflineArchive) {
  kelv::testing::host_root root;
  kelv::testing::scratch_dir dir;
  const std::string bundle = dir / "I.app";
  kelv::testing::write_file(bundle + "/Contents/Info.plist", "<plist><dict></dict></plist>");
  for (const bool withArchive : {false, true}) {
    // The file stays once written, so the round without the archive has to come first.
    if (withArchive) kelv::testing::write_file(bundle + "/Contents/Resources/depots.zip", "PK");
    const bool offline = !foundation::path_for_resource(bundle, "depots", "zip").empty();
    // Stops the test if the bundle lookup disagrees with the round, since the expectations below
    // would then describe the wrong case.
    ASSERT_EQ(offline, withArchive);
    const InstallArguments a(offline, commandLine({}));
    const std::string trace = withArchive ? "with depots.zip" : "without depots.zip";
    EXPECT_EQ(a.parsingStatus(), 0) << trace;
    // These eight default to on without the archive and to off with it; dfu and backlight below
    // are on in both rounds.
    for (const bool permission : {a.analytics(), a.trevo(), a.sso(), a.update(), a.cantilo(),
                                  a.saywell(), a.deviceRecommendation(), a.pivrel()}) {
      EXPECT_EQ(permission, !withArchive) << trace;
    }
    EXPECT_TRUE(a.dfu() && a.backlight()) << trace;
    EXPECT_FALSE(a.quiet() || a.silent() || a.help() || a.uninstall() || a.skipKeysSync() ||
                 a.installAdobePlugins() || a.test())
        << trace;
    EXPECT_FALSE(a.logFilePath()) << trace;
    // Defaults filled in by the parser do not count as received arguments.
    EXPECT_FALSE(a.hasReceivedAnyArguments()) << trace;
  }
}

// The help text against the shell's printf over the public rows of the shipped table.
TEST(InstallArgumentsTest, HelpMatchesPrintfOfThePublicRows) {
  kelv::testing::host_root root;
  const auto english = foundation::load_strings_table(
      std::string(KELV_SOURCE_DIR) +
      "/frontends/dalvo_installer/osx/Resources/en.lproj/Localizable.strings");
  ASSERT_TRUE(english);
  // A key absent from the table stands for itself, so the expected text shows the key where a
  // translation is missing.
  const auto text = [&](const std::string& key) {
    return english->count(key) ? english->at(key) : key;
  };
  const std::string yesNo = text("CMDLINE_INSTALLER_ARG_BOOL_POSSIBLE_VALUES");
  // The order is that of the help text. --silent, --test and --no-keys-sync-on-install are
  // accepted by the parser but have no row, so the help must not show them.
  const struct {
    const char* name;
    std::string value;
    const char* description;
  } rows[] = {
      {"--quiet", "", "QUIET_DESCRITION"},
      {"--uninstall", "", "UNINSTALL_DESCRITION"},
      {"--analytics", yesNo, "ANALYTICS_DESCRITION"},
      {"--trevo", yesNo, "TREVO_DESCRITION"},
      {"--sso", yesNo, "SSO_DESCRITION"},
      {"--update", yesNo, "UPDATE_DESCRITION"},
      {"--dfu", yesNo, "DFU_DESCRITION"},
      {"--backlight", yesNo, "BACKLIGHT_DESCRITION"},
      {"--cantilo", yesNo, "CANTILO_DESCRITION"},
      {"--saywell", yesNo, "SAYWELL_DESCRITION"},
      {"--device-recommendation", yesNo, "DEVICE_RECOMMENDATION_DESCRIPTION"},
      {"--pivrel", yesNo, "PIVREL_DESCRIPTION"},
      {"--log", text("CMDLINE_INSTALLER_ARG_FILE_PATH_VALUE"), "LOG_DESCRITION"},
      {"--install-adobe-plugins", "", "INSTALL_ADOBE_PLUGINS_DESCRITION"},
      {"--help", "", "HELP_DESCRITION"},
  };
  // printf repeats its format until its words are used up, so each three words make one line. The
  // widths only pad: --log is filled to 12 characters, while --device-recommendation runs over
  // uncut.
  std::string command = "printf '\\n%-12s %-15s - %-20s'";
  for (const auto& row : rows) {
    // An empty value must still reach printf as a word of its own, or every later group of three
    // would shift.
    command += " " + kelv::testing::quote(row.name) + " " + kelv::testing::quote(row.value) + " " +
               kelv::testing::quote(
                   text(std::string("CMDLINE_INSTALLER_HELP_MESSAGE_") + row.description));
  }
  // Ends the last line; the help text has no closing newline, so the comparison adds one.
  command += "; printf '\\n'";
  const InstallArguments arguments(false, commandLine({"--help"}));
  EXPECT_EQ(arguments.formattedHelpMessage() + "\n", kelv::testing::shell_output(command));
}

TEST(ArgParserTest, HelpOfPrivateDescriptorsIsEmpty) {
  ArgParser parser;
  EXPECT_EQ(parser.formattedHelpMessage(), "");
  parser.addSupportedArg(Arg::actionArgWithName("--hidden", "hidden", std::nullopt, true));
  parser.addSupportedArg(Arg::anyValueoptionArgWithName("--secret", "x", "<x>", true));
  // Not private, but without a name it is left out of the help as well.
  parser.addSupportedArg(Arg::actionArgWithName("", "no name", std::nullopt, false));
  EXPECT_EQ(parser.formattedHelpMessage(), "");
  parser.addSupportedArg(Arg::actionArgWithName("--a-very-long-name", "d", std::nullopt, false));
  // The name has 18 characters, more than the 12 of its column, and is kept whole. The 17 blanks
  // after it are one separator, the empty 15-wide value and another separator; "d" is padded to
  // 20.
  EXPECT_EQ(parser.formattedHelpMessage(),
            "\n--a-very-long-name                 - d                   ");
}

TEST(ArgParserTest, RecordsDefaultsAndRejectsOptionsWithoutValidator) {
  ArgParser parser;
  parser.addSupportedArg(Arg::optionArgWithName("--flag", "", "", std::nullopt, "Yes",
                                                InstallArguments::validateYesNo, false));
  parser.addSupportedArg(
      Arg::optionArgWithName("--plain", "", "", std::nullopt, "as is", nullptr, false));
  parser.addSupportedArg(Arg::optionArgWithName("--refused", "", "", std::nullopt, "maybe",
                                                InstallArguments::validateYesNo, false));
  parser.addSupportedArg(Arg::anyValueoptionArgWithName("--any", "", "", false));
  // Defaults pass through the validator: "Yes" is stored as true, "maybe" is refused and leaves no
  // entry. Without a validator the text is stored as it stands, and --any has no default to store.
  EXPECT_EQ(parser.defaultArguments(),
            (ArgDictionary{{"--flag", true}, {"--plain", std::string("as is")}}));
  EXPECT_FALSE(parser.getActions().size());

  parser.processAruments({kProgram, "--any", "v", "--plain", "x"});
  // --plain has no validator, so giving it on the command line fails, while its default stays. The
  // --any before it has already been stored.
  EXPECT_EQ(parser.getParsingStatus(), ArgParser::kStatusInvalidArgument);
  EXPECT_EQ(parser.getStringForArg("--any"), "v");
  EXPECT_EQ(parser.getStringForArg("--plain"), "as is");
  // A stored true reads as the text "1".
  EXPECT_EQ(parser.getStringForArg("--flag"), "1");
  EXPECT_TRUE(parser.getBooleanForArg("--flag"));
  EXPECT_FALSE(parser.getBooleanForArg("--missing"));
  EXPECT_FALSE(parser.getValueForArg("--missing"));
  EXPECT_TRUE(parser.isArgPassed("--any"));
  // The lookup is by exact spelling, unlike the parser's own matching of --QUIET.
  EXPECT_FALSE(parser.isArgPassed("--ANY"));

  // Even an option that takes any value refuses an empty one.
  EXPECT_EQ(parser.parseArguments({kProgram, "--any", ""}).status, ArgParser::kStatusInvalidValue);
}

TEST(ArgParserTest, DictionaryForms) {
  const ArgDictionary dictionary = {{"--b", false}, {"--a", std::string("x y")}, {"--c", true}};
  EXPECT_EQ(ArgParser::argumentsStringFromDictionary({{"--k", std::string("v")}}), " --k v");
  EXPECT_EQ(ArgParser::argumentsStringFromDictionary({}), "");
  // Entries come out in key order, not in the order written above, each led by a space, with
  // booleans as 0 or 1.
  EXPECT_EQ(ArgParser::argumentsStringFromDictionary(dictionary), " --a x y --b 0 --c 1");
  // "x y" stays one element here, whereas the string form joins it without quotes and loses the
  // word boundary.
  EXPECT_EQ(ArgParser::argumentsArrayFromDictionary(dictionary),
            (std::vector<std::string>{"--a", "x y", "--b", "0", "--c", "1"}));
  EXPECT_EQ(ArgParser::exclude("--b", dictionary).size(), 2u);
  // Without a name nothing is excluded.
  EXPECT_EQ(ArgParser::exclude(std::nullopt, dictionary), dictionary);

  ArgParser parser;
  parser.addSupportedArg(Arg::anyValueoptionArgWithName("--a", "", "", false));
  parser.addSupportedArg(Arg::anyValueoptionArgWithName("--b", "", "", false));
  parser.processAruments({kProgram, "--b", "2", "--a", "1"});
  // --b was given first, yet --a leads: the command line order is not kept.
  EXPECT_EQ(parser.parsedArgumentsString(), " --a 1 --b 2");
  EXPECT_EQ(parser.parsedArgumentsStringExcludingArg("--a"), " --b 2");
  EXPECT_EQ(parser.parsedArgumentsArrayExcludingArg("--b"), (std::vector<std::string>{"--a", "1"}));
}

TEST(ArgParserTest, BooleanOfAText) {
  ArgParser parser;
  parser.addSupportedArg(Arg::anyValueoptionArgWithName("--v", "", "", false));
  const struct {
    const char* text;
    // The text is judged at reading time. "  +007" is true because blanks, sign and zeros are
    // skipped and a 7 follows; after "-0" nothing is left, so it is false.
    bool expected;
  } cases[] = {{"Yes", true}, {"true", true}, {"  +007", true}, {"0", false},
               {"No", false}, {"-0", false},  {"x", false},     {" ", false}};
  for (const auto& c : cases) {
    // One parser serves all rows, so each parse must replace the previous value of --v.
    parser.processAruments({kProgram, "--v", c.text});
    EXPECT_EQ(parser.getBooleanForArg("--v"), c.expected) << c.text;
  }
}

}  // namespace
