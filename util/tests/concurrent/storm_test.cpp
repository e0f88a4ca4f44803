// Many producers against a queue whose size, thread names and statistics change under them.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "concurrent/job_queue.h"
#include "support.h"

namespace kelv::concurrent {
namespace {

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
// Sanitizers slow every job and every thread start down: a shorter run, fewer resizes.
constexpr int kJobsPerProducer = 300;
constexpr int kMoverPauseMs = 25;
#else
constexpr int kJobsPerProducer = 10000;
constexpr int kMoverPauseMs = 1;
#endif
constexpr int kProducers = 8;

TEST(JobQueueStormTest, EveryJobRunsExactlyOnceWhileLimitsAndNamesChange) {
  JobQueue queue(JobQueue::Started, JobQueue::Pool);
  queue.setThreadNamePrefix("storm");
  constexpr int kParents = kProducers * kJobsPerProducer;
  constexpr int kTotal = kParents + kParents / 10;  // every tenth job enqueues one more
  auto runs = std::make_unique<std::atomic<int>[]>(kTotal);
  std::atomic<int> refused{0};
  std::atomic<int> nextChild{kParents};

  std::atomic<bool> producing{true};
  std::thread mover([&] {
    unsigned long n = 1;
    int round = 0;
    while (producing) {
      queue.setLimit(JobQueue::MaxConcurrent, n);
      n = n == 1 ? 100 : 1;
      queue.setThreadNamePrefix(++round % 2 ? "storm" : "gale");
      auto stats = queue.snapStatistics();
      EXPECT_LE(stats.startedTotal, stats.enqueuedTotal);
      std::this_thread::sleep_for(std::chrono::milliseconds(kMoverPauseMs));
    }
    queue.setLimit(JobQueue::MaxConcurrent, 8);
  });

  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kJobsPerProducer; ++i) {
        const int index = p * kJobsPerProducer + i;
        const bool accepted = queue.enqueue(
            [&, index](bool) {
              ++runs[index];
              if (index % 10 == 0) {
                const int child = nextChild++;
                if (!queue.enqueue([&, child](bool) { ++runs[child]; }, "child")) ++refused;
              }
            },
            "");
        if (!accepted) ++refused;
      }
    });
  }
  for (auto& producer : producers) producer.join();
  producing = false;
  mover.join();

  // Children enqueued during a flush are held and run after it; flush until all have run.
  for (int i = 0; i < 100; ++i) {
    queue.flush();
    const auto stats = queue.snapStatistics();
    if (stats.queuedNow == 0 && stats.executingNow == 0 &&
        stats.startedTotal == stats.enqueuedTotal)
      break;
  }
  ASSERT_EQ(refused, 0);
  const auto stats = queue.snapStatistics();
  EXPECT_EQ(stats.enqueuedTotal, static_cast<std::uint64_t>(kTotal));
  EXPECT_EQ(stats.enqueuedTotal, stats.startedTotal);
  for (int i = 0; i < kTotal; ++i) ASSERT_EQ(runs[i], 1) << "job " << i;
}

}  // namespace
}  // namespace kelv::concurrent
