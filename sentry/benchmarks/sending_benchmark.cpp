// The sending step's cost with 0, 1 and 3 fast extra-data providers (each provider costs two
// thread starts per event) against two std::thread create-and-join pairs per provider, and the
// threads left alive by a provider that never returns.
//
//   sending_benchmark [--benchmark_filter=...]
//
// Events go to a reporter with a data source name that never starts, so each one runs the
// providers and waits in the pending queue (the oldest dropped past 10): nothing is sent.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "sentry/src/sentry.h"
#include "sentry/src/sentry_impl.h"

namespace {

using kelv::crash_reporting::sentry;

sentry& reporter_with(int providers) {
  sentry::s_instance.reset();
  kelv::util::singleton<sentry>::create_singleton("http://key@127.0.0.1:9/1");
  for (int i = 0; i < providers; ++i) {
    sentry::s_instance->engine().add_json_attachment("provider" + std::to_string(i), [] {
      return nlohmann::json{{"fast", true}};
    });
  }
  return *sentry::s_instance;
}

long live_threads() {
  long count = 0;
  if (DIR* tasks = ::opendir("/proc/self/task")) {
    while (const dirent* entry = ::readdir(tasks)) count += entry->d_name[0] != '.';
    ::closedir(tasks);
  }
  return count;
}

void BM_SendingStep(benchmark::State& state) {
  reporter_with(static_cast<int>(state.range(0)));
  for (auto _ : state) sentry::simple_event(kelv::crash_reporting::error, "bench", "event");
  sentry::s_instance.reset();
}

void BM_ThreadPairsPerProvider(benchmark::State& state) {
  const auto providers = state.range(0);
  for (auto _ : state) {
    for (int i = 0; i < providers; ++i) {
      std::thread outer([] { std::thread([] { benchmark::ClobberMemory(); }).join(); });
      outer.join();
    }
  }
}

void BM_HungProviderThreads(benchmark::State& state) {
  const auto previous = sentry::impl::set_provider_time_limit(std::chrono::milliseconds(1));
  auto never = std::make_shared<std::promise<void>>();
  std::shared_future<void> forever = never->get_future().share();
  sentry& reporter = reporter_with(0);
  reporter.engine().add_json_attachment("hung", [forever] {
    forever.wait();
    return nlohmann::json();
  });
  const long before = live_threads();
  for (auto _ : state) {
    for (int i = 0; i < 1000; ++i) sentry::simple_event(kelv::crash_reporting::error, "b", "e");
  }
  state.counters["threads_left_per_1000_events"] =
      static_cast<double>(live_threads() - before) / static_cast<double>(state.iterations());
  never->set_value();  // let them end
  sentry::s_instance.reset();
  sentry::impl::set_provider_time_limit(previous);
}

BENCHMARK(BM_SendingStep)->Arg(0)->Arg(1)->Arg(3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ThreadPairsPerProvider)->Arg(1)->Arg(3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HungProviderThreads)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  spdlog::default_logger()->set_level(spdlog::level::off);  // the engine's info lines
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
