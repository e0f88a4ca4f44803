#pragma once
// The retry and progress policy of one download job, copied into the job at construction.

#include <chrono>
#include <cstdint>
#include <vector>

namespace kelv::downloader {

struct DownloadJobConfig {
  // Entry k: the countdown steps of the cool-down before retry k+1; the last entry serves every
  // later retry. Holds at least one entry.
  std::vector<std::uint32_t> retryCooldowns;
  // Retries allowed after the first attempt; 0xFFFFFFFF retries for ever. WriteError, Aborted and
  // RedirectRefused are never retried, whatever the count.
  std::uint32_t maxRetries = 0;
  // Length of one countdown step.
  std::chrono::milliseconds countdownStep{1000};
  // Period of the progress report.
  std::chrono::milliseconds progressReportInterval{500};
};

}  // namespace kelv::downloader
