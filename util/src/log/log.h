#pragma once
// The one logging entry point of the suite's modules.
//
//   KELV_LOG_INFO("Downloader: %s finished with %d\n", url.c_str(), code);
//
// The message is formatted printf-style with utils::string::Format and written to spdlog's default
// logger with the source file, line, function and level. Nothing is formatted or written while no
// default logger exists or the level is off. The logger is held through a shared pointer for the
// duration of the call, so a logging controller may swap or drop the default logger while other
// threads log. Never pass outside text as the format: write KELV_LOG_INFO("%s", text).

#include <memory>
#include <string>

#include "utils/string.h"

namespace spdlog {
class logger;
}

namespace kelv::log {

enum class level { trace, debug, info, warn, error, critical };

// The default logger when it exists and lets `lvl` through; null otherwise.
std::shared_ptr<spdlog::logger> logger_for(level lvl);

// Writes `message` verbatim (never used as a format) with its source location.
void write(spdlog::logger& logger, level lvl, const char* file, int line, const char* function,
           const std::string& message);

}  // namespace kelv::log

#define KELV_LOG(lvl, ...)                                                     \
  do {                                                                         \
    if (auto kelv_log_logger_ = ::kelv::log::logger_for(lvl)) {                \
      ::kelv::log::write(*kelv_log_logger_, lvl, __FILE__, __LINE__, __func__, \
                         ::utils::string::Format(__VA_ARGS__));                \
    }                                                                          \
  } while (false)

#define KELV_LOG_TRACE(...) KELV_LOG(::kelv::log::level::trace, __VA_ARGS__)
#define KELV_LOG_DEBUG(...) KELV_LOG(::kelv::log::level::debug, __VA_ARGS__)
#define KELV_LOG_INFO(...) KELV_LOG(::kelv::log::level::info, __VA_ARGS__)
#define KELV_LOG_WARN(...) KELV_LOG(::kelv::log::level::warn, __VA_ARGS__)
#define KELV_LOG_ERROR(...) KELV_LOG(::kelv::log::level::error, __VA_ARGS__)
#define KELV_LOG_CRITICAL(...) KELV_LOG(::kelv::log::level::critical, __VA_ARGS__)
