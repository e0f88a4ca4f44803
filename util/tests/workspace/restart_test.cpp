#include "workspace/restart.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "concurrent/dp_queue.h"
#include "fixtures.h"
#include "support/host_root.h"
#include "support/log_capture.h"

namespace platform = kelv::util::platform;
using namespace std::chrono_literals;

namespace {

// The shared background queue and a short wait limit for one test; both restored at the end.
class RestartTest : public ::testing::Test {
 protected:
  RestartTest() { kelv::concurrent::dpInitialize(); }
  ~RestartTest() override {
    kelv::concurrent::dpShutdown(true);
    platform::set_restart_wait_limit(previous_limit);
  }

  // Waits until the cleanup job has deleted the thread object.
  bool finished() {
    return kelv::testing::wait_for([&] {
      const auto lines = log.lines();
      return std::find(lines.begin(), lines.end(),
                       "debug|~RestartThread() - we are being killed (yeah)") != lines.end();
    });
  }

  std::vector<std::string> lines_with(const std::string& part) {
    std::vector<std::string> found;
    for (const auto& line : log.lines()) {
      if (line.find(part) != std::string::npos) found.push_back(line);
    }
    return found;
  }

  kelv::testing::host_root root;
  kelv::testing::log_capture log;
  const std::chrono::milliseconds previous_limit = platform::set_restart_wait_limit(2s);
};

}  // namespace

TEST_F(RestartTest, RunningApplicationQuitsBeforeItsNewInstanceStarts) {
  const std::string bundle = kelv::testing::fixture_bundle(root / "Applications/R.app", "com.r");
  const pid_t old_pid = kelv::testing::start_fixture(bundle);
  ASSERT_GT(old_pid, 0);

  platform::restart_application(bundle);
  ASSERT_TRUE(finished());
  ASSERT_TRUE(
      kelv::testing::wait_for([&] { return kelv::testing::fixture_pids(bundle).size() == 2; }));
  const pid_t new_pid = kelv::testing::fixture_pids(bundle)[1];
  EXPECT_NE(new_pid, old_pid);

  const auto lines = log.lines();
  const auto at = [&](const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) - lines.begin();
  };
  EXPECT_EQ(lines.front(), "debug|Restart application at path: " + bundle);
  EXPECT_LT(at("debug|Restarting application " + bundle), static_cast<long>(lines.size()));
  EXPECT_LT(at("debug|-- RestartThread has finished."),
            at("debug|~RestartThread() - we are being killed (yeah)"));
  EXPECT_LT(at("debug|RestartThread (" + bundle + ") ...end."),
            at("debug|-- RestartThread waiting to finish..."));
  // The old instance had ended (SIGTERM) when the new one was asked for.
  int status = 0;
  ASSERT_EQ(::waitpid(old_pid, &status, WNOHANG), old_pid);
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  kelv::testing::stop_fixtures(bundle);
}

TEST_F(RestartTest, ApplicationThatIgnoresTheRequestIsLeftAtTheLimit) {
  platform::set_restart_wait_limit(300ms);
  const std::string bundle =
      kelv::testing::fixture_bundle(root / "Applications/Stubborn.app", "com.s", true);
  ASSERT_GT(kelv::testing::start_fixture(bundle), 0);

  platform::restart_application(bundle);
  ASSERT_TRUE(finished());
  EXPECT_EQ(kelv::testing::fixture_pids(bundle).size(), 1u);
  EXPECT_TRUE(lines_with("Restarting application").empty());
  EXPECT_EQ(lines_with("warning|").size(), 1u);
  EXPECT_FALSE(lines_with("Waiting for " + bundle + " to be terminated").empty());
  kelv::testing::stop_fixtures(bundle);
}

TEST_F(RestartTest, ApplicationNotRunningIsNotStarted) {
  const std::string bundle = kelv::testing::fixture_bundle(root / "Applications/Idle.app", "com.i");
  platform::restart_application(bundle);
  ASSERT_TRUE(finished());
  EXPECT_TRUE(kelv::testing::fixture_pids(bundle).empty());
  EXPECT_EQ(lines_with("debug|RestartThread (" + bundle + ") begin...").size(), 1u);
  EXPECT_TRUE(lines_with("Restarting").empty());
}
