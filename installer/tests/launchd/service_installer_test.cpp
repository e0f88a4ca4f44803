/*
 * Checks the exact launchctl command lines and log lines that the service functions produce, with
 * a scripted tool in place of the real one, so neither root nor a daemon is needed. A test sets up
 * a host root, then the tool on it, then the answers for coming "list" calls, and runs the
 * functions under a log capture. The tool records its arguments along with the host root it saw,
 * which shows that Mac paths were mapped and that the root was handed down to the child process.
 */
#include "installer/src/service_installer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "installer/src/installer_utils.h"
#include "support/host_root.h"
#include "support/log_capture.h"
#include "tool_fixture.h"

namespace {

using kelv::testing::host_root;
using kelv::testing::log_capture;
using kelv::testing::scripted_launchctl;

constexpr char kPlist[] = "/Library/LaunchDaemons/com.kelv.t.plist";
// The phrase that counts stands in the middle, so the code under test has to search for it within
// the output and not compare the whole text.
constexpr char kMissing[] = "x Could not find service y";

// Keeps the logged order and returns whole lines, so comparing the result with a full list also
// catches extra or repeated lines.
std::vector<std::string> lines_with(const log_capture& log, const std::string& part) {
  std::vector<std::string> found;
  for (const auto& line : log.lines()) {
    if (line.find(part) != std::string::npos) found.push_back(line);
  }
  return found;
}

// The lines of these operations, without those of the user-name query they make.
std::vector<std::string> own_lines(const log_capture& log) {
  std::vector<std::string> found;
  for (const auto& line : log.lines()) {
    if (line.find("|username") == std::string::npos &&
        line.find("session dictionary") == std::string::npos) {
      found.push_back(line);
    }
  }
  return found;
}

TEST(ServiceInstaller, StartServiceReloadsThenPollsWithMacPathsMapped) {
  host_root root;
  scripted_launchctl tool(root);
  // Only "list" uses up answers; unload and load exit before that. Two polls read the not-found
  // text, the third reads an empty answer, which means the service is listed, and polling ends
  // after three calls.
  tool.answers({kMissing, kMissing, ""});
  log_capture log;
  kelv::darwin::start_service(kPlist);

  const std::string mapped = root / "Library/LaunchDaemons/com.kelv.t.plist";
  const std::string seen = " [" + root.path() + "]";
  EXPECT_EQ(tool.calls(),
            (std::vector<std::string>{"unload " + mapped + seen, "load " + mapped + seen,
                                      "list com.kelv.t" + seen, "list com.kelv.t" + seen,
                                      "list com.kelv.t" + seen}));
  // The message names the Mac path as it was given, while the command in brackets shows the mapped
  // one.
  EXPECT_EQ(lines_with(log, "Loaded"),
            (std::vector<std::string>{std::string("info|Loaded LaunchDaemon: ") + kPlist +
                                      " (\"/bin/launchctl\" load " + mapped + ")"}));
  EXPECT_EQ(lines_with(log, "service was"),
            (std::vector<std::string>{std::string("info|") + kPlist + " service was started"}));
}

TEST(ServiceInstaller, PollsGiveUpAfterTenChecks) {
  struct Case {
    bool start;
    std::vector<std::string> answers;
    std::size_t lists;
    std::string line;
  };
  // Exactly ten answers, one for each allowed check. An eleventh "list" would find no line and so
  // read as listed, and the call count below would show it.
  const std::vector<std::string> never_listed(10, kMissing);
  const std::vector<std::string> always_listed(10, "");
  // In the middle row the service is still listed twice and gone on the third check, so a stop
  // that succeeds ends after 3 calls.
  const std::vector<Case> cases = {
      {true, never_listed, 10, std::string("warning|") + kPlist + " service wasn't started"},
      {false, {"", "", kMissing}, 3, std::string("info|") + kPlist + " service was stopped"},
      {false, always_listed, 10, std::string("warning|") + kPlist + " service wasn't stopped"},
  };
  for (const auto& c : cases) {
    // A fresh root for each case also resets the tool's call record and its position in the
    // answers, both of which are files under that root.
    host_root root;
    scripted_launchctl tool(root);
    tool.answers(c.answers);
    log_capture log;
    c.start ? kelv::darwin::start_service(kPlist) : kelv::darwin::uninstall_service(kPlist);
    const auto calls = tool.calls();
    // rfind with position 0 can match at the very start only, which makes it a prefix test.
    EXPECT_EQ(
        static_cast<std::size_t>(std::count_if(
            calls.begin(), calls.end(), [](const auto& l) { return l.rfind("list", 0) == 0; })),
        c.lists)
        << c.line;
    // " service wa" fits both "was" and "wasn't", so this also proves that just one outcome was
    // logged.
    EXPECT_EQ(lines_with(log, " service wa"), std::vector<std::string>{c.line});
  }
}

TEST(ServiceInstaller, RunningIsDecidedByTheNotFoundTextOnly) {
  struct Case {
    std::string answer;
    int status;
    bool running;
  };
  // The exit status is set against the text on purpose: status 0 with the not-found text means not
  // running, while 3 with no text and 1 with other text both mean running.
  for (const Case& c :
       {Case{kMissing, 0, false}, Case{"", 3, true}, Case{"other trouble", 1, true}}) {
    host_root root;
    scripted_launchctl tool(root);
    tool.answers({c.answer}, c.status);
    log_capture log;
    EXPECT_EQ(kelv::darwin::is_service_running("com.kelv.t"), c.running) << c.answer;
    // The tool ends a non-empty answer with a newline, and an empty answer writes nothing at all.
    // The end of the line is the same for exit statuses 0, 3 and 1.
    EXPECT_EQ(log.take(), "info|launcnctl information about com.kelv.t service: " +
                              (c.answer.empty() ? "" : c.answer + "\n") + ", status - 1\n");
  }
}

TEST(ServiceInstaller, ToolThatCannotStartMeansNotRunning) {
  host_root root;
  scripted_launchctl tool(root);
  // Replaces the scripted tool with a path that does not exist. The fixture's destructor still
  // restores the registration from before the test.
  kelv::compat::register_tool("/bin/launchctl", root / "no-such-tool");
  log_capture log;
  // A tool that did not run gives no text to search, and this case reads as not running, unlike a
  // tool that ran and failed.
  EXPECT_FALSE(kelv::darwin::is_service_running("com.kelv.t"));
  EXPECT_EQ(log.lines(), std::vector<std::string>{"error|com.kelv.t - spawn failed"});
}

TEST(ServiceInstaller, LabelsComeFromPlistPathsOnly) {
  // A path is cut down to its file name without ".plist". The suffix has to be lower case and at
  // the very end, and "/x.plist", directly under the root folder, is passed on whole.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/Library/LaunchDaemons/com.kelv.pilvex.updater.plist", "com.kelv.pilvex.updater"},
      {"com.kelv.pilvex.updater", "com.kelv.pilvex.updater"},
      {"/x.plist", "/x.plist"},
      {"a/b.PLIST", "a/b.PLIST"},
      {"a/b.plist.bak", "a/b.plist.bak"},
  };
  for (const auto& [given, label] : cases) {
    host_root root;
    scripted_launchctl tool(root);
    // The result is ignored, since the recorded argument is what matters. With no answers set, the
    // tool writes nothing and exits with 0.
    kelv::darwin::is_service_running(given);
    EXPECT_EQ(tool.calls(), std::vector<std::string>{"list " + label + " [" + root.path() + "]"});
  }
}

TEST(ServiceInstaller, AgentsUseTheConsoleUsersDomain) {
  host_root root(R"({"console_user": "nobody"})");
  scripted_launchctl tool(root);
  log_capture log;
  const std::string plist = "/Library/LaunchAgents/com.kelv.a.plist";
  const std::string mapped = root / "Library/LaunchAgents/com.kelv.a.plist";
  const std::string seen = " [" + root.path() + "]";
  kelv::darwin::install_agent(plist);
  kelv::darwin::uninstall_agent(plist);
  kelv::darwin::start_user_service(plist);
  kelv::darwin::remove_service("com.kelv.a");
  kelv::darwin::install_service(plist);
  // Six calls come from the first four functions: two for install_agent, one for uninstall_agent,
  // two for start_user_service and one for remove_service. install_service adds neither a call nor
  // a log line here.
  EXPECT_EQ(
      tool.calls(),
      (std::vector<std::string>{
          "enable gui/65534/com.kelv.cp-dev-mgr" + seen, "bootstrap gui/65534 " + mapped + seen,
          "bootout gui/65534 " + mapped + seen, "bootout gui/65534 " + mapped + seen,
          "bootstrap gui/65534 " + mapped + seen, "remove com.kelv.a" + seen}));
  // The agent functions log at info and name the user, while start_user_service logs at debug and
  // names the path it was given.
  EXPECT_EQ(own_lines(log),
            (std::vector<std::string>{
                "info|Enabled LaunchAgent as user nobody: \"/bin/launchctl\" enable "
                "gui/65534/com.kelv.cp-dev-mgr",
                "info|Bootstrapped LaunchAgent as user nobody: \"/bin/launchctl\" bootstrap "
                "gui/65534 " +
                    mapped + "",
                "info|Bootout LaunchAgent as user nobody: \"/bin/launchctl\" bootout gui/65534 " +
                    mapped + "",
                "debug|Bootout service from user domain: " + plist +
                    " (\"/bin/launchctl\" bootout gui/65534 " + mapped + ")",
                "debug|Bootstrap service on user domain: " + plist +
                    " (\"/bin/launchctl\" bootstrap gui/65534 " + mapped + ")",
                "info|Removed LaunchDaemon com.kelv.a: \"/bin/launchctl\" remove com.kelv.a"}));
}

TEST(ServiceInstaller, WithoutConsoleUserAgentsAreSkippedAndUserServicesGoToGuiZero) {
  host_root root;
  scripted_launchctl tool(root);
  log_capture log;
  const std::string mapped = root / "p.plist";
  // With no console user these two log an error and return without running the tool.
  kelv::darwin::install_agent("/p.plist");
  kelv::darwin::uninstall_agent("/p.plist");
  EXPECT_TRUE(tool.calls().empty());
  EXPECT_EQ(own_lines(log),
            (std::vector<std::string>{"error|Failed to install LaunchAgent since there is no user!",
                                      "error|Failed to uninstall LaunchAgent since there is no "
                                      "user!"}));
  // No user check here: the user id falls back to 0, and both commands are still run.
  kelv::darwin::start_user_service("/p.plist");
  const std::string seen = " [" + root.path() + "]";
  EXPECT_EQ(tool.calls(), (std::vector<std::string>{"bootout gui/0 " + mapped + seen,
                                                    "bootstrap gui/0 " + mapped + seen}));
}

TEST(InstallerUtils, OptionsAgentIsBootstrappedOrBootedOutWhenPresent) {
  host_root root(R"({"console_user": "nobody"})");
  scripted_launchctl tool(root);
  {
    log_capture log;
    // The agent's property list does not exist yet, so the call must do nothing and log nothing.
    kelv::installer::_start_stop_options(true);
    EXPECT_TRUE(tool.calls().empty());
    EXPECT_TRUE(log.lines().empty());
  }
  // A bare "<plist/>" is enough, because the file's presence is what brings on the launchctl call.
  // After that, true bootstraps the agent and false boots it out.
  root.write("Library/LaunchAgents/com.kelvora.manager.daemon.plist", "<plist/>");
  const std::string mapped = root / "Library/LaunchAgents/com.kelvora.manager.daemon.plist";
  log_capture log;
  kelv::installer::_start_stop_options(true);
  kelv::installer::_start_stop_options(false);
  const std::string seen = " [" + root.path() + "]";
  EXPECT_EQ(tool.calls(), (std::vector<std::string>{"bootstrap gui/65534 " + mapped + seen,
                                                    "bootout gui/65534 " + mapped + seen}));
  const auto lines = log.lines();
  // Two calls with four lines each. This is an ASSERT because the lines are indexed below.
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0], "info|Launching Detached as user : \"/bin/launchctl\" bootstrap gui/65534 " +
                          mapped + "");
  EXPECT_EQ(lines[1], "info|Collecting output");
  EXPECT_EQ(lines[2], "info|Waiting for status");
  EXPECT_EQ(lines[3], "info|Status is 1, return code 0, stderr output: ");
}

}  // namespace
