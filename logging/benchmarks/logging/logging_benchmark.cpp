// Throughput of the filtered file sink and of the configured default logger against bare
// rotating sinks, and log export against zip(1).
//
//   logging_benchmark --benchmark_filter=Sink        messages through one logger
//   logging_benchmark --benchmark_filter=Default     the controller's default logger, 1 and 8
//   threads logging_benchmark --benchmark_filter=Export      ArchiveLogs and `zip -r -6` over ~80
//   MiB
//
// Files go to a scratch folder under $TMPDIR (or /tmp), removed at the end.

#include <benchmark/benchmark.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include "controller_impl/controller_impl.h"
#include "log/log.h"
#include "logging/config.h"
#include "logging/filtered_log_sink.h"
#include "logging_helper/logging_helper.h"

namespace {

namespace stdfs = std::filesystem;
using kelv::logging::Config;

// Made on the first call and shared from then on; the static's initialisation is safe when several
// threads arrive together. An empty TMPDIR counts as unset. mkdtemp replaces the X's in place, so
// it needs the string's own buffer, and without a folder the run aborts.
const std::string& scratch() {
  static const std::string folder = [] {
    const char* tmp = ::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kelv-logbench-XXXXXX";
    if (!::mkdtemp(pattern.data())) std::abort();
    return pattern;
  }();
  return folder;
}

// The filters edit the text in place and run as a chain. The second must check for empty, because
// the first may have cleared the text and back() on an empty string is undefined.
kelv::logging::MessageFilters twoFilters() {
  return {[](std::string& s) {
            if (s.find("BROADCAST /input_tracker/events") != std::string::npos) s.clear();
          },
          [](std::string& s) {
            if (!s.empty() && s.back() == '\n') s.pop_back();
          }};
}

// Does not match the first filter, so that one searches the whole text in vain; the final newline
// gives the second one work to do.
const std::string kMessage = "Downloader: job 42 finished with 200 after 1234 ms, 5678901 bytes\n";

// The text goes in ready-made as a view, so no formatting is timed. Each thread reports its own
// iterations and the library adds them up.
void logThrough(benchmark::State& state, const std::shared_ptr<spdlog::logger>& logger) {
  for (auto _ : state) {
    logger->log(spdlog::source_loc{__FILE__, __LINE__, "bench"}, spdlog::level::info,
                spdlog::string_view_t(kMessage.data(), kMessage.size()));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_SinkBareRotating(benchmark::State& state) {
  // 10485760 bytes is 10 MiB, with three rotated files. The file benchmarks share these limits and
  // the pattern, so that their differences come from the layers above the sink. The logger is not
  // registered, so repeated calls of this function cannot clash over its name.
  auto sink =
      std::make_shared<spdlog::sinks::rotating_file_sink_mt>(scratch() + "/bare.log", 10485760, 3);
  sink->set_pattern(Config::s_default_log_message_pattern);
  logThrough(state, std::make_shared<spdlog::logger>("bare", sink));
}
BENCHMARK(BM_SinkBareRotating);

void BM_SinkFilteredRotating(benchmark::State& state) {
  // Wraps the same kind of sink as the bare case; the gap between the two is the cost of the
  // wrapper and its filters.
  auto sink = std::make_shared<kelv::logging::FilteredLogSink>(
      std::make_shared<spdlog::sinks::rotating_file_sink_mt>(scratch() + "/filtered.log", 10485760,
                                                             3),
      twoFilters(), Config::s_default_log_message_pattern);
  logThrough(state, std::make_shared<spdlog::logger>("filtered", sink));
}
BENCHMARK(BM_SinkFilteredRotating);

void BM_DefaultBareRotatingLogger(benchmark::State& state) {
  // rotating_logger_mt registers the name and throws if it is taken. The library enters this
  // function several times, and once per thread, so the static is what keeps creation to one.
  static auto logger = [] {
    auto l =
        spdlog::rotating_logger_mt("bare_rotating", scratch() + "/bare_logger.log", 10485760, 3);
    l->set_pattern(Config::s_default_log_message_pattern);
    return l;
  }();
  logThrough(state, logger);
}
// With several threads the rate is taken from wall-clock time, so waiting for the sink's lock
// counts.
BENCHMARK(BM_DefaultBareRotatingLogger)->Threads(1)->Threads(8)->UseRealTime();

kelv::logging::ControllerImpl* configuredController() {
  // Created once and never deleted, so the configured logger stays in place for every later
  // benchmark.
  static auto* controller = [] {
    Config cfg("bench", "pilvex", kelv::logging::LoggingEnabled | kelv::logging::LoggingToFile,
               scratch() + "/configured/bench.log", "", {}, kelv::logging::LogLevel::Error,
               Config::s_default_log_message_pattern);
    cfg.addMessageFilterFunctions(twoFilters());
    auto* impl = new kelv::logging::ControllerImpl(cfg, kelv::logging::LogLevel::Error);
    impl->InitInternals();
    return impl;
  }();
  return controller;
}

// Through the shim, as module code logs: formatting and the default-logger lookup included.
void BM_DefaultConfiguredLogger(benchmark::State& state) {
  configuredController();
  for (auto _ : state) KELV_LOG_INFO("%s", kMessage.c_str());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DefaultConfiguredLogger)->Threads(1)->Threads(8)->UseRealTime();

// The same logger called as the bare one is: sink set, filters and file sink only.
void BM_DefaultConfiguredLoggerDirect(benchmark::State& state) {
  // Must come before the static below, which keeps whichever default logger is current when it is
  // first reached.
  configuredController();
  static auto logger = spdlog::default_logger();
  logThrough(state, logger);
}
BENCHMARK(BM_DefaultConfiguredLoggerDirect)->Threads(1)->Threads(8)->UseRealTime();

// Two folders of three rotated 10 MiB files and a live file of realistic log lines.
std::vector<std::string> exportInput() {
  static const std::vector<std::string> folders = [] {
    // The fixed seed gives the same lines on every run, so both archivers and repeated runs
    // compress equal input.
    std::mt19937 engine(7);
    auto random = [&engine] { return static_cast<unsigned>(engine()); };
    const char* words[] = {"Downloader", "job",     "finished", "router",   "message",
                           "queue",      "depot",   "verified", "capsule",  "pipeline",
                           "status",     "changed", "update",   "manifest", "installer"};
    std::vector<std::string> result;
    for (const char* name : {"a", "b"}) {
      const std::string folder = scratch() + "/export/" + name;
      stdfs::create_directories(folder);
      for (const char* suffix : {".1.log", ".2.log", ".3.log", ".log"}) {
        const std::string file = std::string(name) + suffix;
        std::ofstream out(folder + "/" + file);
        const std::size_t size = 10u << 20;
        std::size_t written = 0;
        // Checked before each line, so a file ends less than one line above 10 MiB. Two folders of
        // four such files make about 80 MiB.
        while (written < size) {
          // Large enough that nothing is cut: the prefix takes at most 72 characters, the eight
          // pairs at most 17 each, so 72 + 136 + 1 = 209. That matters because n, the length
          // snprintf reports, is used as an offset.
          char line[512];
          int n =
              std::snprintf(line, sizeof(line),
                            "[2026-12-16] [21:%02u:%02u.%03u] [:%u] [info] [%s.cpp:%u] [%u ms] ",
                            random() % 60, random() % 60, random() % 1000, 4000 + random() % 8,
                            words[random() % 15], random() % 900, random() % 40);
          for (int w = 0; w < 8; ++w) {
            n += std::snprintf(line + n, sizeof(line) - n, "%s %u ", words[random() % 15],
                               random() % 100000);
          }
          line[n++] = '\n';
          out.write(line, n);
          written += n;
        }
      }
      result.push_back(folder);
    }
    return result;
  }();
  return folders;
}

void BM_ExportArchiveLogs(benchmark::State& state) {
  const auto folders = exportInput();
  const std::string out = scratch() + "/export.zip";
  for (auto _ : state) {
    // The old archive goes first so that each round builds a new one; a missing file is no error
    // here. The removal is part of the measured time.
    stdfs::remove(out);
    if (!kelv::logging::LoggingHelper::ArchiveLogs(folders, out)) state.SkipWithError("failed");
  }
  state.counters["bytes"] = static_cast<double>(stdfs::file_size(out));
}
BENCHMARK(BM_ExportArchiveLogs)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_ExportZipTool(benchmark::State& state) {
  // Called to have the files on disk; the command names the folders itself.
  const auto folders = exportInput();
  const std::string out = scratch() + "/export-tool.zip";
  for (auto _ : state) {
    stdfs::remove(out);
    // Running from inside the export folder keeps the entry names relative, starting at a and b.
    std::string command = "cd " + scratch() + "/export && zip -q -r -6 " + out + " a b";
    if (std::system(command.c_str()) != 0) state.SkipWithError("zip failed");
  }
  state.counters["bytes"] = static_cast<double>(stdfs::file_size(out));
}
BENCHMARK(BM_ExportZipTool)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  // Written out instead of BENCHMARK_MAIN to get this step after the last benchmark. If none
  // needed the folder, scratch() creates it here just to be removed. The error_code form does not
  // throw, and a failed removal leaves the exit status at 0.
  stdfs::remove_all(scratch(), ec);
  return 0;
}
