/*
 * Checks that restarting an application ends the old instance before a new one starts, and that no
 * new one starts if the old one stays or was not running. The restart goes on in the background
 * after the call returns, so the tests follow it through its log messages: a capturing logger
 * replaces the default one, and the cleanup's last message tells a test that the work is over.
 * Process lists and wait statuses then confirm what the log says. Changing the text or level of a
 * checked message therefore breaks these tests.
 */
#include "workspace/restart.h"

#include <gtest/gtest.h>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <algorithm>
#include <chrono>
#include <mutex>

#include "concurrent/dp_queue.h"
#include "fixtures.h"
#include "support/host_root.h"

namespace platform = kelv::util::platform;
using namespace std::chrono_literals;

namespace {

// The default logger's messages, one a line, safe to read while other threads log (the shared
// capture is read without the sink's lock).
class locked_lines : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Gives back a copy, so the caller can search it after the lock is released while other threads
  // go on logging.
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return m_lines;
  }

 protected:
  // base_sink calls this with mutex_ already held. Locking it again here would deadlock, as
  // std::mutex is not recursive.
  void sink_it_(const spdlog::details::log_msg& message) override {
    std::string text(message.payload.data(), message.payload.size());
    while (!text.empty() && text.back() == '\n') text.pop_back();
    // The level goes in front, giving lines such as "debug|text", so tests can match on severity
    // as well as wording.
    m_lines.push_back(std::string(spdlog::level::to_string_view(message.level).data()) + "|" +
                      text);
  }
  void flush_() override {}

 private:
  std::vector<std::string> m_lines;
};

// The shared background queue, a short wait limit and a capturing logger for one test; all
// restored at the end.
class RestartTest : public ::testing::Test {
 protected:
  RestartTest() {
    kelv::concurrent::dpInitialize();
    auto logger = std::make_shared<spdlog::logger>("", sink);
    // The checked messages are mostly at debug level, which a new logger's default level of info
    // would drop.
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);
  }
  ~RestartTest() override {
    // The queue goes down while the capturing logger and the short limit are still in place; both
    // are put back afterwards.
    kelv::concurrent::dpShutdown(true);
    platform::set_restart_wait_limit(previous_limit);
    spdlog::set_default_logger(previous_logger);
  }

  // Waits until the cleanup job has deleted the thread object.
  bool finished() {
    // Compares the whole line, level included. False means the message did not appear before
    // wait_for gave up.
    return kelv::testing::wait_for([&] {
      const auto lines = sink->lines();
      return std::find(lines.begin(), lines.end(),
                       "debug|~RestartThread() - we are being killed (yeah)") != lines.end();
    });
  }

  std::vector<std::string> lines_with(const std::string& part) {
    std::vector<std::string> found;
    for (const auto& line : sink->lines()) {
      if (line.find(part) != std::string::npos) found.push_back(line);
    }
    return found;
  }

  kelv::testing::host_root root;
  // Initialised before the constructor body installs the capturing logger, so this still holds the
  // one to restore.
  const std::shared_ptr<spdlog::logger> previous_logger = spdlog::default_logger();
  const std::shared_ptr<locked_lines> sink = std::make_shared<locked_lines>();
  const std::chrono::milliseconds previous_limit = platform::set_restart_wait_limit(2s);
};

}  // namespace

TEST_F(RestartTest, RunningApplicationQuitsBeforeItsNewInstanceStarts) {
  const std::string bundle = kelv::testing::fixture_bundle(root / "Applications/R.app", "com.r");
  const pid_t old_pid = kelv::testing::start_fixture(bundle);
  ASSERT_GT(old_pid, 0);

  platform::restart_application(bundle);
  ASSERT_TRUE(finished());
  // Two pids are expected, the old instance's and then the new one's, so index 1 below is taken as
  // the new instance.
  ASSERT_TRUE(
      kelv::testing::wait_for([&] { return kelv::testing::fixture_pids(bundle).size() == 2; }));
  const pid_t new_pid = kelv::testing::fixture_pids(bundle)[1];
  EXPECT_NE(new_pid, old_pid);

  const auto lines = sink->lines();
  // A line that is not found gives lines.size(). Comparing with the size therefore tests for
  // presence, and a missing left-hand line fails the order checks.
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
  // With WNOHANG, waitpid gives 0 for a child that is still running, so an old instance that lives
  // on fails the test at once instead of blocking it.
  ASSERT_EQ(::waitpid(old_pid, &status, WNOHANG), old_pid);
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  kelv::testing::stop_fixtures(bundle);
}

TEST_F(RestartTest, ApplicationThatIgnoresTheRequestIsLeftAtTheLimit) {
  // Replaces the fixture's 2 s so that the limit is reached quickly. The destructor still restores
  // the value from before the fixture.
  platform::set_restart_wait_limit(300ms);
  const std::string bundle =
      kelv::testing::fixture_bundle(root / "Applications/Stubborn.app", "com.s", true);
  ASSERT_GT(kelv::testing::start_fixture(bundle), 0);

  platform::restart_application(bundle);
  ASSERT_TRUE(finished());
  // One pid means the stubborn instance was neither ended nor joined by a second one.
  EXPECT_EQ(kelv::testing::fixture_pids(bundle).size(), 1u);
  EXPECT_TRUE(lines_with("Restarting application").empty());
  // Giving up is logged as one warning, while the waiting message may come several times and is
  // only checked for presence.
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
  // The opening message "Restart application at path" does not contain "Restarting", so this
  // search finds only an actual restart.
  EXPECT_TRUE(lines_with("Restarting").empty());
}
