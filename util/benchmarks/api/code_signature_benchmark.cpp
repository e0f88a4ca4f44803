// IsTrustedByOS on a signed 200 MB bundle of many files, against the same check by the shell:
// find | sort | xargs sha256sum for the code directory, then openssl cms -verify over it.
//
//   cmake --preset bench && ninja -C <tree> util_api_benchmark && <tree>/.../util_api_benchmark

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>

#include "api/code_signature.h"
#include "compat/security/static_code.h"

namespace {

// Throws on any nonzero exit status, so a failed setup step ends the run instead of leaving a
// half-built bundle to be measured.
void sh(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

struct Bundle {
  Bundle() {
    char tmpl[] = "/tmp/kelv-sign-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    // The variable points the process at this folder, and the commands below put ca.pem under its
    // /etc/kelv/trust.
    const std::string root = dir + "/root";
    ::setenv("KELV_HOST_ROOT", root.c_str(), 1);
    const std::string req =
        "openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj ";
    // The same request text serves twice: with -x509 it gives the self-signed root, without it the
    // request that the root then signs as a code-signing leaf.
    sh("cd " + dir + " && mkdir -p " + root + "/etc/kelv/trust && " + req +
       "/CN=Root -x509 -days 2 -keyout ca.key -out ca.pem 2>/dev/null && cp ca.pem " + root +
       "/etc/kelv/trust/ && printf 'extendedKeyUsage=codeSigning\\n' > leaf.ext && " + req +
       "/CN=Leaf -keyout leaf.key -out leaf.csr 2>/dev/null && openssl x509 -req -in leaf.csr"
       " -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile leaf.ext -out leaf.pem"
       " 2>/dev/null");
    bundle = dir + "/Big.app";
    // 800 files of 256 KiB in 40 folders: 200 MiB.
    std::mt19937_64 random(1);
    std::string block(256 << 10, '\0');
    for (int d = 0; d < 40; ++d) {
      const std::string folder = bundle + "/Contents/Resources/r" + std::to_string(d);
      sh("mkdir -p " + folder);
      for (int f = 0; f < 20; ++f) {
        // The fixed seed gives the same bytes on each run, while every file gets content of its
        // own.
        for (auto& c : block) c = static_cast<char>(random());
        std::ofstream(folder + "/f" + std::to_string(f) + ".bin", std::ios::binary) << block;
      }
    }
    // Signing comes after the last file is written, since the signature covers their contents.
    std::string error =
        kelv::compat::security::sign_path(bundle, dir + "/leaf.pem", dir + "/leaf.key", "");
    if (!error.empty()) throw std::runtime_error(error);
  }
  ~Bundle() { std::system(("rm -rf " + dir).c_str()); }
  std::string dir, bundle;
};

// Built on the first call and shared by both benchmarks, which call it before their timed loops.
Bundle& bundle() {
  static Bundle b;
  return b;
}

void BM_IsTrustedByOS(benchmark::State& state) {
  const std::string path = bundle().bundle;
  for (auto _ : state) {
    if (!kelv::api::IsTrustedByOS(path)) state.SkipWithError("not trusted");
  }
  state.SetBytesProcessed(state.iterations() * (200LL << 20));
}

void BM_ShellSha256sumAndCmsVerify(benchmark::State& state) {
  const Bundle& b = bundle();
  // The detached signature verifies only if the listing matches the signed bytes exactly: %P drops
  // the leading "./", LC_ALL=C sorts by byte value, and the signature's own folder is left out.
  // The listing is written outside the bundle, so find never sees it. Without -purpose any,
  // openssl would want an e-mail signing certificate and refuse this leaf.
  const std::string command =
      "cd " + b.bundle +
      " && find . -type f ! -path './Contents/_CodeSignature/*' -printf '%P\\n'"
      " | LC_ALL=C sort | xargs -d '\\n' sha256sum > " +
      b.dir +
      "/listing && openssl cms -verify"
      " -binary -inform DER -in Contents/_CodeSignature/CodeDirectory.sig -content " +
      b.dir + "/listing -CAfile " + b.dir + "/ca.pem -purpose any -out /dev/null 2>/dev/null";
  for (auto _ : state) sh(command);
  state.SetBytesProcessed(state.iterations() * (200LL << 20));
}

BENCHMARK(BM_IsTrustedByOS)->Unit(benchmark::kMillisecond)->UseRealTime();
// The work happens in child processes, whose CPU time is not counted here, so only real time
// compares the two.
BENCHMARK(BM_ShellSha256sumAndCmsVerify)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
