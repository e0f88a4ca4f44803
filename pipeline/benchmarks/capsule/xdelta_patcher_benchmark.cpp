// xdelta_patcher against `xdelta3 -d` on pairs made by the fixture tool's moved-blocks kind
// (random source, 2 % scattered edits, a 1 MiB insertion, swapped 1 MiB blocks).
//
//   xdelta_patcher_benchmark [--benchmark_filter=...]
//   KELV_BENCH_SIZES_MIB=64,256,1024 (default 64,256); KELV_BENCH_DIR: scratch folder (TMPDIR).
//
// Counters: MiB/s of output; source_reads_per_MiB (block reads of the source per MiB of output);
// peak_rss_KiB of a separate process patching the same files (our driver, or xdelta3 -d).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "capsule/xdelta_patcher.h"

namespace {

// Makes a path one shell word even with spaces in it. The string must hold no single quote, which
// would end the quoting early.
std::string quote(const std::string& s) { return "'" + s + "'"; }

// Returns the raw status of std::system, so callers compare it with 0 only; other values are not
// plain exit codes.
int run(const std::string& cmd) { return std::system(cmd.c_str()); }

const std::string& scratch() {
  static const std::string dir = [] {
    // TMPDIR is consulted only when KELV_BENCH_DIR is unset; a variable that is set but empty
    // leads to /tmp.
    const char* base = std::getenv("KELV_BENCH_DIR");
    if (!base) base = std::getenv("TMPDIR");
    // mkdtemp replaces the six X characters in place, so pattern holds the real folder name
    // afterwards.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/kelv-xdelta-bench-XXXXXX";
    if (!mkdtemp(pattern.data())) std::abort();
    std::atexit([] { std::filesystem::remove_all(scratch()); });
    return pattern;
  }();
  return dir;
}

// old, new and one delta per option set, made once per size.
std::string files(std::uint64_t mib, const std::string& options) {
  // Common prefix of the files of one size, for example <scratch>/64; callers append .old, .new,
  // .ours and so on.
  const std::string base = scratch() + "/" + std::to_string(mib);
  const std::string tool =
      "/usr/bin/python3 " +
      quote(std::string(KELV_SOURCE_DIR) + "/pipeline/tests/fixtures/pipeline_fixture.py");
  // The pair depends on the size alone, so both option sets patch the same input. The tool takes
  // bytes: 64 << 20 is 67108864.
  if (!std::filesystem::exists(base + ".old")) {
    if (run(tool + " pair moved-blocks --size " + std::to_string(mib << 20) + " --old " +
            quote(base + ".old") + " --new " + quote(base + ".new")) != 0)
      std::abort();
  }
  // Any non-empty options map to .none, so a further option set needs its own suffix or it would
  // reuse the delta of "-S none". delta_path must build the same name.
  const std::string delta = base + (options.empty() ? ".default" : ".none") + ".vcdiff";
  if (!std::filesystem::exists(delta)) {
    // The options stay unquoted so that the shell splits "-S none" into two arguments.
    if (run(tool + " delta --source " + quote(base + ".old") + " --target " + quote(base + ".new") +
            " --out " + quote(delta) + " -- " + options) != 0)
      std::abort();
  }
  return base;
}

std::string delta_path(const std::string& base, const std::string& options) {
  return base + (options.empty() ? ".default" : ".none") + ".vcdiff";
}

// Counts repositionings of the source: one per block the decoder reads.
class counting_buf : public std::filebuf {
 public:
  std::uint64_t seeks = 0;

 protected:
  // seekg with an absolute position arrives here and seekg with an offset in seekoff, so both are
  // overridden to count either style.
  pos_type seekpos(pos_type pos, std::ios_base::openmode which) override {
    ++seeks;
    return std::filebuf::seekpos(pos, which);
  }
  pos_type seekoff(off_type off, std::ios_base::seekdir dir,
                   std::ios_base::openmode which) override {
    ++seeks;
    return std::filebuf::seekoff(off, dir, which);
  }
};

// Runs the command under GNU time and returns its peak memory in KiB, or -1 when the command fails
// or the report has no such line. The report also receives the command's own stderr, hence the
// search through all lines.
long peak_rss_kib(const std::string& cmd, const std::string& report) {
  if (run("/usr/bin/time -v " + cmd + " 2>" + quote(report) + " >/dev/null") != 0) return -1;
  std::ifstream in(report);
  std::string line;
  while (std::getline(in, line)) {
    const auto at = line.find("Maximum resident set size (kbytes): ");
    // The label is 36 characters long, its final space included, so the number starts at that
    // offset; counting from the match skips the indentation.
    if (at != std::string::npos) return std::stol(line.substr(at + 36));
  }
  return -1;
}

// "-S none" is the xdelta3 switch that turns secondary compression off.
const char* option_sets[] = {"", "-S none"};

void BM_Patch(benchmark::State& state, std::uint64_t mib, std::string options) {
  const std::string base = files(mib, options);
  const std::string delta = delta_path(base, options);
  std::uint64_t reads = 0;
  for (auto _ : state) {
    counting_buf buf;
    buf.open(base + ".old", std::ios::in | std::ios::binary);
    std::istream src(&buf);
    std::ifstream patch(delta, std::ios::binary);
    std::ofstream out(base + ".ours", std::ios::binary | std::ios::trunc);
    kelv::pipeline::xdelta_patcher().patch(&src, &patch, &out, {});
    out.close();
    // Each iteration has a fresh buffer, so this keeps the count of the last run instead of a sum
    // and can be divided by the size of one output.
    reads = buf.seeks;
  }
  const double out_mib = static_cast<double>(std::filesystem::file_size(base + ".new")) / (1 << 20);
  // kIsRate divides by the elapsed time, so the value must cover all iterations: 3 runs of 65 MiB
  // count as 195 MiB.
  state.counters["MiB/s"] =
      benchmark::Counter(out_mib * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["source_reads_per_MiB"] = reads / out_mib;
  state.counters["delta_KiB"] = std::filesystem::file_size(delta) / 1024.0;
  state.counters["peak_rss_KiB"] =
      peak_rss_kib(quote(XDELTA_PATCH_DRIVER) + " " + quote(base + ".old") + " " + quote(delta) +
                       " " + quote(base + ".ours"),
                   base + ".time");
  // Compared after the loop, so the check is not timed; a difference marks the benchmark as
  // failed.
  if (run("cmp -s " + quote(base + ".ours") + " " + quote(base + ".new")) != 0)
    state.SkipWithError("wrong output");
}

void BM_Xdelta3Decode(benchmark::State& state, std::uint64_t mib, std::string options) {
  const std::string base = files(mib, options);
  const std::string delta = delta_path(base, options);
  // -f lets xdelta3 overwrite the output of the previous iteration; without it the second run
  // would refuse the existing file. The measured time includes starting the shell and the process.
  const std::string cmd = "xdelta3 -d -f -s " + quote(base + ".old") + " " + quote(delta) + " " +
                          quote(base + ".theirs");
  for (auto _ : state) {
    if (run(cmd) != 0) state.SkipWithError("xdelta3 -d failed");
  }
  const double out_mib = static_cast<double>(std::filesystem::file_size(base + ".new")) / (1 << 20);
  state.counters["MiB/s"] =
      benchmark::Counter(out_mib * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["peak_rss_KiB"] = peak_rss_kib(cmd, base + ".time");
}

// Splits the list at commas, "64,256" giving 64 and 256. Each item must begin with a number, since
// stoull throws otherwise.
std::vector<std::uint64_t> sizes() {
  std::vector<std::uint64_t> out;
  const char* env = std::getenv("KELV_BENCH_SIZES_MIB");
  std::stringstream in(env ? env : "64,256");
  for (std::string item; std::getline(in, item, ',');) out.push_back(std::stoull(item));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // Registered at run time because the sizes come from the environment. Input files are made when
  // a benchmark first runs, so sizes excluded by a filter cost nothing.
  for (std::uint64_t mib : sizes()) {
    for (const char* options : option_sets) {
      const std::string label = std::to_string(mib) + "MiB/" + (*options ? "S_none" : "default");
      benchmark::RegisterBenchmark(("patch/" + label).c_str(), BM_Patch, mib, std::string(options))
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->Iterations(3);
      // The decoding happens in a child process, whose work this process's CPU time would not
      // show, so the rate needs real time.
      benchmark::RegisterBenchmark(("xdelta3_d/" + label).c_str(), BM_Xdelta3Decode, mib,
                                   std::string(options))
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->Iterations(3);
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
