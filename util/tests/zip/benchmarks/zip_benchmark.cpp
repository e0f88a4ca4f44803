// Unpacking and digest speed against the system tools, run by hand:
//   util_zip_benchmark [--benchmark_filter=...]
// The fixture data (a 300 MB tree and its archive, a 1 GiB file) is made once below
// $TMPDIR (default /tmp) and removed at exit. Peak RSS of one unpacking is measured in a forked
// child and reported as a counter, next to the archive size and its largest entry.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "digest/crypto.h"
#include "zip/zip.h"

namespace {

namespace fs = std::filesystem;

struct Fixture {
  std::string dir;
  std::string archive;
  std::string big_file;
  uint64_t largest_entry = 0;

  Fixture() {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") + "/kelv-zip-bench-XXXXXX";
    dir = mkdtemp(pattern.data());
    std::mt19937_64 generator(42);
    auto random_text = [&](size_t size) {
      // Half-compressible content: random words from a small alphabet.
      std::string text(size, ' ');
      for (auto& c : text) c = static_cast<char>('a' + generator() % 16);
      return text;
    };
    auto random_bytes = [&](size_t size) {
      std::string bytes(size, '\0');
      for (size_t i = 0; i + 8 <= size; i += 8) {
        const uint64_t value = generator();
        std::memcpy(bytes.data() + i, &value, 8);
      }
      return bytes;
    };
    const std::string tree = dir + "/tree";
    for (int i = 0; i < 20'000; ++i) {
      const std::string folder = tree + "/small/" + std::to_string(i % 100);
      fs::create_directories(folder);
      std::ofstream(folder + "/" + std::to_string(i) + ".txt") << random_text(5'000);
    }
    fs::create_directories(tree + "/large");
    for (int i = 0; i < 4; ++i) {
      std::ofstream(tree + "/large/text" + std::to_string(i)) << random_text(25'000'000);
      std::ofstream(tree + "/large/bin" + std::to_string(i)) << random_bytes(25'000'000);
    }
    largest_entry = 25'000'000;
    archive = dir + "/tree.zip";
    const std::string command = "cd " + tree + " && zip -q -r -D " + archive + " .";
    if (std::system(command.c_str()) != 0) std::abort();
    big_file = dir + "/big";
    std::ofstream big(big_file, std::ios::binary);
    const std::string block = random_bytes(1 << 20);
    for (int i = 0; i < 1024; ++i) big << block;
  }
  ~Fixture() { fs::remove_all(dir); }
};

Fixture& fixture() {
  static Fixture instance;
  return instance;
}

void BM_UnzipFilesToFolder(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    const auto result = kelv::zip::UnzipFilesToFolder(f.archive, f.dir + "/ours");
    if (result.HasError()) state.SkipWithError(result.GetError().message.c_str());
    state.PauseTiming();
    fs::remove_all(f.dir + "/ours");
    state.ResumeTiming();
  }
  // Peak RSS of one run in a fresh child.
  const pid_t child = fork();
  if (child == 0) {
    const bool ok = kelv::zip::UnzipFilesToFolder(f.archive, f.dir + "/rss").HasValue();
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  rusage usage{};
  wait4(child, &status, 0, &usage);
  fs::remove_all(f.dir + "/rss");
  state.counters["peak_rss_MB"] = usage.ru_maxrss / 1024.0;
  state.counters["archive_plus_largest_MB"] =
      (fs::file_size(f.archive) + f.largest_entry) / 1048576.0;
}
BENCHMARK(BM_UnzipFilesToFolder)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_UnzipTool(benchmark::State& state) {
  auto& f = fixture();
  const std::string command = "unzip -o -q " + f.archive + " -d " + f.dir + "/tool";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("unzip failed");
    state.PauseTiming();
    fs::remove_all(f.dir + "/tool");
    state.ResumeTiming();
  }
}
BENCHMARK(BM_UnzipTool)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Sha256FromFile(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(kelv::util::crypto::sha256FromFile(f.big_file));
}
BENCHMARK(BM_Sha256FromFile)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Sha256sum(benchmark::State& state) {
  auto& f = fixture();
  const std::string command = "sha256sum " + f.big_file + " > /dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("sha256sum failed");
  }
}
BENCHMARK(BM_Sha256sum)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
