// kelv-sample <pid> <seconds> -file <path>: see compat/sample/sample.h.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "compat/sample/sample.h"

int main(int argc, char** argv) {
  namespace sample = kelv::compat::sample;
  std::string error;
  const auto options = sample::parse_arguments(argc - 1, argv + 1, error);
  if (!options) {
    std::fprintf(stderr, "sample: %s\n", error.c_str());
    return 2;
  }
  // Checked before the report is opened, so a wrong process id neither creates a file nor empties
  // an existing one.
  if (!sample::process_exists(options->pid)) {
    std::fprintf(stderr, "sample: no process with the id %d\n", static_cast<int>(options->pid));
    return 1;
  }
  const int report_fd = sample::open_report(options->file, error);
  if (report_fd < 0) {
    std::fprintf(stderr, "sample: %s\n", error.c_str());
    return 1;
  }
  std::printf("Sampling process %d for %u seconds with 10 milliseconds between samples\n",
              static_cast<int>(options->pid), options->seconds);
  // Output to a file or pipe is buffered; without the flush this line would show up only after
  // sampling, which may take up to an hour.
  std::fflush(stdout);
  // The process may have ended since the check above, so a missing one is still possible here.
  const auto report = sample::sample_process(options->pid, std::chrono::seconds(options->seconds),
                                             std::chrono::milliseconds(10), error);
  if (!report) {
    std::fprintf(stderr, "sample: %s\n", error.c_str());
    ::close(report_fd);
    return 1;
  }
  // write_report closes the descriptor even when it fails, so this branch has no close, unlike the
  // one above.
  if (!sample::write_report(report_fd, options->file, *report, error)) {
    std::fprintf(stderr, "sample: %s\n", error.c_str());
    return 1;
  }
  std::printf("Sample analysis of process %d written to file %s\n", static_cast<int>(options->pid),
              options->file.c_str());
  return 0;
}
