/*
 * Checks the job queue with its delayed jobs, the background queue shared by the process, and the
 * timer. A delayed job waits apart until its time and then moves into the queue for the workers.
 * Until that move it can be withdrawn by its tag, and it takes up one of the limited slots from
 * the moment it is posted. Each job receives a flag that tells whether it was cancelled, which
 * happens when the queue goes away first. Gates hold workers at a known point, and calls that
 * could deadlock run under finishWithin.
 */
#include "concurrent/dp_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "compat/core/thread_name.h"
#include "concurrent/impl/dp_queue_impl.h"
#include "concurrent/timer.h"
#include "support.h"

namespace kelv::concurrent {
namespace {

using namespace std::chrono_literals;
using testing::CaptureSink;
using testing::finishWithin;
using testing::Gate;
using testing::waitUntil;

using Clock = std::chrono::steady_clock;

TEST(DpQueueTest, DelayedJobsRunInOrderOfDueTime) {
  DpQueue queue("order", 1);  // one worker: jobs due together still run in the order they moved
  std::mutex mutex;
  std::vector<std::string> order;
  // The text is captured by value, because the argument of note is gone by the time the job runs.
  auto note = [&](const std::string& what) {
    return [&, what](bool cancelled) {
      EXPECT_FALSE(cancelled);
      std::lock_guard lock(mutex);
      order.push_back(what);
    };
  };
  // Posted in the opposite order to their due times, so running them in posting order would fail
  // the test.
  EXPECT_EQ(queue.asyncAfter(300ms, note("later"), "a"), "a");
  EXPECT_EQ(queue.asyncAfter(100ms, note("sooner"), "b"), "b");
  EXPECT_EQ(queue.getNumberOfDelayedJobs(), 2u);
  // This also waits for delayed jobs that are not due yet, so the test needs no sleep of its own.
  queue.waitForIdle();
  EXPECT_EQ(order, (std::vector<std::string>{"sooner", "later"}));
  EXPECT_EQ(queue.getNumberOfDelayedJobs(), 0u);
}

TEST(DpQueueTest, WithdrawsDelayedJobsByTag) {
  DpQueue queue("withdraw", 1);
  std::atomic<int> ran{0};
  const std::string tag = queue.asyncAfter(
      1h, [&](bool) { ++ran; }, "");
  // An empty tag is replaced by one made from the job's id. If the counter stands at 8 after the
  // call, the job took 7 and its tag is "?7?". The sum holds only while nothing else takes an id
  // in between.
  const std::uint64_t nextId = s_jobId.load();
  EXPECT_EQ(tag, "?" + std::to_string(nextId - 1) + "?");
  EXPECT_TRUE(queue.removeDelayedJob(tag));

  queue.asyncAfter(
      1h, [&](bool) { ++ran; }, "pair");
  queue.asyncAfter(
      2h, [&](bool) { ++ran; }, "pair");
  queue.asyncAfter(
      3h, [&](bool) { ++ran; }, "other");
  // One call withdraws both jobs with this tag, so the second call finds nothing and returns
  // false. The job tagged "other" is left alone.
  EXPECT_TRUE(queue.removeDelayedJob("pair"));
  EXPECT_FALSE(queue.removeDelayedJob("pair"));
  EXPECT_EQ(queue.getNumberOfDelayedJobs(), 1u);
  EXPECT_TRUE(queue.removeDelayedJob("other"));

  // Once due, a job has moved into the queue and can no longer be withdrawn.
  Gate release;
  queue.async([&](bool) { release.wait(); });  // keeps the single worker busy
  queue.asyncAfter(
      0ms, [&](bool) { ++ran; }, "due");
  ASSERT_TRUE(waitUntil([&] { return queue.getNumberOfDelayedJobs() == 0; }));
  EXPECT_FALSE(queue.removeDelayedJob("due"));
  release.open();
  queue.waitForIdle();
  // Only the job that came due has run; the four withdrawn ones would have raised the same
  // counter.
  EXPECT_EQ(ran, 1);
}

TEST(DpQueueTest, DelayedJobsHoldSlotsUntilWithdrawn) {
  auto queue = DpQueueImpl::create("slots", 1);
  queue->setLimit(JobQueue::MaxEnqueuedJobs, 5);
  // The second round can succeed only if every withdrawal in the first gave its slot back.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 5; ++i)
      queue->asyncAfter(
          1h, [](bool) {}, "slot" + std::to_string(i));
    try {
      queue->asyncAfter(
          1h, [](bool) {}, "sixth");
      ADD_FAILURE() << "a sixth slot was granted";
    } catch (const ConcurrentException& e) {
      EXPECT_STREQ(
          e.what(),
          "Number of enqueuedJobs exceeded its limit - Failed to reserve a slot for delay job.");
    }
    // Ordinary jobs draw on the same slots, so five waiting delayed jobs shut them out as well.
    EXPECT_THROW(queue->async([](bool) {}), ConcurrentException);
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(queue->removeDelayedJob("slot" + std::to_string(i)));
  }
  std::atomic<int> ran{0};
  for (int i = 0; i < 5; ++i)
    queue->asyncAfter(
        0ms, [&](bool) { ++ran; }, "");
  queue->flushJobs();
  EXPECT_EQ(ran, 5);
}

TEST(DpQueueTest, ThreadCountIsClampedAndWorkersAreNamed) {
  // Returns the highest number of jobs that were running at the same moment. The short sleep in
  // each job makes them overlap, so that the peak can reach the number of workers.
  auto peakOf = [](DpQueue& queue, int jobs) {
    std::atomic<int> running{0}, peak{0};
    for (int i = 0; i < jobs; ++i) {
      queue.async([&](bool) {
        const int now = ++running;
        // Raises peak to now unless a higher value is already there. A failed exchange loads the
        // current value into seen, so the condition is tested again with fresh data.
        for (int seen = peak; now > seen && !peak.compare_exchange_weak(seen, now);) {
        }
        std::this_thread::sleep_for(5ms);
        --running;
      });
    }
    queue.waitForIdle();
    return peak.load();
  };
  // A count of 0 is raised to one worker, and the 20 below is cut to 8.
  DpQueue single("one", 0);
  EXPECT_EQ(peakOf(single, 6), 1);
  DpQueue wide("wide", 20);
  EXPECT_EQ(peakOf(wide, 40), 8);

  std::mutex mutex;
  std::set<std::string> names;
  std::atomic<int> arrived{0};
  Gate release;
  // Eight jobs that all wait at the gate need eight different workers, so each worker adds its
  // name exactly once.
  for (int i = 0; i < 8; ++i) {
    wide.async([&](bool) {
      {
        // The lock ends with this block. Held until the gate opens, it would keep the other seven
        // jobs from arriving, and the gate opens only after all eight have.
        std::lock_guard lock(mutex);
        names.insert(kelv::compat::thread_name());
      }
      ++arrived;
      release.wait();
    });
  }
  ASSERT_TRUE(waitUntil([&] { return arrived == 8; }));
  release.open();
  wide.waitForIdle();
  std::set<std::string> expected;
  for (int i = 0; i < 8; ++i) expected.insert("wide-" + std::to_string(i));
  EXPECT_EQ(names, expected);

  // A negative count is not clamped like 0 but refused by the constructor.
  try {
    DpQueue negative("negative", -1);
    ADD_FAILURE() << "a negative thread count was accepted";
  } catch (const ConcurrentException& e) {
    EXPECT_STREQ(e.what(), "Invoked 'setLimit()' with unknown limit type or limit out of range!");
  }
}

TEST(DpQueueTest, DestructionCallsPendingDelayedJobsCancelledOnTheDestroyingThreadEarliestFirst) {
  // These vectors need no lock, because the callbacks run one after another on the thread that
  // destroys the queue.
  std::vector<std::pair<std::string, std::thread::id>> calls;
  std::vector<bool> flags;
  {
    // The inner block ends the queue's life while the vectors and the test are still there to
    // receive and check the calls.
    DpQueue queue("doomed", 2);
    auto record = [&](const char* what) {
      return [&, what](bool cancelled) {
        calls.emplace_back(what, std::this_thread::get_id());
        flags.push_back(cancelled);
      };
    };
    queue.asyncAfter(3h, record("third"), "");
    queue.asyncAfter(1h, record("first"), "");
    queue.asyncAfter(2h, record("second"), "");
    // Being due last, this job is also called last, after the three records are complete. Its
    // exception has to be caught inside, since one that leaves a destructor normally ends the
    // program.
    queue.asyncAfter(
        4h, [](bool) { throw std::runtime_error("must not escape the destructor"); }, "");
  }
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].first, "first");
  EXPECT_EQ(calls[1].first, "second");
  EXPECT_EQ(calls[2].first, "third");
  for (const auto& call : calls) EXPECT_EQ(call.second, std::this_thread::get_id());
  EXPECT_EQ(flags, (std::vector<bool>{true, true, true}));
}

TEST(DpQueueTest, JobsMayScheduleAndWithdrawOnTheirOwnQueueDuringWaitForIdle) {
  DpQueue queue("selfish", 2);
  std::atomic<int> followUps{0};
  std::atomic<bool> withdrawn{false};
  finishWithin(20s, "waitForIdle with self-scheduling jobs", [&] {
    // The job posts and withdraws on its own queue while another thread sits in waitForIdle. If
    // that wait held a lock these calls need, neither side could go on.
    queue.async([&](bool) {
      queue.asyncAfter(
          1h, [&](bool) { ++followUps; }, "never");
      withdrawn = queue.removeDelayedJob("never");
      queue.asyncAfter(
          30ms,
          [&](bool) {
            ++followUps;
            queue.asyncAfter(
                10ms, [&](bool) { ++followUps; }, "");
          },
          "");
    });
    queue.waitForIdle();
  });
  EXPECT_TRUE(withdrawn);
  // The job due after 30 ms counts one and the job it posts for 10 ms later counts the other. So
  // waitForIdle also covers work that is added while it waits.
  EXPECT_EQ(followUps, 2);
}

TEST(DpQueueTest, DelayedJobsRaceWithdrawalsWhileTheTimerFires) {
  auto queue = DpQueueImpl::create("race", 4);
#if defined(__SANITIZE_THREAD__)
  constexpr auto kDuration = 1s;
#else
  constexpr auto kDuration = 2s;
#endif
  constexpr int kThreads = 4;
  constexpr int kMaxPerThread = 200000;
  // Holds one counter per possible job, all set to zero before the threads start. Arrays of fixed
  // size are used because atomics can be neither copied nor moved, which a growing vector would
  // require.
  std::vector<std::unique_ptr<std::atomic<int>[]>> runs, withdrawn;
  std::vector<int> scheduled(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    runs.push_back(std::make_unique<std::atomic<int>[]>(kMaxPerThread));
    withdrawn.push_back(std::make_unique<std::atomic<int>[]>(kMaxPerThread));
  }
  finishWithin(60s, "racing asyncAfter and removeDelayedJob", [&] {
    const auto end = Clock::now() + kDuration;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // The thread number is the seed, so each thread draws the same numbers in every run, while
        // the interleaving still varies.
        std::mt19937 random(t);
        int n = 0;
        while (Clock::now() < end && n < kMaxPerThread) {
          const int i = n++;
          const std::string tag = std::to_string(t) + ":" + std::to_string(i);
          queue->asyncAfter(
              std::chrono::milliseconds(random() % 6), [&, t, i](bool) { ++runs[t][i]; }, tag);
          if (random() % 2) {
            // Picks any job this thread has posted so far, including the newest and those that
            // have already run or been withdrawn. Only a call that returns true counts as a
            // withdrawal.
            const int victim = static_cast<int>(random() % n);
            if (queue->removeDelayedJob(std::to_string(t) + ":" + std::to_string(victim)))
              ++withdrawn[t][victim];
          }
        }
        scheduled[t] = n;
      });
    }
    for (auto& thread : threads) thread.join();
    // Jobs still waiting have to run before the counters are read, or they would look lost.
    queue->flushJobs();
  });
  int total = 0;
  for (int t = 0; t < kThreads; ++t) {
    total += scheduled[t];
    for (int i = 0; i < scheduled[t]; ++i) {
      // Every job must either run or be withdrawn, and only once. A sum of 0 means a lost job; 2
      // means it ran twice or ran although its withdrawal had been reported.
      ASSERT_EQ(runs[t][i] + withdrawn[t][i], 1) << t << ":" << i;
    }
  }
  EXPECT_GT(total, 100);
  EXPECT_EQ(queue->getNumberOfDelayedJobs(), 0u);
  // Every slot is free again: the whole limit can be reserved.
  queue->setLimit(JobQueue::MaxEnqueuedJobs, 3);
  for (int i = 0; i < 3; ++i)
    queue->asyncAfter(
        1h, [](bool) {}, "");
  EXPECT_THROW(queue->asyncAfter(
                   1h, [](bool) {}, ""),
               ConcurrentException);
}

// Sends the library's shared log to a capturing sink for the length of one test. The background
// queue is shared by the whole process too, so each test has to leave it shut down for the next
// one.
class BackgroundQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sink = std::make_shared<CaptureSink>();
    impl::s_logger->setSink(sink);
  }
  void TearDown() override { impl::s_logger->setSink(nullptr); }
  std::shared_ptr<CaptureSink> sink;
};

TEST_F(BackgroundQueueTest, FunctionsWithoutAQueueLogOrReturnEmpty) {
  std::atomic<bool> ran{false};
  dpAsync([&](bool) { ran = true; });
  EXPECT_EQ(dpAsyncAfter(
                std::chrono::seconds(1), [&](bool) { ran = true; }, "t"),
            "");
  EXPECT_FALSE(dpRemoveDelayedJob("t"));
  dpAsync(nullptr, [&](bool) { ran = true; });
  dpInitialize();
  dpShutdown(true);
  dpShutdown(false);
  EXPECT_FALSE(ran);
  // Both forms of dpAsync report the missing queue, and so does the second shutdown, since the
  // first has already removed the queue. dpAsyncAfter and dpRemoveDelayedJob show the failure only
  // in what they return.
  EXPECT_EQ(sink->lines(), (std::vector<std::string>{
                               "ERROR  : dpAsync: enqueue job failed due to missing queue. \n",
                               "ERROR  : dpAsync: enqueue job failed due to missing queue. \n",
                               "ERROR  : dpShutdown : No background queue to reset. \n",
                           }));
}

TEST_F(BackgroundQueueTest, ShutdownWithFlushRunsDelayedJobsAtTheirTime) {
  dpInitialize();
  auto first = dpBackgroundQueue();
  dpInitialize();  // keeps the first queue
  EXPECT_EQ(dpBackgroundQueue(), first);
  // Gives up the reference taken above, so that this test does not keep the queue alive past
  // dpShutdown.
  first.reset();
  std::atomic<int> calls{0};
  std::atomic<bool> cancelledSeen{false};
  const auto start = Clock::now();
  EXPECT_EQ(dpAsyncAfter(
                std::chrono::seconds(1),
                [&](bool cancelled) {
                  ++calls;
                  cancelledSeen = cancelled;
                },
                "late"),
            "late");
  finishWithin(20s, "dpShutdown(true)", [] { dpShutdown(true); });
  // The flush waits for the job's time and does not run it early. The bound lies slightly under
  // the one second asked for.
  EXPECT_GE(Clock::now() - start, 990ms);
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(cancelledSeen);
  EXPECT_EQ(dpBackgroundQueue(), nullptr);
}

TEST_F(BackgroundQueueTest, ShutdownWithoutFlushCallsPendingJobsCancelledOnce) {
  dpInitialize();
  std::atomic<int> calls{0};
  std::atomic<bool> cancelledSeen{false};
  dpAsyncAfter(
      std::chrono::seconds(30),
      [&](bool cancelled) {
        ++calls;
        cancelledSeen = cancelled;
      },
      "late");
  const auto start = Clock::now();
  dpShutdown(false);
  EXPECT_LT(Clock::now() - start, 15s);  // did not wait for the job's time
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(cancelledSeen);
}

TEST_F(BackgroundQueueTest, AJobHoldingTheLastReferenceLetsGoWithoutWaitingForItself) {
  dpInitialize();
  Gate holding;
  Gate shutDown;
  std::atomic<bool> letGo{false};
  dpAsync([&](bool) {
    auto queue = dpBackgroundQueue();  // as dpAsyncAfter does, just as dpShutdown lets go
    holding.open();
    shutDown.wait();
    queue.reset();  // the last reference: the queue goes, with this job still running on it
    letGo = true;
  });
  // The job must hold its own reference before the shutdown starts, or the queue would already be
  // gone when it asks for it.
  holding.wait();
  // This has to return while the job is still blocked. The gate it waits at opens only after this
  // call, so a shutdown that waited for the job would never end.
  finishWithin(20s, "dpShutdown(false)", [] { dpShutdown(false); });
  EXPECT_EQ(dpBackgroundQueue(), nullptr);
  shutDown.open();
  EXPECT_TRUE(waitUntil([&] { return letGo.load(); }));
  // A new queue starts cleanly afterwards.
  dpInitialize();
  std::atomic<bool> ran{false};
  dpAsync([&](bool) { ran = true; });
  finishWithin(20s, "dpShutdown(true)", [] { dpShutdown(true); });
  EXPECT_TRUE(ran);
}

TEST_F(BackgroundQueueTest, JobsMayUseTheBackgroundFunctionsDuringShutdown) {
  dpInitialize();
  std::atomic<int> followUps{0};
  std::atomic<bool> anyCancelled{false};
  Gate shuttingDown;
  dpAsync([&](bool) {
    shuttingDown.wait();
    std::this_thread::sleep_for(20ms);  // dpShutdown is inside its flush by now
    // Posting still works here, although the shutdown is already under way.
    dpAsync([&](bool cancelled) {
      anyCancelled = anyCancelled || cancelled;
      ++followUps;
    });
    dpAsyncAfter(
        30ms,
        [&](bool cancelled) {
          anyCancelled = anyCancelled || cancelled;
          ++followUps;
          dpAsync([&](bool c) {
            anyCancelled = anyCancelled || c;
            ++followUps;
          });
        },
        "");
  });
  finishWithin(20s, "dpShutdown(true) with jobs that post more work", [&] {
    shuttingDown.open();
    dpShutdown(true);
  });
  // The three are the plain job, the delayed job and the one that the delayed job posts. The flush
  // lets all of them run uncancelled before the queue goes.
  EXPECT_EQ(followUps, 3);
  EXPECT_FALSE(anyCancelled);
  EXPECT_EQ(dpBackgroundQueue(), nullptr);
}

TEST(ConcurrentTimerTest, StartTwiceThrowsAndStopFromTheCallbackDoesNotWait) {
  Timer timer;
  Gate fired;
  std::atomic<int> calls{0};
  timer.setCallback([&] {
    timer.stop();  // on its own thread: detaches instead of joining itself
    fired.open();
    ++calls;  // last: the detached thread touches nothing of the test afterwards
  });
  timer.start(10ms);
  try {
    timer.start(10ms);
    ADD_FAILURE() << "second start accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Timer already started");
  }
  fired.wait();
  timer.start(10ms);  // stop gave a fresh state
  // The gate opens before the first callback has counted itself, so the test waits for the total
  // of both runs instead of reading the counter once.
  ASSERT_TRUE(waitUntil([&] { return calls == 2; }));
}

}  // namespace
}  // namespace kelv::concurrent
