// The file phase of a depot installation against `cp -a` of the same tree: 10,000 files of 100 to
// 8,000 bytes in 1,000 folders, installed into an empty host root each iteration, with tracking.
// Prints the peak resident size at the end.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>

#include "installer/src/engine.h"
#include "kelv/common_protocol/installer.pb.h"
#include "kelv/common_protocol/updates.pb.h"

namespace kelv::installer {

// Times two ways of putting one generated tree in place: the engine's own file step and a
// shelled-out copy. Both benchmarks take the tree from a shared scratch folder, built on first use
// and removed at exit. The access class opens the engine's non-public install step and its
// installation record to the benchmark, which empties the target and the record off the clock
// before each timed pass.
class engine_test_access {
 public:
  static void install_files(installer& engine, const kelv::protocol::updates::Depot& depot,
                            const kelv::protocol::installer::Installer& description) {
    // Starts empty on each call and is dropped afterwards, so no group names carry over between
    // iterations.
    std::set<std::string> groups;
    engine._install_files(depot, description, {}, {}, groups);
  }
  static void clear(installer& engine) {
    // Record and index go together, so neither keeps entries from the previous iteration.
    engine.m_installation->Clear();
    engine.m_installation_index.reset();
  }
};

}  // namespace kelv::installer

namespace {

namespace stdfs = std::filesystem;

struct Scratch {
  std::string path;
  Scratch() {
    char tmpl[] = "/tmp/kelv-depot-bench-XXXXXX";
    path = ::mkdtemp(tmpl);
    // The fixed seed gives the same file sizes on every run, which keeps results comparable.
    std::mt19937 random(10);
    for (int folder = 0; folder < 1000; ++folder) {
      // Spreads the folders a hundred to a parent: folder 257 becomes d2/e257.
      const std::string dir =
          path + "/depot/tree/d" + std::to_string(folder / 100) + "/e" + std::to_string(folder);
      stdfs::create_directories(dir);
      for (int file = 0; file < 10; ++file) {
        // The remainder is 0 to 7900, so sizes run from 100 to 8000 bytes inclusive.
        std::ofstream(dir + "/f" + std::to_string(file)) << std::string(100 + random() % 7901, 'k');
      }
    }
    ::setenv("KELV_HOST_ROOT", (path + "/root").c_str(), 1);
    stdfs::create_directories(path + "/root");
  }
  ~Scratch() { stdfs::remove_all(path); }
};

Scratch& scratch() {
  static Scratch instance;
  return instance;
}

void BM_CpA(benchmark::State& state) {
  const std::string& base = scratch().path;
  for (auto _ : state) {
    state.PauseTiming();
    stdfs::remove_all(base + "/copy");
    stdfs::create_directories(base + "/copy");
    state.ResumeTiming();
    const std::string command = "cp -a " + base + "/depot/tree " + base + "/copy/";
    if (std::system(command.c_str()) != 0) state.SkipWithError("cp failed");
  }
}
BENCHMARK(BM_CpA)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_FilePhase(benchmark::State& state) {
  // Calling scratch() before the engine is constructed means KELV_HOST_ROOT is already set when
  // the engine starts.
  const std::string& base = scratch().path;
  kelv::installer::installer engine;
  kelv::protocol::updates::Depot depot;
  depot.set_local_folder(base + "/depot");
  kelv::protocol::installer::Installer description;
  // Relative to the depot's local folder, this names the same tree that BM_CpA copies.
  description.add_files()->set_source("tree");
  description.mutable_files(0)->set_destination("/Library/Bench");
  for (auto _ : state) {
    state.PauseTiming();
    stdfs::remove_all(base + "/root/Library");
    kelv::installer::engine_test_access::clear(engine);
    state.ResumeTiming();
    kelv::installer::engine_test_access::install_files(engine, depot, description);
  }
}
BENCHMARK(BM_FilePhase)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  // RUSAGE_SELF leaves out child processes, so the memory of cp is not counted, but building the
  // scratch tree is.
  std::printf("peak RSS: %ld KiB\n", usage.ru_maxrss);
  return 0;
}
