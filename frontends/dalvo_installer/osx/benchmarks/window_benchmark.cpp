// The download screen's progress report (text made on the reporting thread, screen rebuilt on the
// main loop) against an empty block's round trip through the main queue, in the same run; the
// rebuild alone; the main queue's backlog while a thread reports 100 times a second; and the peak
// resident size growth over 100,000 reports (printed at the end).

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "AppDelegate.h"
#include "compat/corefoundation/run_loop.h"

namespace cf = kelv::compat::cf;

namespace {

constexpr std::int32_t kDownloading = 6;

class CountingDelegate : public AppDelegate {
 public:
  CountingDelegate() : AppDelegate({"kelvpilvex_installer"}) {}
  void _applyProgress(const std::string& description, float percent, std::int32_t state) override {
    AppDelegate::_applyProgress(description, percent, state);
    applied.fetch_add(1);
  }
  std::atomic<long> applied{0};
};

CountingDelegate& delegate() {
  static CountingDelegate* made = new CountingDelegate();
  return *made;
}

void turn() {
  cf::RunLoop::main()->run_in_mode(cf::kDefaultMode, cf::RunLoopClock::duration::zero(), false);
}

long peak_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void BM_EmptyBlockRoundTrip(benchmark::State& state) {
  for (auto _ : state) {
    bool ran = false;
    cf::RunLoop::main()->post([&ran] { ran = true; });
    while (!ran) turn();
  }
}
BENCHMARK(BM_EmptyBlockRoundTrip);

void BM_ProgressReport(benchmark::State& state) {
  auto& d = delegate();
  long i = 0;
  for (auto _ : state) {
    const long target = d.applied.load() + 1;
    d._updateProgress(static_cast<float>(i % 100), 655360, 1e6, 6e7, 0, 0, kDownloading);
    while (d.applied.load() < target) turn();
    ++i;
  }
}
BENCHMARK(BM_ProgressReport);

void BM_ScreenRebuild(benchmark::State& state) {
  auto& d = delegate();
  long i = 0;
  for (auto _ : state) {
    d._applyProgress("12 MB remaining   -   640 KB/s", static_cast<float>(i % 100), kDownloading);
    ++i;
  }
}
BENCHMARK(BM_ScreenRebuild)->Unit(benchmark::kMicrosecond);

// A reporting thread at 100 reports a second for two seconds; the main loop turns meanwhile. The
// counter is the largest number of reports queued but not yet applied.
void BM_BacklogAt100PerSecond(benchmark::State& state) {
  auto& d = delegate();
  for (auto _ : state) {
    std::atomic<long> posted{0};
    std::atomic<bool> done{false};
    const long base = d.applied.load();
    std::thread reporter([&] {
      auto next = std::chrono::steady_clock::now();
      for (int i = 0; i < 200; ++i) {
        d._updateProgress(static_cast<float>(i % 100), 655360, 1e6, 6e7, 0, 0, kDownloading);
        posted.fetch_add(1);
        next += std::chrono::milliseconds(10);
        std::this_thread::sleep_until(next);
      }
      done = true;
    });
    long worst = 0;
    while (!done || d.applied.load() - base < posted.load()) {
      worst = std::max(worst, posted.load() - (d.applied.load() - base));
      cf::RunLoop::main()->run_in_mode(cf::kDefaultMode, std::chrono::milliseconds(1), false);
    }
    reporter.join();
    state.counters["max_backlog"] = static_cast<double>(worst);
  }
}
BENCHMARK(BM_BacklogAt100PerSecond)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ResidentGrowthOver100000Reports(benchmark::State& state) {
  auto& d = delegate();
  for (auto _ : state) {
    const long before = peak_kib();
    for (long i = 0; i < 100000; ++i) {
      const long target = d.applied.load() + 1;
      d._updateProgress(static_cast<float>(i % 100), 655360, 1e6, 6e7, 0, 0, kDownloading);
      while (d.applied.load() < target) turn();
    }
    state.counters["peak_rss_growth_kib"] = static_cast<double>(peak_kib() - before);
  }
}
BENCHMARK(BM_ResidentGrowthOver100000Reports)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The main loop is this thread's: make it before anything posts to it.
  cf::RunLoop::main();
  // The picture changes log a line each; the figures are about the screen, not the logger.
  spdlog::set_level(spdlog::level::warn);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
