/*
 * Gives the controller tests a ready configuration, counts over sinks and text, and a capture of a
 * descriptor. makeConfig takes flags and paths from the test and adds the stripOneLineFeed filter.
 * FdCapture redirects when built and puts the old target back in restore or, failing that, in its
 * destructor.
 */
#pragma once
// Shared pieces of the controller tests: configurations in a scratch folder, fd capture and
// sink queries.

#include <fcntl.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include "logging/config.h"
#include "logging/filtered_log_sink.h"
#include "logging/logger_sinks.h"
#include "logging/module_logger.h"
#include "scratch.h"

namespace kelv::logging::test {

// The line-break filter the suite installs by default.
inline MessageFilter stripOneLineFeed() {
  return [](std::string& s) {
    // One trailing feed goes at most, so "a\n\n" becomes "a\n"; the empty check keeps back() off
    // an empty string.
    if (!s.empty() && s.back() == '\n') s.pop_back();
  };
}

inline Config makeConfig(std::uint32_t flags, const std::string& logFile,
                         const std::string& userLogsFile = "") {
  Config cfg("installer", "pilvex", ConfigFlags{flags}, logFile, userLogsFile, {}, LogLevel(2),
             Config::s_default_log_message_pattern);
  cfg.addMessageFilterFunctions({stripOneLineFeed()});
  return cfg;
}

inline int countFileSinks(const std::shared_ptr<spdlog::logger>& logger) {
  int count = 0;
  for (const auto& sink : effectiveSinks(*logger)) {
    if (std::dynamic_pointer_cast<FilteredLogSink>(sink) ||
        std::dynamic_pointer_cast<spdlog::sinks::rotating_file_sink_mt>(sink)) {
      ++count;
    }
  }
  return count;
}

inline size_t countOf(const std::string& text, const std::string& needle) {
  size_t count = 0;
  // The search moves on by one character, so overlapping hits count too: "aaa" holds "aa" twice.
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

// Sends one of the process's descriptors (1 or 2) into a file for its lifetime.
class FdCapture {
 public:
  FdCapture(int fd, const std::string& file) : m_fd(fd), m_file(file) {
    // Output still buffered in stdio belongs to the old target and must leave before the switch.
    std::fflush(nullptr);
    m_saved = ::dup(fd);
    const int target = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(target, fd);
    ::close(target);
  }
  ~FdCapture() { restore(); }
  std::string text() {
    std::fflush(nullptr);
    return read_file(m_file);
  }
  void restore() {
    // After the first restore m_saved is -1, which makes the destructor's second call do nothing.
    if (m_saved < 0) return;
    std::fflush(nullptr);
    ::dup2(m_saved, m_fd);
    ::close(m_saved);
    m_saved = -1;
  }

 private:
  int m_fd;
  std::string m_file;
  int m_saved = -1;
};

}  // namespace kelv::logging::test
