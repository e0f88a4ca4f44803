// Whole-file reads and writes of 1 GiB against `cat a > b`, and a 4 KiB validated write against
// a python3 script doing the same create, write, fsync, replace and folder fsync.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "file/file.h"
#include "filesystem/file_io.h"
#include "platform/file_io.h"

namespace {

constexpr std::size_t kGiB = std::size_t{1} << 30;
// One iteration of either small-write benchmark does this many writes, so a reported time covers
// 200 replacements, not one.
constexpr int kSmallWrites = 200;

// A scratch folder removed when the program ends.
struct Scratch {
  std::string path;
  Scratch() {
    // A writable array, since mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/kelv-file-bench-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~Scratch() { std::filesystem::remove_all(path); }
};

const std::string& folder() {
  // Built on the first call and destroyed at normal program exit, so all benchmarks here share one
  // folder.
  static const Scratch scratch;
  return scratch.path;
}

const std::string& source() {
  // The lambda runs once, on the first call; its 1 GiB string is a temporary, freed before the
  // path is returned.
  static const std::string path = [] {
    const std::string p = folder() + "/source";
    kelv::filesystem::bin_write(p, std::string(kGiB, 'k'));
    return p;
  }();
  return path;
}

void BM_BinReadThenBinWrite1GiB(benchmark::State& state) {
  // Creates the file before the timed loop starts; otherwise the first iteration would also pay
  // for writing it.
  source();
  for (auto _ : state) {
    const std::string bytes = kelv::util::platform::bin_read(source());
    benchmark::DoNotOptimize(kelv::filesystem::bin_write(folder() + "/copy", bytes));
  }
}

void BM_BinRead1GiB(benchmark::State& state) {
  source();
  for (auto _ : state) benchmark::DoNotOptimize(kelv::util::platform::bin_read(source()).size());
}

void BM_BinWrite1GiB(benchmark::State& state) {
  // Filled once outside the loop, so only the write is timed.
  const std::string bytes(kGiB, 'w');
  for (auto _ : state)
    benchmark::DoNotOptimize(kelv::filesystem::bin_write(folder() + "/copy", bytes));
}

void BM_CatCopy1GiB(benchmark::State& state) {
  source();
  // The quotes keep each path one shell word. The shell does the redirection, so the time includes
  // starting it and cat.
  const std::string command = "cat '" + source() + "' > '" + folder() + "/cat-copy'";
  for (auto _ : state) benchmark::DoNotOptimize(std::system(command.c_str()));
}

void BM_ValidatedWrite4KiB(benchmark::State& state) {
  const std::string content(4096, 'v');
  kelv::util::file::synchronized_file_writer writer(folder() + "/small.json");
  for (auto _ : state) {
    for (int i = 0; i < kSmallWrites; ++i) {
      // The validator accepts everything, so its own cost is next to nothing.
      benchmark::DoNotOptimize(
          writer.write(content, false, [](const std::string&) { return true; }));
    }
  }
}

// The script times its own loop, so interpreter start-up is not counted.
void BM_PythonReplace4KiB(benchmark::State& state) {
  // The script stands in single quotes for the shell and so uses only double quotes inside. With
  // -c, sys.argv[1] is the folder and sys.argv[2] the write count.
  const std::string command =
      "python3 -c '\n"
      "import os, sys, time\n"
      "d = sys.argv[1]; target = os.path.join(d, \"py.json\"); data = b\"v\" * 4096\n"
      "start = time.perf_counter()\n"
      "for i in range(int(sys.argv[2])):\n"
      "    tmp = target + \".temp\"\n"
      "    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)\n"
      "    os.write(fd, data); os.fsync(fd); os.close(fd)\n"
      "    os.replace(tmp, target)\n"
      "    dfd = os.open(d, os.O_RDONLY); os.fsync(dfd); os.close(dfd)\n"
      "print(time.perf_counter() - start)\n"
      "' '" +
      folder() + "' " + std::to_string(kSmallWrites);
  for (auto _ : state) {
    double seconds = 0;
    if (std::FILE* pipe = ::popen(command.c_str(), "r")) {
      // Without a number to read, the iteration is recorded as 0 seconds.
      if (std::fscanf(pipe, "%lf", &seconds) != 1) seconds = 0;
      ::pclose(pipe);
    }
    // Hands over the time the script measured; this takes effect through UseManualTime in the
    // registration.
    state.SetIterationTime(seconds);
  }
}

BENCHMARK(BM_BinReadThenBinWrite1GiB)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BinRead1GiB)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BinWrite1GiB)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CatCopy1GiB)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ValidatedWrite4KiB)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_PythonReplace4KiB)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
