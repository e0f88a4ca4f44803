#pragma once
// The process sampler that stands in for "/usr/bin/sample".
//
//   kelv-sample <pid> <seconds> -file <report path>
//
// It looks at every thread of the process from /proc, every few milliseconds for the given time
// (0: one look): thread id, name, scheduler state, wait channel and, where the kernel lets the
// caller read it, the kernel stack. No tracing is involved, so the process runs on undisturbed.
// The report goes to the -file path, created or truncated, never through a symbolic link; progress
// and errors go to standard output and standard error. Exit status 0 on success, 1 when the
// process cannot be sampled or the report cannot be written, 2 for wrong arguments.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace kelv::compat::sample {

// The tool path the suite starts.
inline constexpr char tool[] = "/usr/bin/sample";

// Makes `program` (a built kelv-sample, or any program taking the same arguments) the tool that
// kelv::compat::tool_path(tool) resolves to.
void register_tool(std::string_view program);

struct options {
  pid_t pid = 0;
  unsigned seconds = 0;
  std::string file;
};

// The options from a command line (argv[0] excluded); nullopt and `error` set when they do not
// fit "<pid> <seconds> -file <path>" (-file may stand anywhere).
std::optional<options> parse_arguments(int argc, const char* const* argv, std::string& error);

// Whether /proc shows a process `pid`.
bool process_exists(pid_t pid);

// Looks at the threads of `pid` every `interval` until `duration` has passed and returns the
// report. nullopt and `error` set when the process does not exist or /proc cannot be read.
std::optional<std::string> sample_process(pid_t pid, std::chrono::milliseconds duration,
                                          std::chrono::milliseconds interval, std::string& error);

// Opens the report file before sampling, so that a path that cannot take it fails at once:
// created 0644 or truncated; a link at `path` is refused. The descriptor, or -1 with `error` set.
int open_report(const std::string& path, std::string& error);

// Writes `report` to `fd` and closes it. False with `error` set on failure.
bool write_report(int fd, const std::string& path, const std::string& report, std::string& error);

}  // namespace kelv::compat::sample
