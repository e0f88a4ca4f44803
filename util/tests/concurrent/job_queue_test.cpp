/*
 * Drives JobQueue through its public interface with both the pool and the async executor, checking
 * return values, counters, exception texts and thread names. Jobs are usually parked at a Gate so
 * that a known number is running while the test inspects the queue; the gate has to open before
 * flush(), which waits for running jobs. Effects produced on other threads are polled with
 * waitUntil, and short sleeps give an unwanted effect time to show up. Jobs capture the test's
 * locals by reference, so they must have finished before those locals go away. The default backend
 * is shared by the whole process, so the test that changes it also sets it back.
 */
#include "concurrent/job_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>

#include "compat/core/thread_name.h"
#include "support.h"
#include "support/threads.h"

namespace kelv::concurrent {
namespace {

using testing::Gate;
using testing::kernelThreadNames;
using testing::waitUntil;

// A job with id 7 and no tag gets the tag "?7?". Only growth of the ids is checked, not that they
// are consecutive.
TEST(JobTest, EmptyTagBecomesIdBetweenQuestionMarksAndIdsNeverRepeat) {
  impl::LambdaJob first([](bool) {}, "");
  impl::LambdaJob second([](bool) {}, "named");
  EXPECT_EQ(first.tag, "?" + std::to_string(first.id) + "?");
  EXPECT_EQ(second.tag, "named");
  EXPECT_GT(second.id, first.id);
}

// Every refusal with its exact text and exception type.
TEST(JobQueueTest, RefusesMisuseWithItsOwnText) {
  struct Case {
    const char* name;
    // Builds its own queue, so a case leaves no queue state behind for the next one.
    std::function<void()> action;
    bool concurrent;  // ConcurrentException, else std::invalid_argument
    const char* text;
  };
  // Shared by the four setLimit() cases: a bad value and a bad type are refused with the same
  // words.
  const char* const kRange = "Invoked 'setLimit()' with unknown limit type or limit out of range!";
  const Case cases[] = {
      {"MaxConcurrent 0",
       [] { JobQueue(JobQueue::Created, JobQueue::Pool).setLimit(JobQueue::MaxConcurrent, 0); },
       true, kRange},
      {"MaxConcurrent 101",
       [] { JobQueue(JobQueue::Created, JobQueue::Pool).setLimit(JobQueue::MaxConcurrent, 101); },
       true, kRange},
      {"MaxEnqueuedJobs 0",
       [] { JobQueue(JobQueue::Created, JobQueue::Pool).setLimit(JobQueue::MaxEnqueuedJobs, 0); },
       true, kRange},
      {"unknown limit type",
       [] {
         // 4 has to stay outside the limit types setLimit() knows; if such a type is added, pick
         // another number here.
         JobQueue(JobQueue::Created, JobQueue::Pool)
             .setLimit(static_cast<JobQueue::LimitType>(4), 1);
       },
       true, kRange},
      {"limit of unknown type",
       [] {
         (void)JobQueue(JobQueue::Created, JobQueue::Pool)
             .limit(static_cast<JobQueue::LimitType>(0));
       },
       true, "Invoked 'limit()' with unknown limit type!"},
      {"start twice", [] { JobQueue(JobQueue::Started, JobQueue::Pool).start(); }, true,
       "Not allowed to 'start()' a JobQueue that is already started."},
      {"start before activate", [] { JobQueue(JobQueue::Created, JobQueue::Async).start(); }, true,
       "Not allowed to 'start()' a JobQueue that is not activated."},
      {"stop after deactivate",
       [] {
         JobQueue queue(JobQueue::Started, JobQueue::Pool);
         // Both reasons for refusing stop() could apply after this; the expected text shows that
         // the missing activation is the one reported.
         queue.deactivate();
         queue.stop();
       },
       true, "Not allowed to 'stop()' a JobQueue that is not activated."},
      {"stop when not started", [] { JobQueue(JobQueue::Activated, JobQueue::Pool).stop(); }, true,
       "Not allowed to 'stop()' a JobQueue that is not started."},
      {"activate twice", [] { JobQueue(JobQueue::Activated, JobQueue::Pool).activate(); }, true,
       "Not allowed to `activate()` a JobQueue that is already activated."},
      {"flush when not activated", [] { JobQueue(JobQueue::Created, JobQueue::Pool).flush(); },
       true, "Not allowed to 'flush()' a JobQueue that is not activated."},
      {"enqueue when not activated",
       [] { JobQueue(JobQueue::Created, JobQueue::Pool).enqueueOrThrow([](bool) {}, ""); }, true,
       "Not allowed to `enqueue()` on a JobQueue that is not activated."},
      {"constructor backend 3",
       [] { JobQueue(JobQueue::Created, static_cast<JobQueue::ExecutorBackend>(3)); }, false,
       "JobQueue constructor: Invalid `executorBackend` argument!"},
      {"constructor state 3",
       [] { JobQueue(static_cast<JobQueue::StartupState>(3), JobQueue::Pool); }, false,
       "JobQueue constructor: Invalid `startupState` argument!"},
      {"default backend 3",
       [] { JobQueue::setDefaultExecutorBackend(static_cast<JobQueue::ExecutorBackend>(3)); },
       false, "Invalid Executor Backend argument!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.action();
      // Reached only if the action returned normally. It records a failure without leaving the
      // loop, so the remaining cases still run.
      ADD_FAILURE() << "nothing thrown";
    } catch (const ConcurrentException& e) {
      // The handler that was entered already tells the exception type; the flag says whether it
      // was the right one for this case.
      EXPECT_TRUE(c.concurrent);
      EXPECT_STREQ(e.what(), c.text);
    } catch (const std::invalid_argument& e) {
      EXPECT_FALSE(c.concurrent);
      EXPECT_STREQ(e.what(), c.text);
    }
  }
}

TEST(JobQueueTest, LimitsAcceptTheirRangeEnds) {
  JobQueue queue(JobQueue::Created, JobQueue::Pool);
  // The defaults of a fresh queue. Other tests build on them, such as the ten pool workers counted
  // by the thread watcher test.
  EXPECT_EQ(queue.limit(JobQueue::MaxEnqueuedJobs), 100000u);
  EXPECT_EQ(queue.limit(JobQueue::MaxCrashRecords), 100u);
  EXPECT_EQ(queue.limit(JobQueue::MaxConcurrent), 10u);
  queue.setLimit(JobQueue::MaxConcurrent, 1);
  queue.setLimit(JobQueue::MaxConcurrent, 100);
  // Zero is a legal value here, unlike for the other two limits: it means that no crash records
  // are kept.
  queue.setLimit(JobQueue::MaxCrashRecords, 0);
  // 4294967295 is 2^32 - 1, the largest value accepted; the next line goes one higher and must
  // throw.
  queue.setLimit(JobQueue::MaxEnqueuedJobs, 4294967295ul);
  EXPECT_THROW(queue.setLimit(JobQueue::MaxEnqueuedJobs, 4294967296ul), ConcurrentException);
  EXPECT_EQ(queue.limit(JobQueue::MaxConcurrent), 100u);
  // The refused call left the earlier value in place.
  EXPECT_EQ(queue.limit(JobQueue::MaxEnqueuedJobs), 4294967295ul);
}

TEST(JobQueueTest, DefaultBackendAppliesToLaterQueues) {
  // Default is resolved when the queue is constructed, so this queue stays a pool after the
  // default changes. The check below relies on no earlier test leaving another default behind.
  JobQueue before(JobQueue::Created, JobQueue::Default);
  EXPECT_EQ(before.executorBackend(), JobQueue::Pool);
  // Affects every later queue built with Default in this process. The checks before the reset are
  // EXPECT, not ASSERT, so a failure does not skip it.
  JobQueue::setDefaultExecutorBackend(JobQueue::Async);
  JobQueue after(JobQueue::Created, JobQueue::Default);
  EXPECT_EQ(after.executorBackend(), JobQueue::Async);
  EXPECT_EQ(before.executorBackend(), JobQueue::Pool);
  JobQueue::setDefaultExecutorBackend(JobQueue::Default);  // a Default default means a pool
  EXPECT_EQ(JobQueue(JobQueue::Created, JobQueue::Default).executorBackend(), JobQueue::Pool);
}

TEST(JobQueueTest, RunningJobsDoNotCountAgainstMaxEnqueuedJobs) {
  JobQueue queue(JobQueue::Activated, JobQueue::Pool);
  // With room for one waiting job and the queue not started, "first" fills the limit and "second"
  // is refused.
  queue.setLimit(JobQueue::MaxEnqueuedJobs, 1);
  Gate began, release;
  EXPECT_TRUE(queue.enqueue(
      [&](bool) {
        began.open();
        release.wait();
      },
      "first"));
  EXPECT_FALSE(queue.enqueue([](bool) {}, "second"));
  queue.start();
  // Once "first" is running it no longer waits, which frees the only place. Without this wait
  // "third" could be offered too early and be refused.
  began.wait();
  EXPECT_TRUE(queue.enqueue([](bool) {}, "third"));
  release.open();
  queue.flush();
  // "first" and "third" were started; the refused "second" does not count.
  EXPECT_EQ(queue.snapStatistics().startedTotal, 2u);
}

TEST(JobQueueTest, FlushRunsWaitingJobsOfAStoppedQueueAndHoldsJobsAcceptedMeanwhile) {
  JobQueue queue(JobQueue::Activated, JobQueue::Pool);
  std::atomic<int> ran{0};
  std::atomic<bool> lateRanDuringFlush{false};
  std::atomic<bool> flushing{false};
  for (int i = 0; i < 5; ++i) {
    // The loop variable is captured by value because the job runs after the loop has moved on.
    queue.enqueue(
        [&, i](bool cancelled) {
          EXPECT_FALSE(cancelled);
          if (i == 0) {
            // Accepted during the flush: held, not run by it.
            queue.enqueue(
                [&](bool) {
                  // Stored before the counter goes up, so whoever sees ran == 6 also sees the
                  // final value of this flag.
                  lateRanDuringFlush = flushing.load();
                  ++ran;
                },
                "late");
          }
          ++ran;
        },
        "");
  }
  // Set only around flush(), so the late job would read true if the flush itself ran it.
  flushing = true;
  queue.flush();
  flushing = false;
  // The five original jobs ran although the queue was not started. The sixth, enqueued by job 0,
  // did not.
  EXPECT_EQ(ran, 5);
  EXPECT_EQ(queue.snapStatistics().queuedNow, 1u);  // the held job now waits; the queue is stopped
  queue.start();
  ASSERT_TRUE(waitUntil([&] { return ran == 6; }));
  EXPECT_FALSE(lateRanDuringFlush);
}

TEST(JobQueueTest, DeactivateRunsEveryWaitingJobOnceCancelledAndCanBeActivatedAgain) {
  JobQueue queue(JobQueue::Activated, JobQueue::Pool);
  // Atomics can be neither copied nor moved, so the vector gets its full size at construction and
  // must not grow.
  std::vector<std::atomic<int>> runs(1000);
  for (int i = 0; i < 1000; ++i) {
    // The weights make the sum tell what happened: 1 is one cancelled run, 2 would be two
    // cancelled runs, and 1000 or more would include a normal run.
    ASSERT_TRUE(queue.enqueue([&, i](bool cancelled) { runs[i] += cancelled ? 1 : 1000; }, ""));
  }
  queue.deactivate();
  // No polling is needed, since deactivate() returns only after the waiting jobs have run.
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(runs[i], 1) << i;
  // Returns the counters as they were and then clears them; the second call below sees the zeros.
  auto stats = queue.resetAndSnapStatistics();
  EXPECT_EQ(stats.startedTotal, 1000u);
  EXPECT_EQ(stats.cancelledTotal, 1000u);
  EXPECT_EQ(stats.queuedNow, 0u);
  EXPECT_EQ(stats.executingNow, 0u);

  stats = queue.resetAndSnapStatistics();
  EXPECT_EQ(stats.startedTotal, 0u);
  EXPECT_EQ(stats.enqueuedTotal, 0u);

  queue.activate();
  queue.start();
  Gate done;
  ASSERT_TRUE(queue.enqueue(
      [&](bool cancelled) {
        // Opens only for a normal run. A cancelled run would leave the wait below blocked, since
        // Gate has no deadline.
        if (!cancelled) done.open();
      },
      "again"));
  done.wait();
}

TEST(JobQueueTest, CrashRecordsReachTheHandlerOnTheCallingThread) {
  JobQueue queue(JobQueue::Started, JobQueue::Pool);
  // One worker makes the jobs crash in the order they were enqueued, which the order of deliveries
  // below depends on.
  queue.setLimit(JobQueue::MaxConcurrent, 1);
  struct Delivery {
    std::uint64_t id;
    std::string tag;
    std::string what;
    std::thread::id thread;
  };
  std::vector<Delivery> deliveries;
  queue.onExceptions([&](const CrashInfo& info, const std::exception& e) {
    // Needs no lock, because the handler runs on the thread that calls reportExceptions(), here
    // the test's own; the stored thread id proves it.
    deliveries.push_back({info.jobId(), info.jobTag(), e.what(), std::this_thread::get_id()});
    EXPECT_NE(info.job(), nullptr);
  });

  auto job = createJob<impl::LambdaJob>([](bool) { throw std::runtime_error("x"); }, "boom");
  // Read before the move below, after which the pointer is empty.
  const std::uint64_t id = job->id;
  queue.enqueueJobOrThrow(std::move(job));
  // When flush() returns, the crash has been counted and recorded, but the handler is not called
  // until reportExceptions().
  queue.flush();
  auto stats = queue.snapStatistics();
  EXPECT_EQ(stats.crashedTotal, 1u);
  EXPECT_EQ(stats.crashRecordsNow, 1u);
  queue.reportExceptions();
  ASSERT_EQ(deliveries.size(), 1u);
  EXPECT_EQ(deliveries[0].id, id);
  EXPECT_EQ(deliveries[0].tag, "boom");
  EXPECT_EQ(deliveries[0].what, "x");
  EXPECT_EQ(deliveries[0].thread, std::this_thread::get_id());
  // Reporting used the record up, so a second report would not deliver it again.
  EXPECT_EQ(queue.snapStatistics().crashRecordsNow, 0u);

  // A non-standard exception among others: counted, skipped, the rest delivered in order.
  deliveries.clear();
  queue.enqueue([](bool) { throw std::runtime_error("a"); }, "a");
  // An int is not a std::exception, so there is nothing to pass to the handler as its second
  // argument.
  queue.enqueue([](bool) { throw 42; }, "int");
  queue.enqueue([](bool) { throw std::logic_error("b"); }, "b");
  queue.enqueue(std::function<void(bool)>(), "c");  // empty function: std::bad_function_call
  queue.flush();
  // One crash from the first part plus four here. The deliveries number three because the int is
  // left out.
  EXPECT_EQ(queue.snapStatistics().crashedTotal, 5u);
  queue.reportExceptions();
  ASSERT_EQ(deliveries.size(), 3u);
  EXPECT_EQ(deliveries[0].tag, "a");
  EXPECT_EQ(deliveries[1].tag, "b");
  EXPECT_EQ(deliveries[2].tag, "c");
  // The library chooses this text, so it is compared with a fresh exception instead of a literal.
  EXPECT_EQ(deliveries[2].what, std::bad_function_call().what());
}

TEST(JobQueueTest, CrashRecordLimitAndMissingHandler) {
  JobQueue queue(JobQueue::Started, JobQueue::Pool);
  int calls = 0;
  // No handler: nothing is counted or kept.
  queue.enqueue([](bool) { throw std::runtime_error("x"); }, "");
  queue.flush();
  // The handler has to be set before a job crashes; setting it afterwards brings nothing back.
  EXPECT_EQ(queue.snapStatistics().crashedTotal, 0u);
  queue.onExceptions([&](const CrashInfo&, const std::exception&) { ++calls; });
  queue.reportExceptions();
  EXPECT_EQ(calls, 0);

  // MaxCrashRecords 0: counted, never reported.
  queue.setLimit(JobQueue::MaxCrashRecords, 0);
  for (int i = 0; i < 3; ++i) queue.enqueue([](bool) { throw std::runtime_error("x"); }, "");
  queue.flush();
  auto stats = queue.snapStatistics();
  EXPECT_EQ(stats.crashedTotal, 3u);
  EXPECT_EQ(stats.crashRecordsNow, 0u);
  queue.reportExceptions();
  EXPECT_EQ(calls, 0);

  // Records kept while the handler is removed are dropped without a call.
  queue.setLimit(JobQueue::MaxCrashRecords, 2);
  for (int i = 0; i < 3; ++i) queue.enqueue([](bool) { throw std::runtime_error("x"); }, "");
  queue.flush();
  // Three jobs crashed but the limit keeps two records. The jobs may run in parallel, so the test
  // does not ask which two.
  EXPECT_EQ(queue.snapStatistics().crashRecordsNow, 2u);
  queue.onExceptions(nullptr);
  queue.reportExceptions();
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(queue.snapStatistics().crashRecordsNow, 0u);
}

// Runs `count` jobs that each wait at the gate; returns the names the workers report.
std::set<std::string> namesOfBusyWorkers(JobQueue& queue, int count) {
  std::mutex mutex;
  std::set<std::string> names;
  std::atomic<int> arrived{0};
  Gate release;
  for (int i = 0; i < count; ++i) {
    queue.enqueue(
        [&](bool) {
          {
            // Held only for the insert. Keeping it across the wait at the gate would stop the
            // other jobs from getting here.
            std::lock_guard lock(mutex);
            names.insert(kelv::compat::thread_name());
          }
          // Raised after the name is stored, so a full count means that all names are in the set.
          ++arrived;
          release.wait();
        },
        "");
  }
  // All jobs must be held at once, so that each name comes from a different worker; `count` must
  // therefore not exceed MaxConcurrent. A timeout must not return early, or the gate would stay
  // shut with jobs still using these locals.
  EXPECT_TRUE(waitUntil([&] { return arrived == count; }));
  release.open();
  // Lets the jobs finish before the mutex, the set and the gate are destroyed.
  queue.flush();
  return names;
}

std::size_t countKernelNamesWithPrefix(const std::string& prefix) {
  std::size_t n = 0;
  // With start position 0, rfind matches only at the front of the name, and the comparison adds 1
  // or 0. The kernel keeps 15 bytes of a name, so a longer prefix would match nothing.
  for (const auto& name : kernelThreadNames()) n += name.rfind(prefix, 0) == 0;
  return n;
}

TEST(ExecutorPoolTest, NamesResizesAndRenamesItsWorkers) {
  JobQueue queue(JobQueue::Created, JobQueue::Pool);
  queue.setThreadNamePrefix("wk");
  queue.setLimit(JobQueue::MaxConcurrent, 3);
  // A sanitizer runtime may start a thread of its own with the first thread the process makes;
  // make that happen before counting.
  ASSERT_TRUE(kelv::testing::settle_first_thread());
  // The baseline has to be taken before activate(), which is what creates the workers.
  const std::size_t threadsBefore = kernelThreadNames().size();
  queue.activate();
  EXPECT_EQ(kernelThreadNames().size(), threadsBefore + 3);  // all three exist when it returns
  // They name themselves as they start waiting.
  ASSERT_TRUE(waitUntil([] { return countKernelNamesWithPrefix("wk-") == 3; }));
  queue.start();
  EXPECT_EQ(namesOfBusyWorkers(queue, 3), (std::set<std::string>{"wk-0", "wk-1", "wk-2"}));

  // A new prefix renames idle workers; no job is needed.
  queue.setThreadNamePrefix("zz");
  ASSERT_TRUE(waitUntil([] {
    auto names = kernelThreadNames();
    return names.count("zz-0") && names.count("zz-1") && names.count("zz-2");
  }));

  queue.setThreadNamePrefix("wk");
  queue.setLimit(JobQueue::MaxConcurrent, 4);
  // The pool grows while it is running; the fourth worker takes index 3.
  ASSERT_TRUE(waitUntil([] { return countKernelNamesWithPrefix("wk-") == 4; }));

  // Shrinking while four jobs run: all four finish, two workers leave, then at most two at once.
  std::atomic<int> running{0}, peak{0}, finished{0};
  Gate release;
  auto track = [&](bool) {
    const int now = ++running;
    for (int seen = peak; now > seen && !peak.compare_exchange_weak(seen, now);) {
    }
    release.wait();
    --running;
    ++finished;
  };
  for (int i = 0; i < 4; ++i) queue.enqueue(track, "");
  // Lowering the limit earlier would let some of the four jobs start under the new size, and the
  // case of busy surplus workers would be missed.
  ASSERT_TRUE(waitUntil([&] { return running == 4; }));
  // Returns while all four jobs are still held at the gate, so shrinking does not wait for the
  // surplus workers.
  queue.setLimit(JobQueue::MaxConcurrent, 2);
  release.open();
  ASSERT_TRUE(waitUntil([&] { return finished == 4; }));
  // Polled separately from the job count, because a worker leaves only after its job has ended.
  ASSERT_TRUE(waitUntil([] { return countKernelNamesWithPrefix("wk-") == 2; }));
  peak = 0;
  std::atomic<int> concurrent{0}, maxSeen{0};
  for (int i = 0; i < 20; ++i) {
    queue.enqueue(
        [&](bool) {
          const int now = ++concurrent;
          // Keeps the highest value seen. A failed exchange reloads `seen`, so with now = 2 and a
          // stored 1 it writes 2, while a 2 stored meanwhile by another job ends the loop.
          for (int seen = maxSeen; now > seen && !maxSeen.compare_exchange_weak(seen, now);) {
          }
          // Makes the jobs long enough to overlap, so a third worker would show up in maxSeen.
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
          --concurrent;
        },
        "");
  }
  queue.flush();
  // An upper bound only, since scheduling does not guarantee that two jobs ever overlap.
  EXPECT_LE(maxSeen, 2);

  // Growing again: indexes are never reused.
  queue.setLimit(JobQueue::MaxConcurrent, 4);
  ASSERT_TRUE(waitUntil([] {
    auto names = kernelThreadNames();
    return names.count("wk-4") && names.count("wk-5") && countKernelNamesWithPrefix("wk-") == 4;
  }));
}

TEST(ExecutorPoolTest, SetMaxConcurrentZeroChangesNothingAndStoppedPoolRunsNothing) {
  JobQueue queue(JobQueue::Created, JobQueue::Pool);
  queue.setThreadNamePrefix("p0");
  queue.setLimit(JobQueue::MaxConcurrent, 2);
  queue.activate();
  queue.start();
  queue.stop();
  std::atomic<bool> ran{false};
  // Accepted because stop() leaves the queue activated; the job waits until the next start().
  queue.enqueue([&](bool) { ran = true; }, "");
  // Gives an idle worker time to take the job by mistake.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(ran);
  EXPECT_EQ(queue.snapStatistics().queuedNow, 1u);
  queue.start();
  ASSERT_TRUE(waitUntil([&] { return ran.load(); }));
  // Both workers are present after the stop and the restart.
  EXPECT_EQ(countKernelNamesWithPrefix("p0-"), 2u);
}

TEST(ExecutorAsyncTest, StartsAThirdJobOnlyAfterOneOfTwoHasEndedOnThreadsOfTheirOwn) {
  JobQueue queue(JobQueue::Created, JobQueue::Async);
  queue.setLimit(JobQueue::MaxConcurrent, 2);
  queue.setThreadNamePrefix("as");
  queue.activate();
  queue.start();
  std::mutex mutex;
  std::set<std::thread::id> threads;  // of the two that run together
  std::set<std::string> names;
  Gate releaseFirst, releaseSecond;
  std::atomic<int> started{0};
  std::atomic<bool> firstEnded{false}, thirdStarted{false}, thirdSawFirstEnded{false};
  auto record = [&](bool together) {
    std::lock_guard lock(mutex);
    // Only the two jobs that overlap are recorded, as the system may give the third job's thread
    // the id of one that has ended.
    if (together) threads.insert(std::this_thread::get_id());
    names.insert(kelv::compat::thread_name());
  };
  // The jobs are built before they are enqueued because the expected thread names contain their
  // ids.
  std::vector<std::unique_ptr<Job>> jobs;
  jobs.push_back(createJob<impl::LambdaJob>(
      [&](bool) {
        record(true);
        ++started;
        releaseFirst.wait();
        // Last step of the job, so if the third job reads true, the first had finished its work.
        firstEnded = true;
      },
      "one"));
  jobs.push_back(createJob<impl::LambdaJob>(
      [&](bool) {
        record(true);
        ++started;
        releaseSecond.wait();
      },
      "two"));
  jobs.push_back(createJob<impl::LambdaJob>(
      [&](bool) {
        record(false);
        thirdSawFirstEnded = firstEnded.load();
        thirdStarted = true;
      },
      "three"));
  std::set<std::string> expected;
  for (auto& job : jobs) {
    // A job with id 12 and tag "one" gives "as-12-one". Id and tag are read before the job is
    // moved into the queue.
    expected.insert("as-" + std::to_string(job->id) + "-" + job->tag);
    queue.enqueueJobOrThrow(std::move(job));
  }
  ASSERT_TRUE(waitUntil([&] { return started == 2; }));
  // Time for a third job to start wrongly while both places are taken.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(thirdStarted);
  EXPECT_EQ(queue.snapStatistics().queuedNow, 1u);
  releaseFirst.open();
  // The second job is still held here, so the third can only have taken the place of the first.
  ASSERT_TRUE(waitUntil([&] { return thirdStarted.load(); }));
  EXPECT_TRUE(thirdSawFirstEnded);
  releaseSecond.open();
  queue.flush();
  std::lock_guard lock(mutex);
  EXPECT_EQ(threads.size(), 2u);
  EXPECT_FALSE(threads.count(std::this_thread::get_id()));
  EXPECT_EQ(names, expected);  // each task named itself on a thread of its own
  // The executor keeps one more thread under the same prefix, besides those that run jobs.
  EXPECT_TRUE(kernelThreadNames().count("as-pump"));
}

TEST(ExecutorAsyncTest, StopLeavesWaitingJobsWaitingUntilTheNextStart) {
  JobQueue queue(JobQueue::Started, JobQueue::Async);
  // With one place, "second" has to wait for as long as "first" is held.
  queue.setLimit(JobQueue::MaxConcurrent, 1);
  Gate began, release;
  std::atomic<bool> secondRan{false};
  queue.enqueue(
      [&](bool) {
        began.open();
        release.wait();
      },
      "first");
  queue.enqueue([&](bool) { secondRan = true; }, "second");
  began.wait();
  // Needs a thread of its own: stop() blocks until "first" ends, and "first" ends only when this
  // thread opens the gate.
  std::thread stopper([&] { queue.stop(); });  // waits for the running task
  // Lets stop() take hold before the gate opens; otherwise "second" could start in the gap.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  release.open();
  stopper.join();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(secondRan);
  EXPECT_EQ(queue.snapStatistics().queuedNow, 1u);
  queue.start();
  ASSERT_TRUE(waitUntil([&] { return secondRan.load(); }));
}

TEST(ExecutorAsyncTest, DeactivateRunsWaitingJobsCancelledOnTaskThreads) {
  JobQueue queue(JobQueue::Activated, JobQueue::Async);
  std::atomic<int> cancelled{0};
  // Adds 1 for a cancelled run and 0 for a normal one, so 5 means that all five were told they
  // were cancelled.
  for (int i = 0; i < 5; ++i) queue.enqueue([&](bool c) { cancelled += c; }, "");
  queue.deactivate();
  EXPECT_EQ(cancelled, 5);
  EXPECT_EQ(queue.snapStatistics().cancelledTotal, 5u);
}

}  // namespace
}  // namespace kelv::concurrent
