// Choosing the report attachments (the four newest files of each of two folders of 10,000 files)
// against `ls -t <folder> | head -4` per folder in the same run. Prints the peak resident size
// growth across the attachment runs at the end.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "SentryInstaller.h"

namespace {

constexpr int kFilesPerFolder = 10000;

// Builds the test data once and deletes it again. The constructor makes a fresh temporary
// directory with two folders of dated files and registers each folder with SentryInstaller; the
// destructor removes the whole tree.
struct Folders {
  std::string path;
  Folders() {
    char pattern[] = "/tmp/kelv-attachments-bench-XXXXXX";
    path = ::mkdtemp(pattern);
    for (const char* name : {"/a", "/b"}) {
      const std::string folder = path + name;
      std::filesystem::create_directories(folder);
      for (int i = 0; i < kFilesPerFolder; ++i) {
        const std::string file = folder + "/log" + std::to_string(i) + ".txt";
        std::ofstream(file) << i;
        // 7919 shares no factor with 10000, so every file in a folder gets its own second and
        // creation order tells nothing about age: file 0 gets offset 0, file 1 gets 7919, file 2
        // gets 15838 % 10000 = 5838.
        const timespec times[2] = {{1700000000 + (i * 7919) % kFilesPerFolder, 0},
                                   {1700000000 + (i * 7919) % kFilesPerFolder, 0}};
        ::utimensat(AT_FDCWD, file.c_str(), times, 0);
      }
      SentryInstaller::addDirectoryWithAttachments(folder);
    }
  }
  ~Folders() { std::filesystem::remove_all(path); }
};

Folders& folders() {
  // Made on first use and destroyed at normal exit, which is when the files go.
  static Folders made;
  return made;
}

long peak_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

long g_peak_before = 0;

void BM_GetAllAttachmentFiles(benchmark::State& state) {
  // Creates the files before the timed loop and before the peak is read, so neither figure
  // includes making them.
  folders();
  g_peak_before = peak_kib();
  for (auto _ : state) {
    auto files = SentryInstaller::getAllAttachmentFiles();
    if (files.size() != 8) state.SkipWithError("not eight files");
    benchmark::DoNotOptimize(files);
  }
}
BENCHMARK(BM_GetAllAttachmentFiles)->Unit(benchmark::kMillisecond);

void BM_LsTimeHead(benchmark::State& state) {
  const std::string command = "ls -t " + folders().path + "/a | head -4 >/dev/null; ls -t " +
                              folders().path + "/b | head -4 >/dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("ls failed");
  }
}
BENCHMARK(BM_LsTimeHead)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  // RUSAGE_SELF leaves child processes out, so the shells and ls runs of the other benchmark do
  // not count here.
  std::printf("peak resident size growth over the attachment runs: %ld KiB\n",
              peak_kib() - g_peak_before);
  benchmark::Shutdown();
  return 0;
}
