#include "logging/module_logger.h"

#include <mutex>

#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/spdlog.h>

#include "logging/logger_sinks.h"

namespace kelv::logging {

std::shared_ptr<spdlog::logger> getModuleLogger(const std::string& name) {
  // The registry's lookup and registration are separate steps; one lock over both makes creation
  // of a name by several threads at once yield one logger.
  static std::mutex creation;
  std::lock_guard<std::mutex> lock(creation);
  for (;;) {
    if (auto found = spdlog::get(name)) return found;
    auto logger = makeLoggerWithSinkSet(name);
    sinkSetOf(*logger)->add_sink(
        std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>(spdlog::color_mode::automatic));
    try {
      spdlog::initialize_logger(logger);
      return logger;
    } catch (const spdlog::spdlog_ex&) {
      // Registered by someone outside this function in the meantime: take theirs.
    }
  }
}

spdlogSink::spdlogSink(const std::string& moduleName) : m_logger(getModuleLogger(moduleName)) {}

void spdlogSink::logMessage(LogLevel level, const std::string& text) {
  if (!m_logger) return;
  spdlog::level::level_enum lvl;
  switch (level) {
    case LogLevel::Info:
      lvl = spdlog::level::info;
      break;
    case LogLevel::Warning:
      lvl = spdlog::level::warn;
      break;
    case LogLevel::Error:
      lvl = spdlog::level::err;
      break;
    default:
      return;
  }
  m_logger->log(spdlog::source_loc{}, lvl, spdlog::string_view_t(text.data(), text.size()));
}

void spdlogSink::flush() {
  if (m_logger) m_logger->flush();
}

void Logger::logMessage(LogLevel level, const std::string& text) {
  if (auto sink = m_sink.lock()) sink->logMessage(level, text);
}

}  // namespace kelv::logging
