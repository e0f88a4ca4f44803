// Walks a generated tree of 100,000 entries with the facade's recursive iterator and with the
// standard one, reading each entry and whether it is a folder.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "filesystem/directory.h"

namespace {

// 100 folders of 999 empty files, removed when the program ends.
struct Tree {
  std::string root;
  Tree() {
    char tmpl[] = "/tmp/kelv-walk-XXXXXX";
    root = ::mkdtemp(tmpl);
    for (int d = 0; d < 100; ++d) {
      const std::string sub = root + "/d" + std::to_string(d);
      std::filesystem::create_directory(sub);
      for (int f = 0; f < 999; ++f) {
        std::fclose(std::fopen((sub + "/f" + std::to_string(f)).c_str(), "w"));
      }
    }
  }
  ~Tree() { std::filesystem::remove_all(root); }
};

const std::string& tree() {
  static const Tree instance;
  return instance.root;
}

void BM_FacadeWalk(benchmark::State& state) {
  tree();
  for (auto _ : state) {
    std::size_t folders = 0, entries = 0;
    for (kelv::filesystem::recursive_directory_iterator it(tree()), end; it != end; ++it) {
      const auto& entry = *it;
      folders += entry.is_directory();
      ++entries;
    }
    benchmark::DoNotOptimize(folders);
    state.counters["entries"] = static_cast<double>(entries);
  }
}

void BM_StdWalk(benchmark::State& state) {
  tree();
  for (auto _ : state) {
    std::size_t folders = 0, entries = 0;
    for (std::filesystem::recursive_directory_iterator it(tree()), end; it != end; ++it) {
      const auto& entry = *it;
      folders += entry.is_directory();
      ++entries;
    }
    benchmark::DoNotOptimize(folders);
    state.counters["entries"] = static_cast<double>(entries);
  }
}

BENCHMARK(BM_FacadeWalk)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdWalk)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
