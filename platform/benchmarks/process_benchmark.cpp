// Costs of child processes and of main-thread round trips, each beside the bare system calls
// that do the same work. Run by hand: build with the bench preset, then
//   platform_benchmarks --benchmark_counters_tabular=true

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "dispatcher/dispatcher.h"
#include "process/process.h"

namespace {

using kelv::platform::Channel;
using kelv::platform::Process;

// With 1000 spawns per iteration, the milliseconds reported for an iteration read directly as
// microseconds per spawn: 800 ms means 800 us each.
constexpr int kSpawns = 1000;
constexpr int kRoundTrips = 10000;
const char* const kHundredMegabytes = "head -c 104857600 /dev/zero";

void BM_SpawnAndWait_Process(benchmark::State& state) {
  for (auto _ : state) {
    for (int i = 0; i < kSpawns; ++i) {
      Process p("/bin/true");
      if (!p.exec()) state.SkipWithError("exec failed");
    }
  }
}
BENCHMARK(BM_SpawnAndWait_Process)->Unit(benchmark::kMillisecond);

// The baseline for the Process variant: posix_spawn and waitpid alone, with an empty environment.
// argv needs writable char pointers, hence the local array instead of a literal.
void BM_SpawnAndWait_Direct(benchmark::State& state) {
  char arg0[] = "/bin/true";
  char* argv[] = {arg0, nullptr};
  char* envp[] = {nullptr};
  for (auto _ : state) {
    for (int i = 0; i < kSpawns; ++i) {
      pid_t pid;
      if (posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, envp) != 0) {
        state.SkipWithError("spawn failed");
        // pid is not valid after a failed spawn, so the loop must end before waitpid uses it.
        break;
      }
      int status;
      // Reaps each child before the next starts; otherwise zombies would pile up over the run.
      waitpid(pid, &status, 0);
    }
  }
}
BENCHMARK(BM_SpawnAndWait_Direct)->Unit(benchmark::kMillisecond);

void BM_ReadAll100MB_Process(benchmark::State& state) {
  for (auto _ : state) {
    Process p("/bin/sh");
    p.setArguments({"-c", kHundredMegabytes});
    p.spawn(false, {Channel::STDOUT});
    // Reads to the end before waiting, since a child with 100 MiB to write could otherwise block
    // on output nobody takes.
    auto bytes = p.getChannel(Channel::STDOUT)->readAll();
    benchmark::DoNotOptimize(bytes.data());
    p.wait();
    // Keeps a truncated read from passing as a fast one.
    if (bytes.size() != 104857600u) state.SkipWithError("short read");
  }
}
BENCHMARK(BM_ReadAll100MB_Process)->Unit(benchmark::kMillisecond);

// The same bytes go from head to cat within the shell and never enter this process, so the gap to
// the benchmark above is mainly the cost of collecting them.
void BM_ReadAll100MB_CatToDevNull(benchmark::State& state) {
  for (auto _ : state) {
    Process p("/bin/sh");
    p.setArguments({"-c", std::string(kHundredMegabytes) + " | cat > /dev/null"});
    if (!p.exec()) state.SkipWithError("cat failed");
  }
}
BENCHMARK(BM_ReadAll100MB_CatToDevNull)->Unit(benchmark::kMillisecond);

// Takes a copy, so sorting leaves the caller's samples in order. The index is rounded down: for
// 10000 values, 0.5 gives 4999 and 0.99 gives 9899. The list must not be empty, because size() - 1
// would wrap.
double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * (values.size() - 1))];
}

void BM_RoundTrip_Dispatcher(benchmark::State& state) {
  auto* d = kelv::platform::Dispatcher::getInstance();
  std::vector<double> micros;
  micros.reserve(kRoundTrips);
  for (auto _ : state) {
    micros.clear();
    // The jobs must come from a second thread, because a waiting call on the main thread runs the
    // queue in place.
    std::thread worker([&] {
      for (int i = 0; i < kRoundTrips; ++i) {
        const auto start = std::chrono::steady_clock::now();
        d->processAsync(std::make_shared<kelv::platform::Job>([] { return true; }), true);
        micros.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                .count());
      }
      // The waits above return only after the main loop has run the jobs, so start is already
      // running and this stop can end it.
      d->stop(false);
    });
    d->start();
    worker.join();
  }
  // The samples are cleared in each iteration, so the percentiles describe the last one. The join
  // makes them safe to read here.
  state.counters["p50_us"] = percentile(micros, 0.5);
  state.counters["p99_us"] = percentile(micros, 0.99);
}
BENCHMARK(BM_RoundTrip_Dispatcher)->Unit(benchmark::kMillisecond);

void BM_RoundTrip_MutexPingPong(benchmark::State& state) {
  std::vector<double> micros;
  micros.reserve(kRoundTrips);
  for (auto _ : state) {
    micros.clear();
    std::mutex m;
    std::condition_variable cv;
    int posted = 0, done = 0;
    bool quit = false;
    std::thread worker([&] {
      for (int i = 0; i < kRoundTrips; ++i) {
        const auto start = std::chrono::steady_clock::now();
        std::unique_lock lock(m);
        ++posted;
        cv.notify_all();
        cv.wait(lock, [&] { return done == posted; });
        lock.unlock();
        micros.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                .count());
      }
      std::lock_guard lock(m);
      quit = true;
      cv.notify_all();
    });
    {
      std::unique_lock lock(m);
      for (;;) {
        // Each round the worker raises posted and the main thread copies it to done: posted 1 and
        // done 0 wakes this side, done 1 wakes the worker. The counters are tested under the
        // mutex, so a notification sent before the wait is not lost.
        cv.wait(lock, [&] { return quit || done < posted; });
        if (done < posted) {
          done = posted;
          cv.notify_all();
        } else if (quit) {
          break;
        }
      }
    }
    worker.join();
  }
  state.counters["p50_us"] = percentile(micros, 0.5);
  state.counters["p99_us"] = percentile(micros, 0.99);
}
BENCHMARK(BM_RoundTrip_MutexPingPong)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
