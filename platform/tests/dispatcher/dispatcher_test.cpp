/*
 * Tests a job that runs at most once and a dispatcher that runs queued jobs on the main thread.
 * Many dispatcher tests share one shape: the main thread calls start(), which blocks while it
 * works through the queue, and a driver thread posts jobs, reads their results and calls stop() so
 * that start() returns. The driver therefore has to exist before start() and is joined after it.
 * The dispatcher is a process-wide singleton, so the fixture destroys it after a test to keep
 * queued jobs and run state out of the next one.
 */
#include "dispatcher/dispatcher.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "compat/corefoundation/run_loop.h"
#include "process/current_process.h"

namespace {

using kelv::platform::Dispatcher;
using kelv::platform::Job;
namespace cf = kelv::compat::cf;

std::shared_ptr<Job> job(std::function<bool()> fn) { return std::make_shared<Job>(std::move(fn)); }

// Captures what the process logs at error level.
class LogCapture {
 public:
  // Replaces the process-wide default logger with one that writes into out_. The fixed pattern
  // yields text such as "[error] message" with no time stamp, which lets the tests search for
  // exact strings.
  LogCapture() {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
    auto logger = std::make_shared<spdlog::logger>("", sink);
    logger->set_pattern("[%l] %v");
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);
  }
  // The body runs before out_ is destroyed, so the default logger no longer refers to the stream
  // when it goes away.
  ~LogCapture() { spdlog::set_default_logger(nullptr); }
  std::string text() {
    spdlog::default_logger()->flush();
    return out_.str();
  }

 private:
  std::ostringstream out_;
};

// A gate a job can block the main thread on.
class Gate {
 public:
  // The flag is set under the mutex, so a waiter cannot test it and then miss the notification. A
  // gate stays open for good.
  void open() {
    std::lock_guard lock(m_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(m_);
    // The predicate covers spurious wakeups and an open() that came first: in that case wait()
    // returns at once.
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

class DispatcherTest : public ::testing::Test {
 protected:
  // SingletonLifecycle has already destroyed the instance when this runs, so destroyInstance() has
  // to accept that there is none.
  void TearDown() override { Dispatcher::destroyInstance(); }
};

TEST(JobTest, StatesAndLatch) {
  int runs = 0;
  // Counts its runs and still returns true, so a second run would show up as runs == 2.
  auto ok = job([&] { return ++runs > 0; });
  EXPECT_TRUE(ok->isPending());
  EXPECT_EQ(ok->execute(), Job::SUCCEEDED);
  EXPECT_EQ(ok->execute(), Job::SUCCEEDED);  // no second run
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(ok->cancel());
  EXPECT_TRUE(ok->isSucceeded());
  EXPECT_TRUE(ok->waitForJob(ok));
  EXPECT_FALSE(ok->waitForJob(nullptr));

  EXPECT_EQ(job([] { return false; })->execute(), Job::FAILED);
  // An empty function ends as FAILED; calling it plainly would throw std::bad_function_call.
  EXPECT_EQ(job(nullptr)->execute(), Job::FAILED);

  auto canceled = job([&] { return ++runs > 0; });
  std::atomic<bool> woke{false};
  // The waiter may reach waitForJob() before or after cancel(). Both orders have to give false, so
  // the threads need no further coordination.
  std::thread waiter([&] {
    EXPECT_FALSE(canceled->waitForJob(canceled));
    woke = true;
  });
  EXPECT_TRUE(canceled->cancel());
  waiter.join();
  EXPECT_TRUE(woke);
  // execute() on a canceled job reports the state and leaves the function uncalled: runs keeps the
  // 1 it got from the first job.
  EXPECT_EQ(canceled->execute(), Job::CANCELED);
  EXPECT_EQ(runs, 1);
}

TEST(JobTest, ThrowingFunctionEndsFailedAndIsLogged) {
  LogCapture log;
  auto thrower = job([]() -> bool { throw std::runtime_error("disk on fire"); });
  EXPECT_EQ(thrower->execute(), Job::FAILED);
  EXPECT_FALSE(thrower->waitForJob(thrower));  // latch released
  EXPECT_NE(log.text().find("[error] Dispatcher job failed with an exception: disk on fire"),
            std::string::npos);
}

TEST_F(DispatcherTest, SingletonLifecycle) {
  EXPECT_FALSE(Dispatcher::instanceExists());
  Dispatcher::createInstance();
  Dispatcher* first = Dispatcher::getInstance();
  EXPECT_EQ(Dispatcher::getInstance(), first);
  EXPECT_TRUE(Dispatcher::instanceExists());
  Dispatcher::destroyInstance();
  EXPECT_FALSE(Dispatcher::instanceExists());
  EXPECT_NE(Dispatcher::getInstance(), nullptr);
  // A null job comes straight back as null, although the call asks to wait.
  EXPECT_EQ(Dispatcher::getInstance()->processAsync(nullptr, true), nullptr);

  // stop on a dispatcher that was never started cancels nothing.
  auto queued = job([] { return true; });
  Dispatcher::getInstance()->processAsync(queued, false);
  EXPECT_FALSE(Dispatcher::getInstance()->stop(true));
  EXPECT_TRUE(queued->isPending());
  // Destroying the dispatcher cancels what is still queued.
  Dispatcher::destroyInstance();
  EXPECT_TRUE(queued->isCanceled());
}

TEST_F(DispatcherTest, JobsFromManyThreadsRunOnTheMainThreadInOrder) {
  Dispatcher* d = Dispatcher::getInstance();
  constexpr int kThreads = 8, kJobs = 100;
  std::mutex m;
  // Order is checked per posting thread. A poster waits for one job before it posts the next, so
  // order[t] has to read 0 to 99, while jobs of different threads may interleave.
  std::vector<std::vector<int>> order(kThreads);
  std::atomic<int> succeeded{0}, offMain{0};

  std::thread driver([&] {
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
      posters.emplace_back([&, t] {
        for (int i = 0; i < kJobs; ++i) {
          auto j = d->processAsync(job([&, t, i] {
                                     if (!cf::RunLoop::is_main_thread()) ++offMain;
                                     // Jobs that wrongly ran on several threads would otherwise
                                     // race on the vectors and hide the failure that offMain is
                                     // there to count.
                                     std::lock_guard lock(m);
                                     order[t].push_back(i);
                                     return true;
                                   }),
                                   true);
          // The call waited for the job, so the state read here is final.
          if (j->isSucceeded()) ++succeeded;
        }
      });
    }
    for (auto& p : posters) p.join();
    EXPECT_TRUE(d->stop(false));
  });
  EXPECT_TRUE(d->start());
  driver.join();

  EXPECT_FALSE(d->isRunning());
  EXPECT_EQ(succeeded, kThreads * kJobs);
  EXPECT_EQ(offMain, 0);
  for (const auto& seen : order) {
    ASSERT_EQ(seen.size(), std::size_t{kJobs});
    for (int i = 0; i < kJobs; ++i) EXPECT_EQ(seen[i], i);
  }
}

TEST_F(DispatcherTest, StopWithCancelWakesEveryWaiter) {
  Dispatcher* d = Dispatcher::getInstance();
  // "holding" tells the driver that the main thread is inside the first job; "release" lets that
  // job finish.
  Gate holding, release;
  std::vector<std::shared_ptr<Job>> jobs;
  std::mutex m;
  std::vector<std::thread> waiters;

  std::thread driver([&] {
    // The first job holds the main thread while the others queue up behind it.
    d->processAsync(job([&] {
                      holding.open();
                      release.wait();
                      return true;
                    }),
                    false);
    // With the main thread held in the first job, none of the eight that follow can run before
    // stop(true) reaches them.
    holding.wait();
    for (int i = 0; i < 8; ++i) {
      auto j = job([] { return true; });
      {
        std::lock_guard lock(m);
        jobs.push_back(j);
      }
      // The call blocks until its job ends, so it needs a thread of its own. Copying j keeps the
      // job alive after the loop iteration.
      waiters.emplace_back([d, j] { d->processAsync(j, true); });
    }
    while (d->size() < 8) std::this_thread::yield();
    EXPECT_TRUE(d->stop(true));
    EXPECT_EQ(d->size(), 0u);
    // The joins come before release.open(): waiters have to wake while the main thread is still
    // blocked. If waking them needed the main thread, the test would hang here.
    for (auto& w : waiters) w.join();  // every waiter woke
    release.open();
  });
  EXPECT_TRUE(d->start());
  driver.join();
  for (const auto& j : jobs) EXPECT_TRUE(j->isCanceled());
  EXPECT_FALSE(d->stop(true));
}

TEST_F(DispatcherTest, ThrowingJobFailsAndTheRunGoesOn) {
  LogCapture log;
  Dispatcher* d = Dispatcher::getInstance();
  std::shared_ptr<Job> thrower, after;
  std::thread driver([&] {
    thrower = d->processAsync(job([]() -> bool { throw std::logic_error("bad"); }), true);
    after = d->processAsync(job([] { return true; }), true);
    d->stop(false);
  });
  EXPECT_TRUE(d->start());
  driver.join();
  EXPECT_TRUE(thrower->isFailed());
  EXPECT_TRUE(after->isSucceeded());
  EXPECT_NE(log.text().find("[error] Dispatcher job failed with an exception: bad"),
            std::string::npos);
}

TEST_F(DispatcherTest, JobQueuedByAJobRunsInALaterPass) {
  Dispatcher* d = Dispatcher::getInstance();
  std::vector<std::string> events;  // main thread only
  std::atomic<int> ran{0};
  std::thread driver([&] {
    d->processAsync(job([&] {
                      // Posted without waiting. A wait on the main thread would run the queue in
                      // place and could put "second" before "first ends".
                      d->processAsync(job([&] {
                                        events.push_back("second");
                                        ++ran;
                                        return true;
                                      }),
                                      false);
                      events.push_back("first ends");
                      ++ran;
                      return true;
                    }),
                    false);
    while (ran < 2) d->processAsync(job([] { return true; }), true);
    // Reached once both jobs have run; stopping sooner could end start() with the inner job still
    // queued.
    d->stop(false);
  });
  EXPECT_TRUE(d->start());
  driver.join();
  EXPECT_EQ(events, (std::vector<std::string>{"first ends", "second"}));
}

TEST_F(DispatcherTest, WaitingOnTheMainThreadRunsTheQueueInPlace) {
  LogCapture log;
  Dispatcher* d = Dispatcher::getInstance();
  std::vector<int> order;
  // There is no driver and no start() here, so this job sits in the queue until the second post
  // asks to wait. Being older it has to run first, which gives {1, 2}.
  d->processAsync(job([&] {
                    order.push_back(1);
                    return true;
                  }),
                  false);
  auto mine = d->processAsync(job([&] {
                                order.push_back(2);
                                return true;
                              }),
                              true);
  EXPECT_TRUE(mine->isSucceeded());
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_NE(log.text().find("[error] Dispatcher: waiting for a job on the main thread"),
            std::string::npos);
  // The runs posted earlier find the queue empty.
  cf::RunLoop::main()->run_in_mode(cf::kDefaultMode, std::chrono::seconds(0), false);
  // Still two entries: jobs run in place are not run again by the main run loop.
  EXPECT_EQ(order.size(), 2u);
}

TEST_F(DispatcherTest, OrderlyShutdownFromAWorkerEndsStart) {
  Dispatcher* d = Dispatcher::getInstance();
  // The shutdown is meant to end an active run, so the worker holds off until isRunning() reports
  // one.
  std::thread stopper([&] {
    while (!d->isRunning()) std::this_thread::yield();
    kelv::util::process::orderly_shutdown();
  });
  EXPECT_TRUE(d->start());
  stopper.join();
  EXPECT_FALSE(d->isRunning());
  // The shutdown has already ended the run, so there is nothing left to stop.
  EXPECT_FALSE(d->stop(false));
}

}  // namespace
