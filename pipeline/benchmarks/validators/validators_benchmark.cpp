// The depot checks and the depot cache against the Unix tools doing the same work, on files of
// random bytes made once per size.
//
//   validators_benchmark [--benchmark_filter=...]
//   KELV_BENCH_SIZES_MIB=10,1024 (the default); KELV_BENCH_DIR: scratch folder (TMPDIR, /tmp).
//
// Wall-clock time per run: openssl dgst -sha256; openssl dgst -sha256 -binary followed by three
// openssl dgst -verify of that digest, of which the third verifies (the signatures are made over
// the file's SHA-256); cp and cp with a flush to the disk (dd conv=fsync) as the yardsticks;
// check_mac, check_signature with the same three signatures, and the cache's add from a file
// stream.
// Counters: MiB/s; peak_rss_KiB of a separate process doing the same digest or add (our driver).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <boost/filesystem/path.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ireporting_handler.h"
#include "kelv/common_protocol/updates.pb.h"
#include "pipeline_configuration.h"
#include "utils/string.h"
#include "validators/cache_manager.h"
#include "validators/depot_validators.h"

extern char** environ;

namespace {

std::string quote(const std::string& s) { return "'" + s + "'"; }

int run(const std::string& cmd) { return std::system(cmd.c_str()); }

std::string output_of(const std::string& cmd) {
  std::string out;
  if (FILE* pipe = ::popen(cmd.c_str(), "r")) {
    char buffer[4096];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
    ::pclose(pipe);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The scratch folder, removed at exit. Held through a pointer that is never freed: a static string
// would be destroyed before the clean-up registered while it was being made runs.
const std::string& scratch() {
  static const std::string* const dir = [] {
    const char* base = std::getenv("KELV_BENCH_DIR");
    if (!base) base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base && *base ? base : "/tmp") + "/kelv-validators-bench-XXXXXX";
    if (!mkdtemp(pattern.data())) std::abort();
    std::atexit([] { std::filesystem::remove_all(scratch()); });
    return new std::string(pattern);
  }();
  return *dir;
}

struct sample {
  std::string path;
  std::string mac;
  std::vector<std::string> signatures;       // two that fail, then the good one
  std::vector<std::string> signature_files;  // the same, as binary files for openssl
  std::string public_key;
};

// A file of random bytes per size, its digest, and signatures made by the fixture tool.
const sample& files(std::int64_t mib) {
  static std::map<std::int64_t, sample> made;
  auto found = made.find(mib);
  if (found != made.end()) return found->second;
  const std::string key = scratch() + "/key.pem";
  if (!std::filesystem::exists(key)) {
    if (run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + quote(key) +
            " 2>/dev/null && openssl pkey -in " + quote(key) + " -pubout -out " +
            quote(scratch() + "/public.pem")) != 0)
      std::abort();
  }
  sample s;
  s.path = scratch() + "/" + std::to_string(mib) + ".depot";
  if (run("head -c " + std::to_string(mib << 20) + " /dev/urandom > " + quote(s.path)) != 0)
    std::abort();
  s.mac = output_of("sha256sum " + quote(s.path) + " | cut -d' ' -f1");
  const std::string tool =
      "/usr/bin/python3 " +
      quote(std::string(KELV_SOURCE_DIR) + "/pipeline/tests/fixtures/pipeline_fixture.py");
  const std::string good = output_of(tool + " sign --key " + quote(key) + " --in " + quote(s.path));
  std::string bad = good;
  bad[10] = bad[10] == '0' ? '1' : '0';
  s.signatures = {bad, bad, good};
  for (std::size_t i = 0; i < s.signatures.size(); ++i) {
    s.signature_files.push_back(s.path + ".sig" + std::to_string(i));
    std::ofstream(s.signature_files.back(), std::ios::binary)
        << utils::string::DecodeHex(s.signatures[i]);
  }
  std::ifstream pem(scratch() + "/public.pem");
  std::stringstream text;
  text << pem.rdbuf();
  s.public_key = text.str();
  return made.emplace(mib, s).first->second;
}

kelv::protocol::updates::Depot_DownloadContext context(const sample& s) {
  kelv::protocol::updates::Depot_DownloadContext c;
  c.set_depot_name("bench");
  c.set_downloaded_temp_file_path(s.path);
  c.set_mac(s.mac);
  c.set_usage(kelv::protocol::updates::Depot::NEXT);
  for (const auto& signature : s.signatures) {
    c.mutable_signatures()->add_signatures()->set_signature(signature);
  }
  return c;
}

// Peak RSS in KiB of `argv` run as a child whose standard input is `input` (or inherited).
long child_peak_rss(const std::vector<std::string>& args, const std::string& input = "") {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!input.empty()) posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t child = -1;
  if (::posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  rusage usage{};
  ::wait4(child, &status, 0, &usage);
  return usage.ru_maxrss;
}

void set_rate(benchmark::State& state) {
  state.counters["MiB/s"] = benchmark::Counter(static_cast<double>(state.range(0)),
                                               benchmark::Counter::kIsIterationInvariantRate);
}

void BM_openssl_dgst_sha256(benchmark::State& state) {
  const sample& s = files(state.range(0));
  for (auto _ : state) {
    if (run("openssl dgst -sha256 " + quote(s.path) + " > /dev/null") != 0)
      state.SkipWithError("openssl dgst");
  }
  set_rate(state);
  state.counters["peak_rss_KiB"] =
      static_cast<double>(child_peak_rss({"/usr/bin/openssl", "dgst", "-sha256", s.path}));
}

// The file hashed once, then each signature tried on its digest until one verifies.
void BM_openssl_dgst_verify_third_valid(benchmark::State& state) {
  const sample& s = files(state.range(0));
  const std::string digest = s.path + ".sha256";
  std::string command = "openssl dgst -sha256 -binary " + quote(s.path) + " > " + quote(digest);
  for (const auto& signature : s.signature_files) {
    command += "; openssl dgst -sha256 -verify " + quote(scratch() + "/public.pem") +
               " -signature " + quote(signature) + " " + quote(digest) + " > /dev/null 2>&1";
  }
  for (auto _ : state) {
    if (run(command) != 0) state.SkipWithError("openssl dgst -verify");
  }
  set_rate(state);
}

void BM_check_mac(benchmark::State& state) {
  const sample& s = files(state.range(0));
  const auto c = context(s);
  for (auto _ : state) kelv::pipeline::depot_validators::check_mac(c, nullptr);
  set_rate(state);
  state.counters["peak_rss_KiB"] =
      static_cast<double>(child_peak_rss({VALIDATORS_DRIVER, "digest", s.path}));
}

void BM_check_signature_third_valid(benchmark::State& state) {
  const sample& s = files(state.range(0));
  const auto c = context(s);
  auto configuration = std::make_shared<kelv::pipeline::pipeline_configuration>(
      "", "", "", "", "", "", s.public_key, "", std::vector<std::string>{},
      kelv::pipeline::pipeline_feature_flags{}, std::weak_ptr<kelv::pipeline::ireporting_handler>(),
      false, nullptr);
  for (auto _ : state) {
    kelv::pipeline::depot_validators::check_signature(configuration, c, nullptr);
  }
  set_rate(state);
}

void BM_cp(benchmark::State& state) {
  const sample& s = files(state.range(0));
  const std::string copy = scratch() + "/copy";
  for (auto _ : state) {
    if (run("cp " + quote(s.path) + " " + quote(copy)) != 0) state.SkipWithError("cp");
    state.PauseTiming();
    std::filesystem::remove(copy);
    state.ResumeTiming();
  }
  set_rate(state);
}

// cp that also flushes the copy to the disk, as add does before it renames the entry into place.
void BM_cp_fsync(benchmark::State& state) {
  const sample& s = files(state.range(0));
  const std::string copy = scratch() + "/copy";
  for (auto _ : state) {
    if (run("dd if=" + quote(s.path) + " of=" + quote(copy) + " bs=1M conv=fsync status=none") != 0)
      state.SkipWithError("dd");
    state.PauseTiming();
    std::filesystem::remove(copy);
    state.ResumeTiming();
  }
  set_rate(state);
}

void BM_cache_add(benchmark::State& state) {
  const sample& s = files(state.range(0));
  const std::string folder = scratch() + "/cache";
  kelv::pipeline::simple_cache_manager cache{boost::filesystem::path(folder)};
  for (auto _ : state) {
    std::ifstream in(s.path, std::ios::binary);
    if (!cache.add(s.mac, in)) state.SkipWithError("add");
    state.PauseTiming();
    cache.remove(s.mac);
    state.ResumeTiming();
  }
  set_rate(state);
  state.counters["peak_rss_KiB"] =
      static_cast<double>(child_peak_rss({VALIDATORS_DRIVER, "add", folder, s.mac}, s.path));
  cache.remove(s.mac);
}

void sizes(benchmark::internal::Benchmark* b) {
  const char* env = std::getenv("KELV_BENCH_SIZES_MIB");
  std::stringstream list(env && *env ? env : "10,1024");
  std::string item;
  while (std::getline(list, item, ',')) b->Arg(std::stoll(item));
  b->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
}

BENCHMARK(BM_openssl_dgst_sha256)->Apply(sizes);
BENCHMARK(BM_openssl_dgst_verify_third_valid)->Apply(sizes);
BENCHMARK(BM_check_mac)->Apply(sizes);
BENCHMARK(BM_check_signature_third_valid)->Apply(sizes);
BENCHMARK(BM_cp)->Apply(sizes);
BENCHMARK(BM_cp_fsync)->Apply(sizes);
BENCHMARK(BM_cache_add)->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();
