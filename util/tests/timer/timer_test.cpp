/*
 * Checks the single-shot and periodic timers against the real clock. A timer runs its callback on
 * a thread of its own, so callbacks report through atomics, promises or the locked Firings class,
 * and the test thread waits for those reports. Delays are mainly checked as lower bounds, which
 * hold on a loaded machine too; where the number of firings matters, a further sleep gives an
 * unwanted one time to appear. Objects that a callback uses are declared before its timer, so the
 * timer is destroyed first.
 */
#include "timer/timer.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "utils/threading.h"

namespace utils::timer {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The predicate is tried before the deadline is looked at, so it's called at least once, even with
// a limit of zero. A false result means that it still failed at the last try.
bool waitUntil(const std::function<bool()>& predicate, std::chrono::milliseconds limit = 20s) {
  const auto deadline = Clock::now() + limit;
  while (!predicate()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Aborts the test program (a failure, not a hang) when `body` takes longer than `limit`.
void finishWithin(std::chrono::milliseconds limit, const char* what,
                  const std::function<void()>& body) {
  auto done = std::async(std::launch::async, body);
  if (done.wait_for(limit) == std::future_status::timeout) {
    std::fprintf(stderr, "%s did not finish within %lld ms\n", what,
                 static_cast<long long>(limit.count()));
    // Returning or throwing here wouldn't help: the destructor of a future from std::async waits
    // for its task, so a stuck body would hang the test.
    std::abort();
  }
  done.get();
}

// Times of the callback's calls, safe to read from the test thread.
class Firings {
 public:
  void fire() {
    std::lock_guard lock(m_mutex);
    m_times.push_back(Clock::now());
  }
  std::vector<Clock::time_point> times() {
    std::lock_guard lock(m_mutex);
    // The copy is made while the lock is held, so the caller can index it while the timer goes on
    // firing.
    return m_times;
  }
  std::size_t count() { return times().size(); }

 private:
  std::mutex m_mutex;
  std::vector<Clock::time_point> m_times;
};

TEST(TimerTest, SingleShotFiresOnceAndIsIdleAfterwards) {
  Firings firings;
  const auto start = Clock::now();
  auto timer = SingleShotTimer::CreateSingleShotWithInterval(
      100ms, [&] { firings.fire(); }, "once", true);
  EXPECT_TRUE(timer->IsSingleShot());
  // The callback counts the firing before the timer becomes idle, so both are waited for.
  ASSERT_TRUE(waitUntil([&] { return firings.count() == 1 && !timer->IsRunning(); }));
  EXPECT_GE(firings.times()[0] - start, 100ms);
  EXPECT_EQ(timer->RemainingTime(), 0ms);
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(firings.count(), 1u);
}

TEST(TimerTest, StartInsideTheCallbackFiresOnceMoreAfterTheStoredInterval) {
  Firings firings;
  SingleShotTimer* self = nullptr;
  auto timer = SingleShotTimer::CreateSingleShotWithInterval(
      100ms,
      [&] {
        firings.fire();
        if (firings.count() == 1) self->Start(30ms);  // the argument is ignored here
      },
      "again", false);
  // The timer is created without being started, so that self is set before the callback can use
  // it.
  self = timer.get();
  timer->Start(0ms);
  ASSERT_TRUE(waitUntil([&] { return firings.count() == 2 && !timer->IsRunning(); }));
  // Longer than two intervals of 100 ms, so a third firing would show up here.
  std::this_thread::sleep_for(250ms);
  const auto times = firings.times();
  ASSERT_EQ(times.size(), 2u);
  EXPECT_GE(times[1] - times[0], 100ms);
}

TEST(TimerTest, IntervalSetInsideTheCallbackTimesTheNextFiringAndStays) {
  Firings firings;
  SingleShotTimer* self = nullptr;
  auto timer = SingleShotTimer::CreateSingleShotWithInterval(
      20ms,
      [&] {
        firings.fire();
        if (firings.count() > 1) return;
        self->SetInterval(300ms);
        self->Start(0ms);
      },
      "longer", false);
  self = timer.get();
  timer->Start(0ms);
  ASSERT_TRUE(waitUntil([&] { return firings.count() == 2 && !timer->IsRunning(); }));
  const auto times = firings.times();
  EXPECT_GE(times[1] - times[0], 300ms);
  // A later start keeps the interval set last.
  timer->Start(0ms);
  // More than 100 ms left can only come from the 300 ms set in the callback, not from the first 20
  // ms.
  EXPECT_GT(timer->RemainingTime(), 100ms);
}

TEST(TimerTest, StopInsideTheCallbackReturnsAndEndsTheTimer) {
  std::atomic<int> calls{0};
  std::atomic<bool> stopReturned{false};
  Periodic* self = nullptr;
  auto timer = Periodic::CreatePeriodicWithInterval(
      10ms,
      [&] {
        ++calls;
        // Stop() is called from inside the callback, so it can't wait for that callback to end;
        // stopReturned is set only if it comes back.
        self->Stop();
        stopReturned = true;
      },
      "stopper", false);
  self = timer.get();
  timer->Start(0ms);
  ASSERT_TRUE(waitUntil([&] { return stopReturned.load(); }));
  EXPECT_FALSE(timer->IsRunning());
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(calls, 1);
}

TEST(TimerTest, StartWithZeroKeepsTheIntervalAndOtherValuesReplaceIt) {
  Firings firings;
  SingleShotTimer timer(
      250ms, [&] { firings.fire(); }, "keep");
  EXPECT_FALSE(timer.IsRunning());
  timer.Stop();  // never ran: returns at once
  auto start = Clock::now();
  timer.Start(0ms);
  EXPECT_TRUE(timer.IsRunning());
  EXPECT_LE(timer.RemainingTime(), 250ms);
  ASSERT_TRUE(waitUntil([&] { return firings.count() == 1; }));
  EXPECT_GE(firings.times()[0] - start, 250ms);

  start = Clock::now();
  // A non-zero argument replaces the stored 250 ms, and the remaining time shows it at once.
  timer.Start(30ms);
  EXPECT_LE(timer.RemainingTime(), 30ms);
  ASSERT_TRUE(waitUntil([&] { return firings.count() == 2; }));
  EXPECT_GE(firings.times()[1] - start, 30ms);
}

TEST(TimerTest, PeriodicPeriodIncludesTheCallbacksOwnDuration) {
  Firings firings;
  auto timer = Periodic::CreatePeriodicWithInterval(
      50ms,
      [&] {
        firings.fire();
        std::this_thread::sleep_for(20ms);
      },
      "period", true);
  EXPECT_FALSE(timer->IsSingleShot());
  ASSERT_TRUE(waitUntil([&] { return firings.count() >= 10; }));
  timer->Stop();
  const auto times = firings.times();
  // The 50 ms wait begins only after the callback's 20 ms, hence at least 70 ms between two
  // firings.
  for (std::size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], 70ms) << i;
  EXPECT_LT((times[9] - times[0]) / 9, 200ms);  // about 70 ms; generous for loaded machines
}

TEST(TimerTest, SingleShotPropertyCannotChangeWhileRunning) {
  // An interval of an hour keeps the timer running through the test without a firing.
  Periodic timer(
      1h, [] {}, "long");
  timer.SetSingleShot(true);
  EXPECT_TRUE(timer.IsSingleShot());
  timer.Start(0ms);
  try {
    timer.SetSingleShot(false);
    ADD_FAILURE() << "changed while running";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "You cannot set the single shot property of a running timer!");
  }
  EXPECT_TRUE(timer.IsSingleShot());
  timer.Stop();
  timer.SetSingleShot(false);
  EXPECT_FALSE(timer.IsSingleShot());
}

TEST(TimerTest, RestartFromAnotherThreadWhileAFiringIsPendingFiresOnce) {
  Firings firings;
  SingleShotTimer timer(
      1h, [&] { firings.fire(); }, "restart");
  timer.Start(0ms);  // a firing is pending for an hour
  std::thread([&] { timer.Start(50ms); }).join();
  ASSERT_TRUE(waitUntil([&] { return firings.count() == 1; }));
  std::this_thread::sleep_for(200ms);  // a second firing would come 50 ms after the first
  EXPECT_EQ(firings.count(), 1u);
  EXPECT_FALSE(timer.IsRunning());
}

TEST(TimerTest, CallbackMayQueryItsTimerWhileAnotherThreadRestartsIt) {
  std::promise<void> inCallback;
  std::atomic<int> queried{0};
  std::atomic<int> calls{0};
  SingleShotTimer* self = nullptr;
  SingleShotTimer timer(
      10ms,
      [&] {
        if (++calls == 1) {
          inCallback.set_value();
          std::this_thread::sleep_for(100ms);  // the restart is waiting for this callback now
          (void)self->IsRunning();
          (void)self->RemainingTime();
          (void)self->IsSingleShot();
          self->Start(5ms);  // a run being ended by a restart: the restart's run follows
          ++queried;
        }
      },
      "query");
  self = &timer;
  timer.Start(0ms);
  // Waits until the first callback is running, so that the restart below overlaps with its 100 ms
  // sleep.
  inCallback.get_future().wait();
  finishWithin(20s, "restart while the callback queries its timer", [&] { timer.Start(0ms); });
  // The restart waited for the callback: the increment, its last action, is done when Start()
  // returns.
  EXPECT_EQ(queried, 1);
  ASSERT_TRUE(waitUntil([&] { return calls == 2; }));  // the restarted run fires
  std::this_thread::sleep_for(50ms);
  // Two and not three: the callback's own Start(5ms) gives way to the restart and adds no run.
  EXPECT_EQ(calls, 2);
}

TEST(TimerTest, OversizedNameAndThrowingCallbackNeitherStopTheTimerNorTheProcess) {
  std::ostringstream log;
  auto previous = spdlog::default_logger();
  // The sink keeps a reference to log, so the timers live in an inner block and are gone before
  // the old logger returns and log is read.
  spdlog::set_default_logger(std::make_shared<spdlog::logger>(
      "capture", std::make_shared<spdlog::sinks::ostream_sink_mt>(log)));

  std::atomic<int> longNamed{0}, throwing{0}, throwingOther{0};
  {
    Periodic named(
        5ms, [&] { ++longNamed; }, std::string(100, 'n'), true);
    Periodic thrower(
        5ms,
        [&] {
          ++throwing;
          throw std::runtime_error("callback failure");
        },
        "thrower", true);
    Periodic intThrower(
        5ms,
        [&] {
          ++throwingOther;
          // An int isn't a std::exception, so the timer's thread has to survive thrown values of
          // other types as well.
          throw 42;
        },
        "int", true);
    ASSERT_TRUE(waitUntil([&] { return longNamed >= 3 && throwing >= 3 && throwingOther >= 3; }));
  }
  spdlog::set_default_logger(previous);
  EXPECT_NE(log.str().find("callback failure"), std::string::npos) << log.str();
}

// Gives the name the Linux kernel holds for the calling thread, so it has to be called inside the
// callback.
std::string kernelName() {
  std::ifstream comm("/proc/thread-self/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

TEST(TimerTest, ThreadCarriesTheTimersFullName) {
  std::promise<std::pair<std::string, std::string>> seen;
  auto timer = Periodic::CreatePeriodicWithInterval(
      1ms,
      [&, done = false]() mutable {
        // A promise can be set only once, and the periodic timer may fire again before it's
        // stopped.
        if (done) return;
        done = true;
        seen.set_value({utils::threading::GetThreadName(), kernelName()});
      },
      "Download Job Progress Reporting", true);
  const auto [full, kernel] = seen.get_future().get();
  timer->Stop();
  EXPECT_EQ(full, "(Periodic Timer) Download Job Progress Reporting");
  // The prefix with its space has 17 characters and the given name 31. The kernel keeps the first
  // 15 of the 48, "(Periodic Timer".
  EXPECT_EQ(full.size(), 48u);
  EXPECT_EQ(kernel, full.substr(0, 15));

  std::promise<std::string> single;
  auto once = SingleShotTimer::CreateSingleShotWithInterval(
      1ms, [&] { single.set_value(utils::threading::GetThreadName()); }, "Settings flush timer",
      true);
  EXPECT_EQ(single.get_future().get(), "(Single Shot Timer) Settings flush timer");
}

}  // namespace
}  // namespace utils::timer
