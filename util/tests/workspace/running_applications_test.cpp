/*
 * Checks finding, hiding, closing and activating running applications, then opening URLs and
 * launching the front end. A real fixture process stands for the running application, while
 * settable AppKit answers decide how requests to it turn out and a request list shows what was
 * asked and in which order. Return values are checked together with the exact log text, so each
 * step first empties the log with take(). The URL and front end tests use small shell scripts as
 * applications, which leave files behind as proof that they ran.
 */
#include "workspace/running_applications.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "compat/appkit/workspace.h"
#include "compat/coreservices/launch_services.h"
#include "fixtures.h"
#include "support/host_root.h"
#include "support/log_capture.h"
#include "support/scratch.h"

namespace platform = kelv::util::platform;
namespace appkit = kelv::compat::appkit;
using kelv::testing::fixture_bundle;

namespace {

class RunningApplicationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bundle = fixture_bundle(root / "Applications/Fix.app", "com.kelvt.fix");
    pid = kelv::testing::start_fixture(bundle);
    ASSERT_GT(pid, 0);
    // Drops what was recorded during set-up, so a test sees only the requests it causes itself.
    appkit::clear_requests();
  }
  void TearDown() override {
    // The answers outlive the fixture object, so a test's changes would carry over into the next
    // test without this.
    appkit::set_answers(defaults);
    appkit::clear_requests();
    kelv::testing::stop_fixtures(bundle);
  }

  kelv::testing::host_root root;
  kelv::testing::log_capture log;
  // Read when the fixture is constructed, before a test changes the answers. Tests copy it and
  // alter single fields.
  const appkit::Answers defaults = appkit::answers();
  std::string bundle;
  pid_t pid = -1;
};

}  // namespace

TEST_F(RunningApplicationsTest, IdentifierWinsOverPath) {
  struct Case {
    std::string path, id;
    bool running;
  };
  // A non-empty identifier decides alone: a wrong path with the right identifier is found, the
  // right path with a wrong one is not. The path counts only without an identifier and must match
  // exactly, so a trailing slash fails. Two empty strings match nothing.
  const std::vector<Case> cases = {
      {"", "com.kelvt.fix", true},
      {bundle, "", true},
      {"/elsewhere/Fix.app", "com.kelvt.fix", true},
      {bundle, "com.kelvt.other", false},
      {bundle + "/", "", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::is_application_running(c.path, c.id), c.running) << c.path << "|" << c.id;
  }
  const auto found = platform::get_running_application_by_bundle_id("com.kelvt.fix");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->pid, pid);
  // Empties the log so that the next take() holds only what the failed lookup writes.
  log.take();
  EXPECT_FALSE(platform::get_running_application_by_bundle_id("com.kelvt.none"));
  EXPECT_EQ(log.take(), "debug|activate_application: App is not running\n");
}

TEST_F(RunningApplicationsTest, HideUnhideAndCloseReportWhatHappened) {
  // The first value says whether the application was found, the second whether the request
  // succeeded. (true, false) is thus a refusal and (false, false) an application that is not
  // running.
  EXPECT_EQ(platform::hide_application("", "com.kelvt.fix"), std::make_pair(true, true));
  appkit::Answers refusing = defaults;
  refusing.hide = false;
  refusing.unhide = false;
  appkit::set_answers(refusing);
  log.take();
  EXPECT_EQ(platform::hide_application(bundle, ""), std::make_pair(true, false));
  EXPECT_EQ(platform::unhide_application(bundle, ""), std::make_pair(true, false));
  // The levels differ on purpose of the check: a refused hide is a warning, a refused unhide only
  // a debug message.
  EXPECT_EQ(log.take(),
            "warning|hide_application: Couldn't hide the running app\n"
            "debug|unhide_application: Couldn't unhide the running app\n");
  EXPECT_EQ(platform::hide_application("/no/X.app", ""), std::make_pair(false, false));
  EXPECT_EQ(platform::unhide_application("/no/X.app", ""), std::make_pair(false, false));
  EXPECT_FALSE(platform::close_application("/no/X.app", ""));
  EXPECT_EQ(log.take(),
            "error|hide_application: couldn't find application, nil has got\n"
            "error|unhide_application: couldn't find application, nil has got\n"
            "error|close_application: couldn't find application, nil has got\n");

  EXPECT_TRUE(platform::close_application("", "com.kelvt.fix"));
  int status = 0;
  // Blocks until the process has ended, so no polling is needed, and its status then shows which
  // signal ended it.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

TEST_F(RunningApplicationsTest, ActivationNeedsTheWindowsAndOpensTheFoundBundle) {
  log.take();
  EXPECT_FALSE(platform::activate_application("", "com.kelvt.fix"));
  EXPECT_EQ(log.take(),
            "error|activate_application: Failed to get the value of kAXWindowsAttribute. Result "
            "code: -25204\n");
  const std::string p = std::to_string(pid);
  // With the default answers reading the windows fails, and the list shows that nothing further
  // was asked: no activation and no open.
  EXPECT_EQ(appkit::requests(), std::vector<std::string>{"windows " + p});

  appkit::Answers windows = defaults;
  windows.windows_status = 0;
  windows.window_count = 2;
  appkit::set_answers(windows);
  appkit::clear_requests();
  EXPECT_TRUE(platform::activate_application("", "com.kelvt.fix"));
  // The order is part of the check: windows are read, each is unminimized by index, the
  // application is activated, and its bundle is opened last. The path argument was empty, so the
  // opened path comes from the application found by its identifier.
  EXPECT_EQ(
      appkit::requests(),
      (std::vector<std::string>{"windows " + p, "unminimize " + p + " 0", "unminimize " + p + " 1",
                                "activate " + p + " 3", "open " + bundle}));

  // The open's failure is logged; the application was still brought forward.
  log.take();
  const std::string blocked = root / "Applications/Blocked.app";
  std::filesystem::copy(bundle, blocked, std::filesystem::copy_options::recursive);
  // Leaves the copy without an execute bit for anyone. Linux then refuses to run it even for root,
  // so EACCES comes up whichever user runs the test.
  for (const auto& entry : std::filesystem::directory_iterator(blocked + "/Contents/MacOS")) {
    std::filesystem::permissions(
        entry.path(), std::filesystem::perms::owner_read | std::filesystem::perms::group_read);
  }
  // The identifier picks the process to activate, but a non-empty path is what gets opened. The
  // two can differ, and here only the open fails.
  const struct {
    std::string path;
    int code;
  } failed[] = {{root / "Applications/Missing.app", ENOENT}, {blocked, EACCES}};
  for (const auto& c : failed) {
    EXPECT_TRUE(platform::activate_application(c.path, "com.kelvt.fix")) << c.path;
    EXPECT_EQ(log.take(), "error|activate_application: Failed to run the app: error code " +
                              std::to_string(c.code) + "\n")
        << c.path;
  }

  // A refused activation makes the result false, and the single warning shows that no failed open
  // was logged after it.
  windows.activate = false;
  appkit::set_answers(windows);
  log.take();
  EXPECT_FALSE(platform::activate_application(bundle, ""));
  EXPECT_EQ(log.take(), "warning|activate_application: Couldn't activate the running app\n");

  // activate is still false here, yet its warning is absent, so the function stops at the
  // attribute names before it tries to activate.
  windows.attribute_names_status = -25205;
  appkit::set_answers(windows);
  EXPECT_FALSE(platform::activate_application(bundle, ""));
  EXPECT_EQ(log.take(),
            "error|activate_application: Failed to get the attribute names. Result code: -25205\n");
}

TEST(RunningApplicationsUrlTest, OpenUrlGoesToTheRegisteredHandlerOnly) {
  kelv::testing::host_root root;
  kelv::testing::open_tool_registration tool;
  // The script appends each argument on its own line to Contents/args. A URL that was split or
  // came with further arguments would add lines and fail the comparison below.
  const std::string handler = kelv::testing::make_bundle(
      root / "opt/Handler.app",
      {{"CFBundleIdentifier", "com.kelvt.h"}, {"CFBundleExecutable", "h"}},
      "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"$(dirname \"$0\")/../args\"\n");
  ASSERT_EQ(kelv::compat::coreservices::register_bundle(handler, false), 0);
  ASSERT_EQ(kelv::compat::coreservices::set_default_handler_for_scheme("kelvt", "com.kelvt.h"), 0);
  EXPECT_TRUE(platform::open_url("kelvt://x"));
  // The handler runs as a process of its own and may write after open_url has returned, hence the
  // polling.
  ASSERT_TRUE(kelv::testing::wait_for(
      [&] { return kelv::testing::read_file(handler + "/Contents/args") == "kelvt://x\n"; }));

  // Without a handler the URL is only recorded.
  ASSERT_EQ(kelv::compat::coreservices::set_default_handler_for_scheme("kelvt", "None"), 0);
  // The result stays true without a handler, so it does not tell a caller that an application
  // received the URL.
  EXPECT_TRUE(platform::open_url("kelvt://y"));
  EXPECT_NE(kelv::testing::read_file(root / "var/log/kelv-open.log").find("kelvt://y"),
            std::string::npos);
  EXPECT_EQ(kelv::testing::read_file(handler + "/Contents/args"), "kelvt://x\n");
}

TEST(LaunchUiTest, FrontEndPathIsOneArgumentNeverShellText) {
  kelv::testing::scratch_dir dir;
  // The host root itself carries the shell's special characters into the front end's path.
  // A shell given this path would create "<dir>/x".
  const std::string odd_root = dir / ("a \"b\" $(touch " + dir.path() + "/x)");
  kelv::testing::make_folders(odd_root);
  kelv::testing::host_root host(kelv::testing::host_root::at{odd_root});
  kelv::testing::open_tool_registration tool;
  // The script creates Contents/started, which shows that the path reached the right bundle in one
  // piece.
  const std::string front = kelv::testing::make_bundle(
      odd_root + "/Applications/kelvpilvex.app",
      {{"CFBundleIdentifier", "com.kelv.pilvex"}, {"CFBundleExecutable", "kelvpilvex"}},
      "#!/bin/sh\ntouch \"$(dirname \"$0\")/../started\"\n");
  kelv::testing::log_capture log;

  EXPECT_EQ(platform::launch_ui(), 0);
  EXPECT_TRUE(kelv::testing::wait_for(
      [&] { return std::filesystem::exists(front + "/Contents/started"); }));
  // The file would exist only if a shell had evaluated the $(touch ...) in the path.
  EXPECT_FALSE(std::filesystem::exists(dir / "x"));
  // The quotes around the path are just log text. The path's own quotes appear unescaped, so the
  // logged line is not a command to paste into a shell.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"debug|Going to launch front end.",
                                                   "debug|-- Executing: open \"" + front + "\""}));

  // Points the open tool at a file that does not exist, so the launch itself fails and gives -1.
  kelv::compat::register_tool("/usr/bin/open", dir / "no-such-tool");
  EXPECT_EQ(platform::launch_ui(), -1);
}

TEST(BringUiTest, OnlyLogs) {
  kelv::testing::log_capture log;
  platform::bring_ui_to_foreground();
  EXPECT_EQ(log.take(), "warning|bring_ui_to_foreground not implemented for this platform\n");
}
