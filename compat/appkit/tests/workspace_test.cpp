/*
 * Exercises launching, finding, ending and opening applications against real processes inside a
 * scratch host root. Bundles built from `sleep` stay alive long enough to be found by identifier
 * and signalled, while bundles built around a shell script write down the arguments they were
 * started with. Requests such as hide and activate are checked through a recorded list and
 * configurable answers, and the open tool through its effects and its log. Launched processes are
 * children of the test, which has to reap them itself.
 */
#include "compat/appkit/workspace.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "compat/core/host.h"
#include "compat/coreservices/launch_services.h"
#include "support/bundles.h"
#include "support/files.h"
#include "support/host_root.h"
#include "support/wait.h"

namespace appkit = kelv::compat::appkit;
namespace ls = kelv::compat::coreservices;
using kelv::testing::make_bundle;
using kelv::testing::read_file;

namespace {

// A bundle whose executable is a copy of `sleep`, so that it is listed as a running application.
std::string sleeper_bundle(const std::string& bundle, const std::string& identifier) {
  make_bundle(bundle, {{"CFBundleIdentifier", identifier}, {"CFBundleExecutable", "sleeper"}});
  kelv::testing::make_folders(bundle + "/Contents/MacOS");
  // The copy gives the process an executable path inside the bundle, which running /bin/sleep
  // directly would not.
  std::filesystem::copy_file("/bin/sleep", bundle + "/Contents/MacOS/sleeper");
  return bundle;
}

// A bundle whose executable writes its arguments, one a line, to "<bundle>/args".
std::string recorder_bundle(const std::string& bundle, const std::string& identifier) {
  // The script writes to a temporary name and then renames it. A rename within one folder is
  // atomic, so a test that sees "args" appear can read it at once and find it complete.
  return make_bundle(bundle, {{"CFBundleIdentifier", identifier}, {"CFBundleExecutable", "rec"}},
                     "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + bundle + "/args.tmp\"\nmv \"" +
                         bundle + "/args.tmp\" \"" + bundle + "/args\"\n");
}

// Points the path of the open tool at the one built for the tests, and maps it back to itself at
// the end of the scope.
struct tool_registration {
  tool_registration() { kelv::compat::register_tool("/usr/bin/open", KELV_OPEN_TOOL); }
  ~tool_registration() { kelv::compat::register_tool("/usr/bin/open", "/usr/bin/open"); }
};

}  // namespace

TEST(Workspace, LaunchedApplicationIsFoundByIdentifierAndTerminated) {
  kelv::testing::host_root root;
  const std::string bundle = sleeper_bundle(root / "Applications/S.app", "com.kelvt.s");
  const pid_t pid = appkit::launch_application(bundle, {"30"});
  ASSERT_GT(pid, 0);
  EXPECT_EQ(::getsid(pid), pid);  // a session of its own

  std::vector<appkit::RunningApplication> found;
  // The list is polled, because the new process may not show up in it right after the launch
  // returns.
  ASSERT_TRUE(kelv::testing::wait_for([&] {
    found = appkit::running_applications_with_bundle_identifier("com.kelvt.s");
    return found.size() == 1;
  }));
  EXPECT_EQ(found[0].pid, pid);
  EXPECT_FALSE(appkit::is_terminated(found[0]));

  // Another process under the same id is not this application.
  appkit::RunningApplication reused = found[0];
  // A process id can be reused by the system, so an application is identified by its id together
  // with its start time.
  reused.start_time += 1;
  EXPECT_TRUE(appkit::is_terminated(reused));

  ASSERT_TRUE(appkit::terminate(found[0]));
  // Ended but not reaped (a zombie) already counts as terminated.
  ASSERT_TRUE(kelv::testing::wait_for([&] { return appkit::is_terminated(found[0]); }));
  int status = 0;
  // Works because launch_application leaves the child unreaped; the status then shows which signal
  // ended it.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  // Once the process is reaped, a quit request has nothing to reach and reports false.
  EXPECT_FALSE(appkit::terminate(found[0]));
}

// A process that ignores SIGTERM refuses to quit when asked; it can still be ended by force.
TEST(Workspace, ApplicationIgnoringTheQuitRequestRefusesItAndIsEndedByForce) {
  kelv::testing::host_root root;
  const std::string bundle = sleeper_bundle(root / "Applications/T.app", "com.kelvt.t");
  // An ignored signal stays ignored across the launch's exec.
  struct sigaction ignore {};
  // The old disposition is kept so that the test program ignores SIGTERM just for the duration of
  // the launch.
  struct sigaction previous {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGTERM, &ignore, &previous), 0);
  const pid_t pid = appkit::launch_application(bundle, {"30"});
  ::sigaction(SIGTERM, &previous, nullptr);
  ASSERT_GT(pid, 0);
  std::vector<appkit::RunningApplication> found;
  ASSERT_TRUE(kelv::testing::wait_for([&] {
    found = appkit::running_applications_with_bundle_identifier("com.kelvt.t");
    return found.size() == 1;
  }));
  // False here means that the process is still running after the request, as the next line
  // confirms.
  EXPECT_FALSE(appkit::terminate(found[0]));
  EXPECT_FALSE(appkit::is_terminated(found[0]));
  // SIGKILL cannot be ignored or caught, so this succeeds where the quit request did not.
  ASSERT_TRUE(appkit::force_terminate(found[0]));
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

TEST(Workspace, LaunchFailsWithoutAnExecutable) {
  kelv::testing::host_root root;
  const std::string bundle =
      make_bundle(root / "A.app", {{"CFBundleIdentifier", "a"}, {"CFBundleExecutable", "none"}});
  // The bundle names an executable that was not created.
  EXPECT_EQ(appkit::launch_application(bundle, {}), -1);
  // A name that climbs out of the bundle's executable folder gives the same -1, as does a bundle
  // that does not exist.
  make_bundle(root / "B.app", {{"CFBundleExecutable", "../../x"}});
  EXPECT_EQ(appkit::launch_application(root / "B.app", {}), -1);
  EXPECT_EQ(appkit::launch_application(root / "Nowhere.app", {}), -1);
}

TEST(Workspace, RequestsAreRecordedAndAnsweredFromSettings) {
  kelv::testing::host_root root;
  const std::string bundle = sleeper_bundle(root / "Applications/H.app", "com.kelvt.h");
  const pid_t pid = appkit::launch_application(bundle, {"30"});
  std::vector<appkit::RunningApplication> apps;
  ASSERT_TRUE(kelv::testing::wait_for([&] {
    apps = appkit::running_applications_with_bundle_identifier("com.kelvt.h");
    return !apps.empty();
  }));
  // The recorded requests are shared by the whole program, so entries from earlier calls are
  // dropped before comparing the full list.
  appkit::clear_requests();
  const appkit::Answers defaults = appkit::answers();
  EXPECT_TRUE(appkit::hide(apps[0]));
  EXPECT_TRUE(appkit::activate(apps[0], 3));
  int count = -1;
  EXPECT_EQ(appkit::copy_windows(apps[0], &count), appkit::kAXErrorCannotComplete);
  // On an error the count is left untouched, so it keeps the value set before the call.
  EXPECT_EQ(count, -1);

  // Changing a copy of the defaults turns down unhide alone, and the defaults are put back right
  // after the call.
  appkit::Answers refusing = defaults;
  refusing.unhide = false;
  appkit::set_answers(refusing);
  EXPECT_FALSE(appkit::unhide(apps[0]));
  appkit::set_answers(defaults);

  const std::string p = std::to_string(pid);
  // The refused unhide is recorded like the others, and activate adds its options value after the
  // process id.
  EXPECT_EQ(appkit::requests(), (std::vector<std::string>{"hide " + p, "activate " + p + " 3",
                                                          "windows " + p, "unhide " + p}));
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // With the process ended and reaped, the request fails although the default answer is to accept
  // it.
  EXPECT_FALSE(appkit::hide(apps[0]));
  appkit::clear_requests();
}

TEST(Workspace, OpenToolLaunchesBundlesAndHandlersAndRecordsTheRest) {
  kelv::testing::host_root root;
  tool_registration tool;
  const std::string bundle = recorder_bundle(root / "opt/Rec.app", "com.kelvt.rec");

  // A bundle: the words after "--args" are passed on.
  EXPECT_EQ(appkit::open_with_tool({bundle, "--args", "one", "two words"}), 0);
  ASSERT_TRUE(kelv::testing::wait_for([&] { return std::filesystem::exists(bundle + "/args"); }));
  // One line per argument shows that "two words" arrived as a single argument and that "--args"
  // itself was not passed on.
  EXPECT_EQ(read_file(bundle + "/args"), "one\ntwo words\n");
  // Removed so that the next wait sees the file of the second launch, not this one.
  std::filesystem::remove(bundle + "/args");

  // A URL goes to its scheme's handler, found through Launch Services.
  ASSERT_EQ(ls::register_bundle(bundle, false), ls::kNoErr);
  ASSERT_EQ(ls::set_default_handler_for_scheme("kelvt", "com.kelvt.rec"), ls::kNoErr);
  EXPECT_TRUE(appkit::open_url("kelvt://x"));
  ASSERT_TRUE(kelv::testing::wait_for([&] { return std::filesystem::exists(bundle + "/args"); }));
  EXPECT_EQ(read_file(bundle + "/args"), "kelvt://x\n");

  // Anything else is only recorded.
  EXPECT_TRUE(appkit::open_url("other://y"));
  EXPECT_EQ(appkit::open_with_tool({"/no/such/file"}), 0);
  const std::string log = read_file(root / "var/log/kelv-open.log");
  EXPECT_NE(log.find("\"arguments\":[\"other://y\"]"), std::string::npos) << log;
  EXPECT_NE(log.find("\"arguments\":[\"/no/such/file\"]"), std::string::npos) << log;

  // A handler whose bundle is gone, or a bundle that cannot start, fails with 1.
  ASSERT_EQ(ls::set_default_handler_for_scheme("gone", "com.kelvt.gone"), ls::kNoErr);
  EXPECT_FALSE(appkit::open_url("gone://z"));
  make_bundle(root / "opt/Broken.app", {{"CFBundleExecutable", "missing"}});
  const int status = appkit::open_with_tool({root / "opt/Broken.app"});
  // The result is a wait status, not an exit code, so it needs the wait macros: an exit code of 1
  // is not stored as plain 1.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
}
