// 100,000 empty jobs through a JobQueue pool against a plain pool of std::threads over one mutex
// and condition variable: jobs per second and the 99th percentile of enqueue-to-start latency.
//
//   cmake --preset bench && cmake --build --preset bench --target util_concurrent_benchmark
//   build/bench/util/benchmarks/concurrent/util_concurrent_benchmark

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "concurrent/job_queue.h"

namespace {

using Clock = std::chrono::steady_clock;
// One iteration posts this many jobs, and the latency arrays have one slot for each.
constexpr int kJobs = 100000;

// A plain pool: one queue, one lock, one condition variable, notify_one per job.
class PlainPool {
 public:
  explicit PlainPool(int threads) {
    for (int i = 0; i < threads; ++i) m_threads.emplace_back([this] { run(); });
  }
  // Ends the pool without dropping work: a worker leaves only when the queue is empty, so jobs
  // still waiting run before the joins return.
  ~PlainPool() {
    {
      // Set under the mutex, because a worker could otherwise test the predicate, miss the change
      // and fall asleep after notify_all had passed.
      std::lock_guard lock(m_mutex);
      m_stopping = true;
    }
    m_wake.notify_all();
    for (auto& thread : m_threads) thread.join();
  }
  void post(std::function<void()> job) {
    {
      std::lock_guard lock(m_mutex);
      m_jobs.push_back(std::move(job));
    }
    m_wake.notify_one();
  }

 private:
  void run() {
    std::unique_lock lock(m_mutex);
    for (;;) {
      m_wake.wait(lock, [this] { return m_stopping || !m_jobs.empty(); });
      // An empty queue here means the pool is stopping, as the predicate has just let the wait
      // end. With jobs left, the worker carries on even if m_stopping is set.
      if (m_jobs.empty()) return;
      auto job = std::move(m_jobs.front());
      m_jobs.pop_front();
      // The job runs unlocked so that other workers can take jobs and post() can add them. The
      // lock is taken again before the next wait, which needs it held.
      lock.unlock();
      job();
      lock.lock();
    }
  }
  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::deque<std::function<void()>> m_jobs;
  bool m_stopping = false;
  std::vector<std::thread> m_threads;
};

// Counts finished jobs and lets the benchmark wait for the last one.
struct Completion {
  std::atomic<int> done{0};
  std::mutex mutex;
  std::condition_variable finished;
  void jobDone() {
    if (done.fetch_add(1) + 1 == kJobs) {
      std::lock_guard lock(mutex);
      finished.notify_all();
    }
  }
  void wait() {
    std::unique_lock lock(mutex);
    finished.wait(lock, [this] { return done == kJobs; });
  }
};

void report(benchmark::State& state, std::vector<std::int64_t>& latencies) {
  std::sort(latencies.begin(), latencies.end());
  // For 100,000 samples the index is 100000 * 99 / 100 = 99000, which leaves 1,000 sorted values
  // from there to the end. Dividing by 1000 turns nanosecond ticks into microseconds.
  state.counters["p99_us"] = static_cast<double>(latencies[latencies.size() * 99 / 100]) / 1000.0;
  state.SetItemsProcessed(state.iterations() * kJobs);
}

void BM_JobQueuePool(benchmark::State& state) {
  kelv::concurrent::JobQueue queue(kelv::concurrent::JobQueue::Started,
                                   kelv::concurrent::JobQueue::Pool);
  queue.setLimit(kelv::concurrent::JobQueue::MaxConcurrent,
                 static_cast<unsigned long>(state.range(0)));
  // A job writes only the slot of its own index, so the slots need no lock. Every iteration
  // overwrites them, so the percentile describes the last iteration alone.
  std::vector<std::int64_t> latencies(kJobs);
  for (auto _ : state) {
    for (int i = 0; i < kJobs; ++i) {
      const auto posted = Clock::now();
      queue.enqueue(
          [&latencies, i, posted](bool) { latencies[i] = (Clock::now() - posted).count(); },
          "bench");
    }
    queue.flush();
  }
  report(state, latencies);
}

void BM_PlainPool(benchmark::State& state) {
  PlainPool pool(static_cast<int>(state.range(0)));
  std::vector<std::int64_t> latencies(kJobs);
  for (auto _ : state) {
    Completion completion;
    for (int i = 0; i < kJobs; ++i) {
      const auto posted = Clock::now();
      pool.post([&latencies, &completion, i, posted] {
        latencies[i] = (Clock::now() - posted).count();
        completion.jobDone();
      });
    }
    completion.wait();
  }
  report(state, latencies);
}

// Wall time is used because the jobs run on threads other than the measured one.
BENCHMARK(BM_JobQueuePool)->Arg(8)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainPool)->Arg(8)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
