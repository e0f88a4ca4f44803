// The uninstall removals against `rm -rf` of an identical tree: 10,000 recorded files in 50
// folders (copied untimed with `cp -a` before each iteration), the three members as an uninstall
// calls them, with their record saves, logging to a file at info level. A third benchmark times
// the record saves alone as the members make them. Prints the peak resident size at the end.

#include <benchmark/benchmark.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "installer/src/engine.h"
#include "kelv/common_protocol/installer.pb.h"

namespace kelv::installer {

class engine_test_access {
 public:
  static kelv::protocol::installer::Installation& record(installer& engine) {
    return *engine.m_installation;
  }
  static void save(installer& engine) { engine._save_installation(); }
};

}  // namespace kelv::installer

namespace {

namespace stdfs = std::filesystem;
using access = kelv::installer::engine_test_access;

constexpr int s_folders = 50;
constexpr int s_files_per_folder = 200;

struct Scratch {
  std::string path;
  Scratch() {
    char model[] = "/tmp/kelv-removals-bench-XXXXXX";
    path = ::mkdtemp(model);
    for (int folder = 0; folder < s_folders; ++folder) {
      const std::string dir = path + "/tree/Bench/d" + std::to_string(folder);
      stdfs::create_directories(dir);
      for (int file = 0; file < s_files_per_folder; ++file) {
        std::ofstream(dir + "/f" + std::to_string(file)) << std::string(100 + file * 7, 'k');
      }
    }
    ::setenv("KELV_HOST_ROOT", (path + "/root").c_str(), 1);
    // The parent folder holds another item, so it stays between iterations.
    stdfs::create_directories(path + "/root/Library/Other");
    stdfs::create_directories(path + "/copy");
    auto logger = spdlog::basic_logger_mt("bench", path + "/uninstall.log");
    logger->set_level(spdlog::level::info);
    spdlog::set_default_logger(logger);
  }
  ~Scratch() { stdfs::remove_all(path); }
};

Scratch& scratch() {
  static Scratch instance;
  return instance;
}

void copy_tree(const std::string& to, benchmark::State& state) {
  const std::string command = "cp -a " + scratch().path + "/tree/Bench " + to;
  if (std::system(command.c_str()) != 0) state.SkipWithError("cp failed");
}

// The record an installation of the tree leaves: every file, the tree's folders and its parent.
void record_tree(kelv::protocol::installer::Installation& record, const std::string& bench) {
  record.Clear();
  record.add_folders()->set_path(stdfs::path(bench).parent_path().string());
  record.add_folders()->set_path(bench);
  for (int folder = 0; folder < s_folders; ++folder) {
    const std::string dir = bench + "/d" + std::to_string(folder);
    record.add_folders()->set_path(dir);
    for (int file = 0; file < s_files_per_folder; ++file) {
      record.add_files()->set_path(dir + "/f" + std::to_string(file));
    }
  }
}

void BM_RmRf(benchmark::State& state) {
  const std::string target = scratch().path + "/copy/Bench";
  for (auto _ : state) {
    state.PauseTiming();
    copy_tree(target, state);
    state.ResumeTiming();
    if (std::system(("rm -rf " + target).c_str()) != 0) state.SkipWithError("rm failed");
  }
}
BENCHMARK(BM_RmRf)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_UninstallMembers(benchmark::State& state) {
  kelv::installer::installer engine;
  const std::string bench = scratch().path + "/root/Library/Bench";
  auto& record = access::record(engine);
  for (auto _ : state) {
    state.PauseTiming();
    copy_tree(bench, state);
    record_tree(record, bench);
    state.ResumeTiming();
    engine._uninstall_files();
    engine._uninstall_folders();
    engine._uninstall_renamed();
  }
  if (stdfs::exists(bench)) state.SkipWithError("the tree stayed");
  // One save at the end of the files, one after each folder removed (the tree's 51; the
  // existing parent stays).
  state.counters["saves"] = 1 + s_folders + 1;
}
BENCHMARK(BM_UninstallMembers)->Unit(benchmark::kMillisecond)->Iterations(5);

// The same saves alone: the record without files, then one folder fewer each time.
void BM_SavesAlone(benchmark::State& state) {
  kelv::installer::installer engine;
  const std::string bench = scratch().path + "/root/Library/Bench";
  auto& record = access::record(engine);
  for (auto _ : state) {
    state.PauseTiming();
    record_tree(record, bench);
    record.clear_files();
    state.ResumeTiming();
    access::save(engine);
    for (int left = s_folders + 1; left > 0; --left) {
      record.mutable_folders()->RemoveLast();
      access::save(engine);
    }
  }
  state.counters["saves"] = 1 + s_folders + 1;
}
BENCHMARK(BM_SavesAlone)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("peak RSS: %ld KiB\n", usage.ru_maxrss);
  return 0;
}
