// Installing a depot whose one file entry is a tree of 10,000 small files, against `cp -a` of the
// same tree, run by hand:
//   installer_depot_install_benchmark [--benchmark_filter=...]
// Everything lives below a fresh host root in $TMPDIR (default /tmp) and goes at exit. The
// install includes every record save; the program's peak resident memory is reported as a
// counter (the engine's run is the largest part of this process).

#include <benchmark/benchmark.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <sys/resource.h>

#include <cstdlib>
#include <string>

#include "installer/src/engine.h"
#include "kelv/common_protocol/installer.pb.h"
#include "kelv/common_protocol/manifest.pb.h"
#include "kelv/common_protocol/updates.pb.h"
#include "protobuf/protobuf.h"
#include "support/files.h"
#include "support/host_root.h"
#include "support/shell.h"

namespace {

constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 100;

struct Fixture {
  kelv::testing::host_root root;
  kelv::protocol::updates::Depot depot;

  Fixture() {
    // The engine's lines go to a file, as in an installer run.
    spdlog::set_default_logger(spdlog::basic_logger_mt("bench", root / "bench.log"));
    spdlog::set_level(spdlog::level::debug);
    const std::string folder = root / "depot";
    kelv::testing::shell("mkdir -p " + kelv::testing::quote(folder + "/payload") + " && cd " +
                         kelv::testing::quote(folder + "/payload") + " && for d in $(seq 1 " +
                         std::to_string(kFolders) + "); do mkdir d$d; for f in $(seq 1 " +
                         std::to_string(kFilesPerFolder) +
                         "); do head -c 1024 /dev/urandom > d$d/f$f; done; done");
    kelv::protocol::manifest::Manifest manifest;
    auto* file = manifest.mutable_installer()->add_files();
    file->set_source("payload");
    file->set_destination("/Library/Bench");
    kelv::testing::write_file(folder + "/manifest.json",
                              kelv::util::protobuf::to_string(manifest, false, true));
    depot.set_name("bench");
    depot.set_local_folder(folder);
    depot.set_state(kelv::protocol::updates::Depot_State_PRESENT);
    depot.add_files("manifest.json");
  }
};

Fixture& fixture() {
  static Fixture instance;
  return instance;
}

void report_peak(benchmark::State& state) {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_cp_a(benchmark::State& state) {
  auto& f = fixture();
  const std::string target = kelv::testing::quote(f.root / "copy");
  for (auto _ : state) {
    kelv::testing::shell("cp -a " + kelv::testing::quote(f.root / "depot/payload") + " " + target);
    state.PauseTiming();
    kelv::testing::shell("rm -rf " + target);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_cp_a)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_install_depot(benchmark::State& state) {
  auto& f = fixture();
  kelv::installer::installer engine;
  for (auto _ : state) {
    if (!engine.install_depot(f.depot, {}, {}, true, nullptr)) std::abort();
    state.PauseTiming();
    kelv::testing::shell("rm -rf " + kelv::testing::quote(f.root / "Library/Bench") + " " +
                         kelv::testing::quote(f.root / "Users"));
    state.ResumeTiming();
  }
  report_peak(state);
}
BENCHMARK(BM_install_depot)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
