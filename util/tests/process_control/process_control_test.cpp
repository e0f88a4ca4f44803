/*
 * Checks how instances sharing a control name ask each other to shut down or come forward. A
 * request travels as a distributed notification whose name and object are both the prefixed
 * control name, with the command as JSON; callbacks run only while the main loop turns, so the
 * tests pump it with run_loop_until. Listening has to come before posting. Other instances are
 * played by a helper program, whose printed lines tell the test when it is ready and what it
 * received.
 */
#include "process_control/process_control.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "compat/foundation/distributed_notifications.h"
#include "support/host_root.h"
#include "support/log_capture.h"
#include "support/nobody.h"
#include "support/notifications.h"
#include "support/require.h"

namespace fs = std::filesystem;
namespace foundation = kelv::compat::foundation;
using kelv::compat::testing::Child;
using kelv::compat::testing::run_loop_until;
using kelv::util::process_control;
using namespace std::chrono_literals;

namespace {

// Counts the requests that arrive. The callbacks keep this object's address, so it must stay in
// place for as long as the loop can deliver to them.
struct Calls {
  int shutdown = 0;
  int activate = 0;
  void listen(process_control& control) {
    control.listen_for_requests([this] { ++shutdown; }, [this] { ++activate; });
  }
};

// Runs the main loop a little, for requests that must not arrive.
void settle() {
  // The condition is never true, so this always waits out the full 150 ms.
  run_loop_until([] { return false; }, 150ms);
}

TEST(ProcessControl, RequestReachesWatchersAndTheSameNameOnlyWithItsCommand) {
  kelv::testing::host_root root;
  Child watcher({KELV_NOTIFY_WATCH, "com.kelv.pilvex.t"});
  ASSERT_TRUE(watcher.wait_for_socket());
  process_control t("t");
  process_control u("u");
  Calls t_calls, u_calls;
  t_calls.listen(t);
  u_calls.listen(u);

  t.shutdown_other_instances();
  const std::string line = watcher.read_line();
  const std::string file = root / "line.json";
  std::ofstream(file) << line;
  // A second, independent parser has to accept the raw line before its fields are compared.
  EXPECT_EQ(std::system(("python3 -m json.tool '" + file + "' >/dev/null").c_str()), 0) << line;
  const auto json = nlohmann::json::parse(line);
  EXPECT_EQ(json["name"], "com.kelv.pilvex.t");
  EXPECT_EQ(json["object"], "com.kelv.pilvex.t");
  // Comparing the whole object also rules out extra keys beside the command.
  EXPECT_EQ(json["user_info"], nlohmann::json({{"cmd", "shutdown"}}));
  EXPECT_EQ(json["pid"], ::getpid());

  // The sender listens under the same name and so receives its own request, which is what the test
  // counts.
  ASSERT_TRUE(run_loop_until([&] { return t_calls.shutdown == 1; }));
  t.activate_other_instance();
  ASSERT_TRUE(run_loop_until([&] { return t_calls.activate == 1; }));
  settle();
  EXPECT_EQ(t_calls.shutdown, 1);
  EXPECT_EQ(u_calls.shutdown + u_calls.activate, 0);
}

TEST(ProcessControl, OnlyKnownCommandsCallAndEveryRequestIsLogged) {
  kelv::testing::host_root root;
  kelv::testing::log_capture log;
  process_control control("cmds");
  Calls calls;
  calls.listen(control);
  // Listening again replaces the callbacks and still calls back once per request.
  calls.listen(control);
  auto& center = foundation::DistributedNotificationCenter::default_center();
  const std::string name = "com.kelv.pilvex.cmds";
  // Only the last of these five has a known command as text under "cmd". The others cover an
  // unknown command, a wrong key, no data at all and a number in place of text.
  for (const char* info : {R"({"cmd":"quit"})", R"({"other":"shutdown"})", "", R"({"cmd":1})",
                           R"({"cmd":"activate"})"}) {
    center.post(name, name, info);
  }
  // The name is right but the object is not, so this sixth post must neither call back nor be
  // logged; that is why 5 entries are expected below.
  center.post(name, "another object", R"({"cmd":"shutdown"})");
  ASSERT_TRUE(run_loop_until([&] { return calls.activate == 1; }));
  settle();
  EXPECT_EQ(calls.activate, 1);
  EXPECT_EQ(calls.shutdown, 0);
  std::string text = log.take();
  int entries = 0;
  for (auto at = text.find("info|Entering control function...\n"); at != std::string::npos;
       at = text.find("info|Entering control function...\n", at + 1)) {
    ++entries;
  }
  EXPECT_EQ(entries, 5) << text;

  // Empty callbacks: received and logged, nothing called.
  control.listen_for_requests({}, {});
  // Calling an empty std::function throws, so the request has to pass without a call. The count
  // staying at 1 also shows that the earlier callbacks are gone.
  control.activate_other_instance();
  ASSERT_TRUE(run_loop_until([&] { return !log.take().empty(); }));
  EXPECT_EQ(calls.activate, 1);
}

TEST(ProcessControl, LockdownIsNeverSet) {
  auto control = process_control::create_process_controller("lock");
  EXPECT_TRUE(control->initialize());
  control->global_lockdown();
  EXPECT_FALSE(control->is_under_lockdown());
  control->global_lockdown_end();
  EXPECT_FALSE(control->is_under_lockdown());
}

TEST(ProcessControl, ShutdownFromAnotherInstanceRunsItsCallbackOnItsMainLoop) {
  kelv::testing::host_root root;
  Child listener({KELV_PROCESS_CONTROL_HELPER, "listen", "t"});
  ASSERT_EQ(listener.read_line(), "ready");
  ASSERT_TRUE(listener.wait_for_socket());
  process_control control("t");
  // Activation goes first because the shutdown callback stops the helper's loop and ends it.
  control.activate_other_instance();
  EXPECT_EQ(listener.read_line(), "activate main");
  const auto start = std::chrono::steady_clock::now();
  control.shutdown_other_instances();
  EXPECT_EQ(listener.read_line(), "shutdown main");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  const int status = listener.wait();
  // Exit code 0 means the helper's loop returned normally after the request, not that it was
  // killed.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(ProcessControl, AnotherUserMayActivateButNotShutDownARootInstance) {
  KELV_REQUIRE(kelv::testing::needs::root());
  kelv::testing::host_root root;
  kelv::testing::log_capture log;
  process_control control("t");
  Calls calls;
  calls.listen(control);
  const std::string as_nobody = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
  const std::string helper = std::string(KELV_PROCESS_CONTROL_HELPER) + " post t ";
  // Success here only says that the request was posted; the refusal happens in this process, when
  // the loop delivers it.
  ASSERT_EQ(std::system((as_nobody + helper + "shutdown").c_str()), 0);
  ASSERT_EQ(std::system((as_nobody + helper + "activate").c_str()), 0);
  // The shutdown was posted first, so waiting for the later activation, and then a little longer,
  // gives it its chance to arrive before the count is checked.
  ASSERT_TRUE(run_loop_until([&] { return calls.activate == 1; }));
  settle();
  EXPECT_EQ(calls.shutdown, 0);
  const std::string text = log.take();
  const auto entered = text.find("info|Entering control function...\n");
  const auto refused = text.find("warning|Refused a shutdown request from user 65534");
  ASSERT_NE(refused, std::string::npos) << text;
  // npos is the largest possible position, so a missing entry line fails this comparison too.
  EXPECT_LT(entered, refused);

  // Root's own request is obeyed.
  ASSERT_EQ(std::system((helper + "shutdown").c_str()), 0);
  ASSERT_TRUE(run_loop_until([&] { return calls.shutdown == 1; }));
}

TEST(ProcessControl, AnotherCopyAtTheSamePathIsNotTheFirstInstance) {
  kelv::testing::host_root root;
  const std::string go = root / "go";
  std::vector<std::string> copies;
  for (const char* bundle : {"T.app", "U.app"}) {
    const std::string folder = root / (std::string(bundle) + "/Contents/MacOS");
    fs::create_directories(folder);
    fs::copy_file(KELV_PROCESS_CONTROL_HELPER, folder + "/t");
    copies.push_back(folder + "/t");
  }
  Child first({copies[0], "first-instance", go});
  Child second({copies[0], "first-instance", go});
  Child other({copies[1], "first-instance", go});
  // Creating this file releases the helpers, which were all started before it. Each keeps running
  // after its answer, so a twin that answers later still finds the other one alive.
  std::ofstream(go) << "";
  EXPECT_EQ(first.read_line(), "false");
  EXPECT_EQ(second.read_line(), "false");
  // This copy has the same file name "t" but lies in another bundle, so the path decides and not
  // the name.
  EXPECT_EQ(other.read_line(), "true");
  // This test program is no application and has no twin.
  EXPECT_TRUE(process_control("t").is_first_instance());
}

}  // namespace
