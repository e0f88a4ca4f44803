// Unpacking and digest speed against the system tools, run by hand:
//   util_zip_benchmark [--benchmark_filter=...]
// The fixture data is made once below $TMPDIR (default /tmp), each piece when a benchmark first
// needs it, and removed at exit: one 300 MB file deflated, 2,000 small files, archives of 64 MiB
// and 1 GiB, a 1 GiB file to digest. Every unpacking runs in a fresh process (this program started
// again with --unpack, or `unzip -o -q`), so that its peak resident memory is its own; the peak is
// reported as a counter.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "digest/crypto.h"
#include "zip/zip.h"

namespace {

namespace fs = std::filesystem;

std::string self;  // this program, for the child processes

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) std::abort();
}

struct Fixture {
  std::string dir;
  std::mt19937_64 generator{42};

  Fixture() {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") + "/kelv-zip-bench-XXXXXX";
    dir = mkdtemp(pattern.data());
  }
  ~Fixture() { fs::remove_all(dir); }

  // Half-compressible content: random letters from a small alphabet.
  std::string random_text(size_t size) {
    std::string text(size, ' ');
    for (auto& c : text) c = static_cast<char>('a' + generator() % 16);
    return text;
  }

  // The archive `name`.zip, made once by `make` in the folder `name`.
  template <typename Make>
  const std::string& archive(const std::string& name, std::string& cached, Make make,
                             const std::string& options = "-q -r") {
    if (cached.empty()) {
      const std::string folder = dir + "/" + name;
      fs::create_directories(folder);
      make(folder);
      cached = dir + "/" + name + ".zip";
      run("cd " + folder + " && zip " + options + " " + cached + " . && rm -rf " + folder);
    }
    return cached;
  }

  std::string large, small, mib64, gib1, big_file;

  const std::string& large_archive() {
    return archive("large", large, [&](const std::string& folder) {
      std::ofstream(folder + "/large.txt") << random_text(300'000'000);
    });
  }
  const std::string& small_archive() {
    return archive("small", small, [&](const std::string& folder) {
      for (int i = 0; i < 2'000; ++i) {
        const std::string sub = folder + "/" + std::to_string(i % 40);
        fs::create_directories(sub);
        std::ofstream(sub + "/" + std::to_string(i) + ".txt") << random_text(2'000 + i);
      }
    });
  }
  // Random bytes, deflated: the archive is about as large as its content.
  const std::string& random_archive(std::string& cached, const std::string& name, size_t mib) {
    return archive(
        name, cached,
        [&](const std::string& folder) {
          run("openssl rand -out " + folder + "/random.bin " + std::to_string(mib << 20));
        },
        "-q -1 -r");
  }
};

Fixture& fixture() {
  static Fixture instance;
  return instance;
}

// Runs `argv` in a fresh process; gives its peak resident memory in MiB.
double run_child(const std::vector<std::string>& argv) {
  const pid_t child = fork();
  if (child == 0) {
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(child, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
  return usage.ru_maxrss / 1024.0;
}

enum class Into { empty_folder, existing_tree };

void unpack(benchmark::State& state, const std::string& archive, bool ours, Into into) {
  const std::string out = fixture().dir + "/out";
  fs::remove_all(out);
  const auto command = [&]() -> std::vector<std::string> {
    if (ours) return {self, "--unpack", archive, out};
    return {"unzip", "-o", "-q", archive, "-d", out};
  };
  if (into == Into::existing_tree) run_child(command());
  double peak = 0;
  for (auto _ : state) {
    peak = std::max(peak, run_child(command()));
    if (into == Into::empty_folder) {
      state.PauseTiming();
      fs::remove_all(out);
      state.ResumeTiming();
    }
  }
  fs::remove_all(out);
  state.counters["peak_rss_MiB"] = peak;
  state.counters["archive_MiB"] = fs::file_size(archive) / 1048576.0;
}

#define UNPACK_BENCHMARKS(NAME, ARCHIVE, INTO)                                            \
  void BM_Ours_##NAME(benchmark::State& state) { unpack(state, ARCHIVE, true, INTO); }    \
  BENCHMARK(BM_Ours_##NAME)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime(); \
  void BM_Unzip_##NAME(benchmark::State& state) { unpack(state, ARCHIVE, false, INTO); }  \
  BENCHMARK(BM_Unzip_##NAME)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

UNPACK_BENCHMARKS(Large300MB, fixture().large_archive(), Into::empty_folder)
UNPACK_BENCHMARKS(Small2000, fixture().small_archive(), Into::empty_folder)
UNPACK_BENCHMARKS(Small2000OverExisting, fixture().small_archive(), Into::existing_tree)
UNPACK_BENCHMARKS(Random64MiB, fixture().random_archive(fixture().mib64, "mib64", 64),
                  Into::empty_folder)
UNPACK_BENCHMARKS(Random1GiB, fixture().random_archive(fixture().gib1, "gib1", 1024),
                  Into::empty_folder)

const std::string& big_file() {
  auto& f = fixture();
  if (f.big_file.empty()) {
    f.big_file = f.dir + "/big";
    run("openssl rand -out " + f.big_file + " " + std::to_string(1 << 30));
  }
  return f.big_file;
}

void BM_Sha256FromFile(benchmark::State& state) {
  const std::string& file = big_file();
  for (auto _ : state) benchmark::DoNotOptimize(kelv::util::crypto::sha256FromFile(file));
}
BENCHMARK(BM_Sha256FromFile)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Sha256sum(benchmark::State& state) {
  const std::string command = "sha256sum " + big_file() + " > /dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("sha256sum failed");
  }
}
BENCHMARK(BM_Sha256sum)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--unpack") == 0) {
    return kelv::zip::UnzipFilesToFolder(argv[2], argv[3]).HasValue() ? 0 : 1;
  }
  self = fs::canonical("/proc/self/exe").string();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
