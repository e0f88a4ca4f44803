// Joining a split supported-devices document against nlohmann/json doing the same parse and merge
// by hand, on 20 plain parts made once (about 1 MiB of device entries each).
//
//   npi_builder_benchmark [--benchmark_filter=...]
//   npi_builder_benchmark --once | --once-alone   (one join, by the builder or by nlohmann/json
//   alone; for peak-RSS readings with /usr/bin/time -v)
//   KELV_BENCH_DIR: scratch folder (TMPDIR, /tmp).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "capsule/fuzz/capsule_input.h"
#include "npi_builder/npi_data_builder.h"
#include "storage/json_utils.h"

namespace {

constexpr int kParts = 20;
constexpr std::size_t kPartBytes = 1 << 20;

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The depot folder with data/devices.json and its parts, made once and removed at exit.
const std::string& depot() {
  static const std::string* const dir = [] {
    const char* base = std::getenv("KELV_BENCH_DIR");
    if (base == nullptr) base = std::getenv("TMPDIR");
    std::string pattern = std::string(base ? base : "/tmp") + "/npi-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    auto* made = new std::string(pattern);
    std::filesystem::create_directories(*made + "/data");
    nlohmann::json files = nlohmann::json::array();
    for (int part = 0; part < kParts; ++part) {
      std::string text = R"({"devices":[)";
      for (int entry = 0; text.size() < kPartBytes; ++entry) {
        if (entry != 0) text += ",";
        const std::string id = std::to_string(part) + "-" + std::to_string(entry);
        text += R"({"modelId":"m)" + id + R"(","displayName":"Device )" + id +
                R"(","type":"MOUSE","thumbnail":"pipeline://kelvpilvex/t/)" + id +
                R"(.png","capabilities":{"sleepTimer":true,"mstateCount":3},"modes":[{)"
                R"("interfaces":[{"type":"HIDIO","id":"i)" +
                id + R"(","extendedModel":7,"derivatives":[]}]}]})";
      }
      text += "]}";
      const std::string name = "data/part" + std::to_string(part) + ".json";
      std::ofstream(*made + "/" + name, std::ios::binary) << text;
      files.push_back("pipeline://kelvpilvex/" + name);
    }
    std::ofstream(*made + "/data/devices.json") << nlohmann::json{{"files", files}}.dump();
    std::atexit([] { std::filesystem::remove_all(depot()); });
    return made;
  }();
  return *dir;
}

std::size_t join_with_builder() {
  kelv::pipeline::npi_data_builder builder(
      std::make_shared<kelv::pipeline::fuzzing::one_key_storage>(), depot());
  builder.proto_from_root_json_file(
      kelv::util::pipeline_uri("pipeline://kelvpilvex/data/devices.json"));
  return builder.get_result_string().size();
}

void BM_Builder(benchmark::State& state) {
  std::size_t size = 0;
  for (auto _ : state) size = join_with_builder();
  state.counters["merged_MiB"] = static_cast<double>(size) / (1 << 20);
}

// The same reading, parsing, merging and dumping with nlohmann/json alone.
std::size_t join_alone() {
  const auto root = nlohmann::json::parse(read_all(depot() + "/data/devices.json"));
  nlohmann::json merged;
  for (const auto& uri : root.at("files")) {
    const std::string path = uri.get<std::string>().substr(std::strlen("pipeline://kelvpilvex/"));
    kelv::pipeline::json_utils::json_merge_patch_arrays(
        merged, nlohmann::json::parse(read_all(depot() + "/" + path)));
  }
  return merged.dump().size();
}

void BM_NlohmannAlone(benchmark::State& state) {
  std::size_t size = 0;
  for (auto _ : state) size = join_alone();
  state.counters["merged_MiB"] = static_cast<double>(size) / (1 << 20);
}

BENCHMARK(BM_Builder)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannAlone)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  depot();  // made before any timing
  if (argc == 2 && std::strcmp(argv[1], "--once") == 0) {
    std::printf("merged bytes: %zu\n", join_with_builder());
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--once-alone") == 0) {
    std::printf("merged bytes: %zu\n", join_alone());
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
