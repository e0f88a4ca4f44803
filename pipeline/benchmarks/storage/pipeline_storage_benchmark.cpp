// The cost of a depot state change in the file store (each one rewrites the whole depository file
// durably) against the floor for such a write: the same number of bytes written to a new file,
// flushed and renamed over the old one.
//
//   pipeline_storage_benchmark [--benchmark_...]   (folder: $KELV_BENCH_DIR, else /tmp)

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "kelv/common_protocol/updates.pb.h"
#include "pipeline_configuration.h"
#include "storage/pipeline_file_storage.h"

namespace {

namespace updates = kelv::protocol::updates;
using kelv::pipeline::pipeline_configuration;
using kelv::pipeline::pipeline_file_storage;

constexpr int kDepots = 300;
const updates::Depot::State kRoad[] = {updates::Depot::ABSENT,      updates::Depot::REQUESTED,
                                       updates::Depot::DOWNLOADING, updates::Depot::DOWNLOADED,
                                       updates::Depot::VERIFYING,   updates::Depot::VERIFIED,
                                       updates::Depot::PRESENT};
constexpr int kSteps = sizeof kRoad / sizeof kRoad[0] - 1;

std::string bench_folder() {
  const char* base = std::getenv("KELV_BENCH_DIR");
  std::string pattern = std::string(base ? base : "/tmp") + "/kelv-storage-bench-XXXXXX";
  return ::mkdtemp(pattern.data()) ? pattern : std::string();
}

updates::Depository build() {
  updates::Depository depository;
  depository.set_build_id("b1");
  depository.set_version("3.1.4");
  depository.set_branch("release");
  for (int i = 0; i < kDepots; ++i) {
    auto& depot = *depository.add_depots();
    depot.set_name("depot-" + std::to_string(i));
    depot.set_state(updates::Depot::ABSENT);
    depot.set_url("https://pipeline.example/capsules/depot-" + std::to_string(i));
    depot.set_mac(std::string(64, 'a'));
    depot.set_size(1000000u + static_cast<unsigned>(i));
    depot.set_required(i % 3 == 0);
    depot.mutable_signatures()->add_signatures()->set_signature(std::string(512, 'f'));
  }
  return depository;
}

// One iteration: the whole road of all 300 depots, 300 * 6 state changes.
void BM_DepositoryRoad(benchmark::State& state) {
  spdlog::set_level(spdlog::level::off);
  const std::string folder = bench_folder();
  auto store = std::make_shared<pipeline_file_storage>(std::make_shared<pipeline_configuration>(
      folder, "", "", "", "", "", "", "", std::vector<std::string>{},
      kelv::pipeline::pipeline_feature_flags{}, std::weak_ptr<kelv::pipeline::ireporting_handler>{},
      false, nullptr));
  const auto depository = build();
  for (auto _ : state) {
    state.PauseTiming();
    store->store_as_next(depository);
    state.ResumeTiming();
    for (int step = 0; step < kSteps; ++step) {
      for (const auto& depot : depository.depots()) {
        if (!store->update_depot_state("b1", depot.name(), kRoad[step], kRoad[step + 1])) {
          state.SkipWithError("state change refused");
          return;
        }
      }
    }
  }
  state.counters["bytes_per_write"] =
      static_cast<double>(std::filesystem::file_size(folder + "/next.json"));
  state.SetItemsProcessed(state.iterations() * kDepots * kSteps);
  std::filesystem::remove_all(folder);
}

// The same number of writes of a file of the same size: write, fsync, close, rename; with the
// argument 1 the folder is flushed after each rename as well.
void BM_PlainDurableWrites(benchmark::State& state) {
  const bool sync_folder = state.range(0) != 0;
  const std::string folder = bench_folder();
  // The size of a 300-depot depository file in the store's form.
  std::string text;
  {
    pipeline_file_storage store(std::make_shared<pipeline_configuration>(
        folder, "", "", "", "", "", "", "", std::vector<std::string>{},
        kelv::pipeline::pipeline_feature_flags{},
        std::weak_ptr<kelv::pipeline::ireporting_handler>{}, false, nullptr));
    spdlog::set_level(spdlog::level::off);
    store.store_as_next(build());
    text.assign(std::filesystem::file_size(folder + "/next.json"), 'x');
  }
  const std::string target = folder + "/plain.json";
  const std::string temporary = folder + "/.plain.json.tmp";
  for (auto _ : state) {
    for (int i = 0; i < kDepots * kSteps; ++i) {
      const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
          ::fsync(fd) != 0 || ::close(fd) != 0 ||
          ::rename(temporary.c_str(), target.c_str()) != 0) {
        state.SkipWithError("plain write failed");
        return;
      }
      if (sync_folder) {
        const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::fsync(dir);
        ::close(dir);
      }
    }
  }
  state.counters["bytes_per_write"] = static_cast<double>(text.size());
  state.SetItemsProcessed(state.iterations() * kDepots * kSteps);
  std::filesystem::remove_all(folder);
}

BENCHMARK(BM_DepositoryRoad)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainDurableWrites)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
