// Finding processes by executable name among about 500 running ones, against `pidof` asked for
// the same name in the same run. The processes are copies of `sleep` started here and killed at
// the end; one of them runs under a name of its own, which both searches look for.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/processes.h"

extern char** environ;

namespace {

constexpr int kProcesses = 500;

struct Population {
  std::string folder;
  std::vector<pid_t> pids;

  Population() {
    char pattern[] = "/tmp/kelv-proc-bench-XXXXXX";
    folder = ::mkdtemp(pattern);
    std::filesystem::copy_file("/bin/sleep", folder + "/kelvbench_sleep");
    std::filesystem::copy_file("/bin/sleep", folder + "/kelvbench_target");
    for (int i = 0; i < kProcesses; ++i) {
      const std::string program = folder + (i == 0 ? "/kelvbench_target" : "/kelvbench_sleep");
      char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("600"), nullptr};
      pid_t pid = -1;
      if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) == 0) {
        pids.push_back(pid);
      }
    }
  }
  ~Population() {
    for (const pid_t pid : pids) ::kill(pid, SIGKILL);
    for (const pid_t pid : pids) ::waitpid(pid, nullptr, 0);
    std::filesystem::remove_all(folder);
  }
};

Population& population() {
  static Population instance;
  return instance;
}

void BM_GetPidByProcessName(benchmark::State& state) {
  population();
  for (auto _ : state) {
    auto pids = kelv::util::platform::get_pid_by_process_name("kelvbench_target");
    if (pids.size() != 1) state.SkipWithError("target not found");
    benchmark::DoNotOptimize(pids);
  }
}
BENCHMARK(BM_GetPidByProcessName)->Unit(benchmark::kMillisecond);

// pidof started directly (no shell), its output thrown away, and waited for.
void BM_Pidof(benchmark::State& state) {
  population();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  char* argv[] = {const_cast<char*>("pidof"), const_cast<char*>("kelvbench_target"), nullptr};
  for (auto _ : state) {
    pid_t pid = -1;
    int status = -1;
    if (::posix_spawnp(&pid, "pidof", &actions, nullptr, argv, environ) != 0 ||
        ::waitpid(pid, &status, 0) != pid || status != 0) {
      state.SkipWithError("pidof failed");
    }
  }
  posix_spawn_file_actions_destroy(&actions);
}
BENCHMARK(BM_Pidof)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
