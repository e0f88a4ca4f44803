// scrub_string against the same six steps written with six std::regex objects built on every
// call (the form that compiles its patterns per report and matches recursively), on report texts
// of 1 KiB, 64 KiB and 1 MiB made of typical log lines.
//
//   scrub_benchmark [--benchmark_filter=...]
//
// The per-call std::regex form recurses once per character of a match and may overflow the
// stack on long texts: each size is first tried in a child process, and a size the child does not
// survive is reported as skipped.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <string>

#include "sentry/src/city_hash.h"
#include "sentry/src/scrubbing.h"

namespace {

std::string report_text(std::size_t size) {
  static const char* const lines[] = {
      "Tue Mar Apr 1 2 03:04:05.678 9.1 2.3 mac-mini.local settings store flushed\n",
      "failed to open /Users/alice/Library/Application Support/KelvPilvex/settings.db\n",
      "copying C:\\Program Files\\Kelv\\agent.exe to the backup folder\n",
      "request for <b>device</b> answered by support@vendor.example.com\n",
      "http status 500, retrying in 12 seconds, attempt 3 of 5\n",
      "token refresh skipped for user session 42\n",
  };
  std::string text;
  for (std::size_t i = 0; text.size() < size; ++i) text += lines[i % 6];
  text.resize(size);
  return text;
}

std::string literal_scrub(const std::string& text) {
  const auto grammar = std::regex::ECMAScript;
  std::string result = std::regex_replace(
      text, std::regex("((?:password)|(?:token)|(?:username)).*", grammar | std::regex::icase),
      "[line clipped after '$1']");
  result = std::regex_replace(
      result,
      std::regex(R"((\w+ \w+ \w+ \d+ \d+ \d+:\d+:\d+\.\d+ \d+\.\d+ \d+\.\d+ )(\S+))", grammar),
      "$1[machine-name]");
  result = std::regex_replace(result, std::regex("<[^>]*>", grammar), "<html_tag_removed>");
  const std::regex drive(R"([a-zA-Z]:\\+[\\\w .()]+[\w])", grammar);
  std::smatch match;
  while (std::regex_search(result, match, drive)) {
    char hash[24];
    std::snprintf(
        hash, sizeof hash, "%llx",
        static_cast<unsigned long long>(kelv::crash_reporting::city_hash64(match.str(0))));
    result = match.prefix().str() + "path#" + hash + match.suffix().str();
  }
  result =
      std::regex_replace(result, std::regex(R"(\/Users\/[^\/]+\/?)", grammar), "/Users/<name>/");
  return std::regex_replace(result,
                            std::regex(R"(\b[A-z0-9._%+-]+@[A-z0-9.-]+\.[A-z]{2,}\b)", grammar),
                            "user@example.invalid");
}

bool literal_survives(std::size_t size) {
  const pid_t child = ::fork();
  if (child == 0) {
    literal_scrub(report_text(size));
    ::_exit(0);
  }
  int status = 0;
  return ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_ScrubString(benchmark::State& state) {
  const std::string text = report_text(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(kelv::crash_reporting::scrub_string(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_LiteralSixRegexPerCall(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  if (!literal_survives(size)) {
    state.SkipWithError("the per-call std::regex form overflowed the stack at this size");
    return;
  }
  const std::string text = report_text(size);
  for (auto _ : state) benchmark::DoNotOptimize(literal_scrub(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_ScrubString)->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LiteralSixRegexPerCall)
    ->Arg(1 << 10)
    ->Arg(64 << 10)
    ->Arg(1 << 20)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
