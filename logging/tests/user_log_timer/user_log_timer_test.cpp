/*
 * Tests a countdown timer that runs a callback on expiry, using real sleeps with margins around
 * each deadline. The callback runs outside the test's own flow while the test sleeps, so calls are
 * counted in an atomic.
 */
#include "user_log_timer/user_log_timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace kelv::logging {
namespace {

using namespace std::chrono_literals;

TEST(UserLogTimer, StartIsIgnoredWhileRunningAndStopSkipsTheCallback) {
  std::atomic<int> calls{0};
  UserLogTimer timer([&] { ++calls; }, UserLogTimer::kTimerName);
  EXPECT_EQ(timer.ElapsedSeconds(), 0u);
  timer.Start(1);
  // If this were accepted, an interval of zero would fire well within the 300 ms wait.
  timer.Start(0);  // running: no change
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(calls.load(), 0);
  timer.Stop();
  std::this_thread::sleep_for(1000ms);
  EXPECT_EQ(calls.load(), 0);
  EXPECT_FALSE(timer.HasRunOut());
  EXPECT_EQ(timer.ElapsedSeconds(), 0u);
}

TEST(UserLogTimer, RunsOutOnceAndCountsWholeSecondsMeanwhile) {
  std::atomic<int> calls{0};
  UserLogTimer timer([&] { ++calls; }, "t");
  timer.Start(2);
  std::this_thread::sleep_for(1100ms);
  // At 1.1 seconds one whole second has passed. After expiry the count returns to 0, while the
  // interval stays readable.
  EXPECT_EQ(timer.ElapsedSeconds(), 1u);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(calls.load(), 1);
  EXPECT_TRUE(timer.HasRunOut());
  EXPECT_EQ(timer.ElapsedSeconds(), 0u);
  EXPECT_EQ(timer.IntervalSeconds(), 2u);
  timer.Start(0);  // run out: starts again and fires at once
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(calls.load(), 2);
}

TEST(UserLogTimer, RestartGivesAFreshCountdown) {
  std::atomic<int> calls{0};
  UserLogTimer timer([&] { ++calls; }, "t");
  timer.Start(1);
  std::this_thread::sleep_for(700ms);
  timer.Restart(1);
  std::this_thread::sleep_for(700ms);
  // 1.4 seconds have passed since the first start, so the old countdown would have fired. The new
  // one is due at 1.7 seconds.
  EXPECT_EQ(calls.load(), 0);
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(calls.load(), 1);
}

TEST(UserLogTimer, StartInsideTheCallbackDoesNothing) {
  std::atomic<int> calls{0};
  UserLogTimer* self = nullptr;
  UserLogTimer timer(
      [&] {
        ++calls;
        self->Start(0);
      },
      "t");
  // Must be set before Start, because the callback uses this pointer.
  self = &timer;
  timer.Start(0);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(calls.load(), 1);
}

}  // namespace
}  // namespace kelv::logging
