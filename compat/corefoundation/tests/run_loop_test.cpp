/*
 * Checks the run loop's contract from outside, mostly on the process's main loop, with helper
 * threads that post, signal, stop or move the clock. The main loop outlives each test, so leftover
 * sources, timers, blocks or stops would change the results of the next one; tests therefore
 * invalidate or drain what they add. Time-outs of an hour stand for "must end for another reason",
 * and zero time-outs give a single pass.
 */
#include "compat/corefoundation/run_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace cf = kelv::compat::cf;
using namespace std::chrono_literals;

namespace {

class RunLoopTest : public ::testing::Test {
 protected:
  // The clock is process-wide. Left installed, a manual clock would stand still in later tests,
  // and a timer meant to fire in real time would never come due.
  void TearDown() override { cf::set_run_loop_clock(nullptr); }
};

TEST_F(RunLoopTest, BlocksFromOtherThreadsRunOnTheLoopThreadInOrder) {
  auto loop = cf::RunLoop::main();
  ASSERT_TRUE(loop->is_current());
  // Never signalled; it only keeps the default mode from being empty, so run() can't finish before
  // the posters have queued their first block.
  auto keep_alive = cf::RunLoopSource::create(nullptr);
  loop->add_source(keep_alive, cf::kDefaultMode);

  std::mutex m;
  std::vector<std::pair<int, int>> seen;  // (poster, index)
  std::atomic<int> wrong_thread{0};
  constexpr int kThreads = 4, kEach = 200;
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      EXPECT_FALSE(cf::RunLoop::is_main_thread());
      EXPECT_NE(cf::RunLoop::current(), cf::RunLoop::main());
      for (int i = 0; i < kEach; ++i) {
        loop->post([&, t, i] {
          if (!cf::RunLoop::is_main_thread()) ++wrong_thread;
          std::lock_guard lock(m);
          seen.emplace_back(t, i);
          // The last of the 4 * 200 = 800 blocks ends the run, so no block that refers to these
          // locals is still queued when the test returns.
          if (seen.size() == kThreads * kEach) cf::RunLoop::main()->stop();
        });
      }
    });
  }
  loop->run();
  for (auto& p : posters) p.join();

  EXPECT_EQ(wrong_thread, 0);
  ASSERT_EQ(seen.size(), std::size_t{kThreads * kEach});
  std::vector<int> next(kThreads, 0);
  // Posters may interleave freely, so order is checked per poster: next[t] is the index due from
  // t, and after (2, 0) the next entry of poster 2 must be (2, 1).
  for (auto [t, i] : seen) EXPECT_EQ(i, next[t]++) << "poster " << t;
  keep_alive->invalidate();
}

TEST_F(RunLoopTest, EndsAtOnceWhenStoppedBeforeRunningOrWithNothingToDo) {
  auto loop = cf::RunLoop::main();
  // Expects an empty default mode, which ends the run at once instead of waiting out the hour.
  EXPECT_EQ(loop->run_in_mode(cf::kDefaultMode, 1h, false), cf::RunResult::finished);

  auto source = cf::RunLoopSource::create(nullptr);
  loop->add_source(source, cf::kCommonModes);
  loop->stop();  // nobody runs yet: the stop waits for the next run
  EXPECT_EQ(loop->run_in_mode(cf::kDefaultMode, 1h, false), cf::RunResult::stopped);
  // The previous run used up the stop and the source still occupies the mode, so only the time-out
  // is left to end this one.
  EXPECT_EQ(loop->run_in_mode(cf::kDefaultMode, 0s, false), cf::RunResult::timed_out);

  // A source invalidated from another thread empties the mode and ends a waiting run.
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    source->invalidate();
  });
  EXPECT_EQ(loop->run_in_mode(cf::kDefaultMode, 1h, false), cf::RunResult::finished);
  t.join();
}

TEST_F(RunLoopTest, RunsOnlyOnItsOwnThread) {
  std::shared_ptr<cf::RunLoop> worker_loop;
  // The pointer keeps the loop alive after its thread has ended, which gives a loop that no thread
  // can run.
  std::thread t([&] { worker_loop = cf::RunLoop::current(); });
  t.join();
  ASSERT_TRUE(worker_loop);
  EXPECT_FALSE(worker_loop->is_current());
  worker_loop->post([] { ADD_FAILURE() << "ran on a foreign thread"; });
  // Finished is returned although a block is queued, because the caller is on the wrong thread.
  EXPECT_EQ(worker_loop->run_in_mode(cf::kDefaultMode, 0s, false), cf::RunResult::finished);
  EXPECT_EQ(worker_loop->run_modal("modal"), -1);

  // A worker's own loop runs there and is stopped from here.
  std::promise<cf::RunResult> result;
  std::promise<std::shared_ptr<cf::RunLoop>> loop_of_worker;
  std::thread runner([&] {
    auto loop = cf::RunLoop::current();
    // Without a source the run could end as finished before the stop arrives.
    loop->add_source(cf::RunLoopSource::create(nullptr), cf::kDefaultMode);
    loop_of_worker.set_value(loop);
    result.set_value(loop->run_in_mode(cf::kDefaultMode, 1h, false));
  });
  // The stop may come before or after the worker starts its run; an early one is kept, so both
  // orders give stopped.
  loop_of_worker.get_future().get()->stop();
  EXPECT_EQ(result.get_future().get(), cf::RunResult::stopped);
  runner.join();
}

TEST_F(RunLoopTest, TimersFireWhenTheManualClockIsAdvancedAndNotBefore) {
  auto clock = std::make_shared<cf::ManualClock>();
  // Must precede the timers, whose fire dates are computed from the installed clock: here 10 s and
  // 1 s after its zero start.
  cf::set_run_loop_clock(clock);
  auto loop = cf::RunLoop::main();

  int once = 0, repeated = 0;
  auto one_shot = cf::RunLoopTimer::create(10s, 0s, [&](cf::RunLoopTimer&) { ++once; });
  auto periodic = cf::RunLoopTimer::create(1s, 1s, [&](cf::RunLoopTimer&) { ++repeated; });
  loop->add_timer(one_shot, cf::kDefaultMode);
  loop->add_timer(periodic, cf::kCommonModes);

  // A run-out time is measured on the same clock: zero means one pass.
  EXPECT_EQ(loop->run_in_mode(cf::kDefaultMode, 0s, false), cf::RunResult::timed_out);
  EXPECT_EQ(once + repeated, 0);

  clock->advance(9999ms);
  loop->run_in_mode(cf::kDefaultMode, 0s, false);
  EXPECT_EQ(once, 0);
  EXPECT_EQ(repeated, 1);  // fell behind nine times, fires once
  EXPECT_EQ(periodic->next_fire_date(), cf::RunLoopClock::time_point{} + 10s);

  // Brings the clock to exactly 10 s, where both timers are due: a fire date equal to now already
  // counts.
  clock->advance(1ms);
  loop->run_in_mode(cf::kDefaultMode, 0s, false);
  EXPECT_EQ(once, 1);
  EXPECT_EQ(repeated, 2);
  EXPECT_FALSE(one_shot->is_valid());

  // A waiting run wakes when another thread moves the clock, and not before.
  std::atomic<bool> advanced{false};
  // Created at 10 s on the manual clock, so it is due at 15 s.
  auto stopper = cf::RunLoopTimer::create(5s, 0s, [&](cf::RunLoopTimer&) {
    EXPECT_TRUE(advanced);
    cf::RunLoop::main()->stop();
  });
  periodic->invalidate();
  loop->add_timer(stopper, cf::kDefaultMode);
  std::thread mover([&] {
    std::this_thread::sleep_for(50ms);
    // Set before the clock moves, since the callback may run as soon as advance wakes the loop.
    advanced = true;
    clock->advance(5s);
  });
  EXPECT_EQ(loop->run_in_mode(cf::kDefaultMode, 1h, false), cf::RunResult::stopped);
  mover.join();
}

TEST_F(RunLoopTest, RealTimeTimerWakesASleepingRun) {
  auto loop = cf::RunLoop::main();
  bool fired = false;
  loop->add_timer(cf::RunLoopTimer::create(20ms, 0s, [&](cf::RunLoopTimer&) { fired = true; }),
                  cf::kDefaultMode);
  const auto start = std::chrono::steady_clock::now();
  // Once the one-shot timer has fired the mode is empty, hence finished and not timed_out.
  EXPECT_EQ(loop->run_in_mode(cf::kDefaultMode, 10s, false), cf::RunResult::finished);
  EXPECT_TRUE(fired);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(RunLoopTest, NestedModalRunReturnsItsCodeAndTheOuterRunGoesOn) {
  auto loop = cf::RunLoop::main();
  // Lets work scheduled for the common modes, such as the third block below, run inside the modal
  // run; without it nothing would call stop_modal.
  loop->add_common_mode("ModalPanel");
  auto keep_alive = cf::RunLoopSource::create(nullptr);
  loop->add_source(keep_alive, cf::kCommonModes);

  std::vector<std::string> events;
  loop->perform([&] {
    events.push_back("modal begins in " + loop->current_mode());
    const int code = loop->run_modal("ModalPanel");
    events.push_back("modal returned " + std::to_string(code));
  });
  // Scheduled for the default mode only: waits until the modal run is over.
  loop->perform([&] { events.push_back("default-only block"); }, cf::kDefaultMode);
  loop->perform([&] {
    events.push_back("common block in " + loop->current_mode());
    loop->stop();  // kept for the outer run: a modal run does not take a stop
    EXPECT_TRUE(loop->stop_modal(7));
  });
  // The first block is still on the stack while the modal run performs the third. After code 7
  // comes back, the default-only block gets its turn before the kept stop ends this run.
  EXPECT_EQ(loop->run_in_mode(cf::kDefaultMode, 1h, false), cf::RunResult::stopped);
  EXPECT_FALSE(loop->stop_modal(1));
  EXPECT_EQ(loop->current_mode(), "");

  const std::vector<std::string> expected{"modal begins in kCFRunLoopDefaultMode",
                                          "common block in ModalPanel", "modal returned 7",
                                          "default-only block"};
  EXPECT_EQ(events, expected);
  keep_alive->invalidate();
}

TEST_F(RunLoopTest, PrivateModeRunsOnlyItsOwnWorkAndReturnsAfterASource) {
  auto loop = cf::RunLoop::main();
  constexpr std::string_view kPrivate = "PACRunLoopMode";
  bool default_ran = false, performed = false;
  // The private mode was never added to the common modes, so this block has to wait, as does the
  // timer below, which is due immediately.
  loop->perform([&] { default_ran = true; }, cf::kCommonModes);
  loop->add_timer(cf::RunLoopTimer::create(0s, 0s, [&](cf::RunLoopTimer&) { default_ran = true; }),
                  cf::kDefaultMode);

  auto source = cf::RunLoopSource::create([&] { performed = true; });
  loop->add_source(source, kPrivate);
  EXPECT_TRUE(loop->contains_source(source, kPrivate));
  std::thread signaller([&] {
    std::this_thread::sleep_for(20ms);
    source->signal();
  });
  EXPECT_EQ(loop->run_in_mode(kPrivate, 1000s, true), cf::RunResult::handled_source);
  signaller.join();
  EXPECT_TRUE(performed);
  EXPECT_FALSE(source->is_signalled());
  EXPECT_FALSE(default_ran);

  loop->remove_source(source, kPrivate);
  EXPECT_FALSE(loop->contains_source(source, kPrivate));
  // The work still waiting for other modes doesn't count, so the private mode is empty.
  EXPECT_EQ(loop->run_in_mode(kPrivate, 1s, true), cf::RunResult::finished);
  // Shows that the withheld work was kept, and clears it from the main loop.
  loop->run_in_mode(cf::kDefaultMode, 0s, false);
  EXPECT_TRUE(default_ran);
}

TEST_F(RunLoopTest, ThrowingCallbackLeavesTheLoopUsable) {
  auto loop = cf::RunLoop::main();
  loop->perform([] { throw std::runtime_error("boom"); });
  bool later = false;
  loop->perform([&] { later = true; });
  // The exception leaves through this call before the second block has run; that block stays
  // queued for the next run.
  EXPECT_THROW(loop->run_in_mode(cf::kDefaultMode, 0s, false), std::runtime_error);
  EXPECT_EQ(loop->current_mode(), "");
  EXPECT_EQ(loop->run_in_mode(cf::kDefaultMode, 0s, false), cf::RunResult::finished);
  EXPECT_TRUE(later);
}

}  // namespace
