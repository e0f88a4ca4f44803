#pragma once
// The output form of the test host programs that run the installer engine in a process of their
// own: every log record goes to standard output as "<level>|<text>" followed by the byte 0x1e (so
// a text without its own line feed shows), then whatever the operation reports. The test side
// reads it back with signed_host.h.
//
// Call log_to_stdout() once at the start of main(), before any thread logs; it replaces the
// default logger for the rest of the process. Nothing throws but allocation.

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <iostream>
#include <memory>
#include <string>

namespace kelv::installer::testing {

// Ends each log record in the host's output.
inline constexpr char kRecordEnd = '\x1e';

inline void log_to_stdout() {
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(std::cout, true);
  sink->set_formatter(std::make_unique<spdlog::pattern_formatter>(
      "%l|%v", spdlog::pattern_time_type::local, std::string(1, kRecordEnd)));
  auto logger = std::make_shared<spdlog::logger>("", sink);
  logger->set_level(spdlog::level::trace);
  spdlog::set_default_logger(logger);
}

}  // namespace kelv::installer::testing
