// A queued trace in memory mode against a mutex-guarded deque of the same texts and spdlog's
// asynchronous logger with a null sink, from 1, 4 and 8 threads; the disabled trace; allocations
// per queued record after warm-up; the resident set after 10 million records in memory mode.
//
//   xlog_benchmark                                  all of them
//   xlog_benchmark --benchmark_filter=Queued        the three queues
//
// Run without tracing settings for the user: the library then keeps its records in memory.

#include <benchmark/benchmark.h>
#include <spdlog/async.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <new>
#include <string>

#include "xlog/xlog.h"

namespace {

std::atomic<long> g_allocations{0};

// Settles the library's settings and first buffer before anything is measured.
void warm_up() {
  static const bool done = [] {
    for (int i = 0; i < 1000; ++i) xlog::xTrace2a("bench", 2, "void warm_up()", "round %d", i);
    return true;
  }();
  (void)done;
}

void BM_QueuedXlog(benchmark::State& state) {
  warm_up();
  int i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        xlog::xTrace2a("bench", 2, "void worker()", "job %d finished with %d", ++i, 200));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QueuedXlog)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

std::mutex g_deque_mutex;
std::deque<std::string> g_deque;

void BM_QueuedDeque(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    char text[1024];
    const int n = std::snprintf(text, sizeof text, "job %d finished with %d", ++i, 200);
    std::string record(text, static_cast<size_t>(n));
    std::lock_guard lock(g_deque_mutex);
    g_deque.push_back(std::move(record));
    if (g_deque.size() > 50'000) g_deque.pop_front();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QueuedDeque)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

std::shared_ptr<spdlog::logger> async_null() {
  static const auto logger = [] {
    spdlog::init_thread_pool(8192, 1);
    return spdlog::create_async<spdlog::sinks::null_sink_mt>("bench_async_null");
  }();
  return logger;
}

void BM_QueuedSpdlogAsync(benchmark::State& state) {
  const auto logger = async_null();
  int i = 0;
  for (auto _ : state) logger->info("job {} finished with {}", ++i, 200);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QueuedSpdlogAsync)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

void BM_DisabledXlog(benchmark::State& state) {
  warm_up();
  const auto before = xlog::gEnableTracing.exchange(0);
  for (auto _ : state) {
    benchmark::DoNotOptimize(xlog::xTrace2a("bench", 2, "void worker()", "job %d", 1));
  }
  xlog::gEnableTracing = before;
}
BENCHMARK(BM_DisabledXlog);

void BM_AllocationsPerQueuedRecord(benchmark::State& state) {
  warm_up();
  for (auto _ : state) {
    const long before = g_allocations.load();
    for (int i = 0; i < 100'000; ++i) xlog::xTrace2a("bench", 2, "void worker()", "job %d", i);
    state.counters["allocations"] = static_cast<double>(g_allocations.load() - before);
  }
  state.counters["records"] = 100'000;
}
BENCHMARK(BM_AllocationsPerQueuedRecord)->Iterations(3);

long resident_kib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  long resident = 0;
  statm >> pages >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

void BM_ResidentAfterTenMillionRecords(benchmark::State& state) {
  warm_up();
  for (auto _ : state) {
    const long start = resident_kib();
    long refused = 0;
    for (int i = 0; i < 10'000'000; ++i) {
      if (!xlog::xTrace2a("bench", 2, "void worker()", "job %d finished with %d", i, 200)) {
        ++refused;
      }
    }
    state.counters["growth_MiB"] = static_cast<double>(resident_kib() - start) / 1024.0;
    state.counters["refused"] = static_cast<double>(refused);
  }
}
BENCHMARK(BM_ResidentAfterTenMillionRecords)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

// Counts every allocation of the process. GCC cannot tell that these replace the global ones.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  ++g_allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

BENCHMARK_MAIN();
