// Delayed jobs of a dispatch queue:
//  - lateness (start minus due time) of 10,000 asyncAfter jobs at random delays up to 1 s, p50
//    and p99, against threads that sleep_until the same due times;
//  - 1,000 removeDelayedJob calls among 10,000 pending jobs, against the same withdrawals from a
//    std::multimap keyed by due time.
//
//   cmake --preset bench && cmake --build --preset bench --target util_dp_queue_benchmark
//   build/bench/util/benchmarks/concurrent/util_dp_queue_benchmark

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "concurrent/dp_queue.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kJobs = 10000;
constexpr int kWithdrawals = 1000;

// The fixed seed gives both lateness benchmarks the same delays, from 0 to 1000 ms inclusive.
std::vector<std::chrono::milliseconds> randomDelays() {
  std::mt19937 random(7);
  std::uniform_int_distribution<int> millis(0, 1000);
  std::vector<std::chrono::milliseconds> delays(kJobs);
  for (auto& delay : delays) delay = std::chrono::milliseconds(millis(random));
  return delays;
}

// Sorts the caller's vector in place and picks by rank: of 10,000 values, index 5000 is p50 and
// 9900 is p99. Values are clock ticks taken as nanoseconds, hence the division by 1000.
void reportLateness(benchmark::State& state, std::vector<std::int64_t>& lateness) {
  std::sort(lateness.begin(), lateness.end());
  state.counters["p50_us"] = static_cast<double>(lateness[lateness.size() / 2]) / 1000.0;
  state.counters["p99_us"] = static_cast<double>(lateness[lateness.size() * 99 / 100]) / 1000.0;
}

void BM_AsyncAfterLateness(benchmark::State& state) {
  const auto delays = randomDelays();
  // Each job writes only its own slot, so the slots need no lock. Declared before the queue, the
  // vector also outlives it.
  std::vector<std::int64_t> lateness(kJobs);
  for (auto _ : state) {
    kelv::concurrent::DpQueue queue("bench", 8);
    for (int i = 0; i < kJobs; ++i) {
      // Taken before the call, so time spent inside asyncAfter counts as lateness too.
      const auto due = Clock::now() + delays[i];
      queue.asyncAfter(
          delays[i], [&lateness, i, due](bool) { lateness[i] = (Clock::now() - due).count(); }, "");
    }
    queue.waitForIdle();
  }
  reportLateness(state, lateness);
}

void BM_SleepUntilLateness(benchmark::State& state) {
  const auto delays = randomDelays();
  constexpr int kThreads = 16;
  std::vector<std::int64_t> lateness(kJobs);
  for (auto _ : state) {
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is copied because the loop goes on changing it; the references stay valid because the
      // threads are joined within the same iteration.
      threads.emplace_back([&, t] {
        std::vector<std::pair<Clock::time_point, int>> mine;
        // Deals the jobs out in strides: thread 3 takes 3, 19, 35 and so on, 625 jobs for each
        // thread.
        for (int i = t; i < kJobs; i += kThreads) mine.emplace_back(start + delays[i], i);
        // A thread sleeps for one job at a time, so it must go in due order. A due time already
        // past returns at once, and that delay shows up as lateness.
        std::sort(mine.begin(), mine.end());
        for (const auto& [due, i] : mine) {
          std::this_thread::sleep_until(due);
          lateness[i] = (Clock::now() - due).count();
        }
      });
    }
    for (auto& thread : threads) thread.join();
  }
  reportLateness(state, lateness);
}

void BM_RemoveDelayedJob(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    // Withdrawals use up the jobs, so each iteration fills a new queue with the clock paused.
    // Delays of an hour and more keep jobs from coming due during the measurement.
    auto queue = std::make_unique<kelv::concurrent::DpQueue>("bench", 1);
    for (int i = 0; i < kJobs; ++i)
      queue->asyncAfter(
          std::chrono::hours(1) + std::chrono::milliseconds(i), [](bool) {},
          "job" + std::to_string(i));
    state.ResumeTiming();
    // Takes every tenth tag, job0 to job9990, so the withdrawals spread over the whole range of
    // due times.
    for (int i = 0; i < kWithdrawals; ++i)
      benchmark::DoNotOptimize(queue->removeDelayedJob("job" + std::to_string(i * 10)));
    state.PauseTiming();
    // Destroyed while paused, so tearing down what is still pending is not timed.
    queue.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kWithdrawals);
}

void BM_MultimapWithdrawal(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    std::multimap<Clock::time_point, std::pair<std::string, std::function<void(bool)>>> pending;
    const auto now = Clock::now();
    for (int i = 0; i < kJobs; ++i) {
      pending.emplace(
          now + std::chrono::hours(1) + std::chrono::milliseconds(i),
          std::make_pair("job" + std::to_string(i), std::function<void(bool)>([](bool) {})));
    }
    state.ResumeTiming();
    for (int i = 0; i < kWithdrawals; ++i) {
      const std::string tag = "job" + std::to_string(i * 10);
      // The map is ordered by due time and the tag sits in the value, so each withdrawal visits
      // every entry left: 10,000 for the first, 9,001 for the last.
      benchmark::DoNotOptimize(
          std::erase_if(pending, [&](const auto& entry) { return entry.second.first == tag; }));
    }
  }
  state.SetItemsProcessed(state.iterations() * kWithdrawals);
}

// One pass already gives 10,000 samples and lasts about as long as the longest delay; a further
// pass would overwrite the slots of the one before.
BENCHMARK(BM_AsyncAfterLateness)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SleepUntilLateness)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RemoveDelayedJob)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MultimapWithdrawal)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
