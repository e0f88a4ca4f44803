// Parsing a URI with one compiled expression for the process against compiling it per parse.
#include <benchmark/benchmark.h>

#include <regex>
#include <string>

#include "uri/uri.h"

namespace {

// Long enough to live on the heap in common standard libraries and constant across iterations, so
// the three loops parse identical text.
const std::string k_text = "pipeline://devices/firmware/bundle-2.4.1/manifest.json";

void ParseUri(benchmark::State& state) {
  for (auto _ : state) {
    kelv::util::uri parsed(k_text);
    benchmark::DoNotOptimize(parsed);
  }
}
BENCHMARK(ParseUri)->Iterations(10000);

void CompileThenMatch(benchmark::State& state) {
  for (auto _ : state) {
    // Built inside the timed loop, so an iteration pays for compiling the expression as well as
    // for the match.
    const std::regex expression(kelv::util::s_scheme_regex);
    std::smatch match;
    benchmark::DoNotOptimize(std::regex_match(k_text, match, expression));
  }
}
BENCHMARK(CompileThenMatch)->Iterations(10000);

void MatchCompiled(benchmark::State& state) {
  // Built before the loop starts, so the timing leaves compilation out; the gap to
  // CompileThenMatch is the cost of compiling.
  const std::regex expression(kelv::util::s_scheme_regex);
  for (auto _ : state) {
    std::smatch match;
    benchmark::DoNotOptimize(std::regex_match(k_text, match, expression));
  }
}
BENCHMARK(MatchCompiled)->Iterations(10000);

}  // namespace

BENCHMARK_MAIN();
