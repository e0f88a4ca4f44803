// Flag queries from several threads against the plainest locked lookup: one std::map find under
// a std::mutex, over the same names.

#include <benchmark/benchmark.h>

#include <map>
#include <mutex>
#include <string>

#include "feature_flags/features.h"
#include "feature_flags/keys.h"

namespace ff = kelv::util::feature_flags;

namespace {

std::map<std::string, bool> g_plain;
std::mutex g_plain_lock;

void set_up(const benchmark::State&) {
  ff::features::create_singleton();
  // Every other name of the table defined, as a list file and the cache would leave them.
  for (std::size_t i = 0; i < ff::keys::all.size(); i += 2) {
    ff::features::s_instance->add_feature_definition(ff::keys::all[i], true);
    g_plain[ff::keys::all[i]] = true;
  }
}

void tear_down(const benchmark::State&) { ff::features::s_instance.reset(); }

void BM_IsEnabled(benchmark::State& state) {
  const std::string name = ff::keys::all[static_cast<std::size_t>(state.thread_index()) * 7 + 1];
  for (auto _ : state) benchmark::DoNotOptimize(ff::is_enabled(name, false));
}
BENCHMARK(BM_IsEnabled)->Threads(4)->Setup(set_up)->Teardown(tear_down)->UseRealTime();

void BM_LockedMapLookup(benchmark::State& state) {
  const std::string name = ff::keys::all[static_cast<std::size_t>(state.thread_index()) * 7 + 1];
  for (auto _ : state) {
    std::lock_guard<std::mutex> guard(g_plain_lock);
    const auto found = g_plain.find(name);
    benchmark::DoNotOptimize(found == g_plain.end() ? false : found->second);
  }
}
BENCHMARK(BM_LockedMapLookup)->Threads(4)->Setup(set_up)->Teardown(tear_down)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
