/*
 * Maps the suite's levels to spdlog's, finds out whether a line would be written, and writes it.
 * The logging macro calls logger_for first, so text is formatted only for a logger that wants it.
 */
#include "log/log.h"

#include <spdlog/spdlog.h>

namespace kelv::log {
namespace {

spdlog::level::level_enum to_spdlog(level lvl) {
  switch (lvl) {
    case level::trace:
      return spdlog::level::trace;
    case level::debug:
      return spdlog::level::debug;
    case level::info:
      return spdlog::level::info;
    case level::warn:
      return spdlog::level::warn;
    case level::error:
      return spdlog::level::err;
    case level::critical:
      return spdlog::level::critical;
  }
  return spdlog::level::info;
}

}  // namespace

std::shared_ptr<spdlog::logger> logger_for(level lvl) {
  auto logger = spdlog::default_logger();
  if (!logger || !logger->should_log(to_spdlog(lvl))) return nullptr;
  return logger;
}

void write(spdlog::logger& logger, level lvl, const char* file, int line, const char* function,
           const std::string& message) {
  // The text goes in as one string view without arguments, so braces such as "{}" in it stay as
  // they are.
  logger.log(spdlog::source_loc{file, line, function}, to_spdlog(lvl),
             spdlog::string_view_t(message.data(), message.size()));
}

}  // namespace kelv::log
