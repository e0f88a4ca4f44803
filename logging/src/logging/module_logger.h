#pragma once
// Module loggers and a minimal sink interface for code that logs through an abstract sink.
//
//   auto router = kelv::logging::getModuleLogger("router");
//
// A module logger lives in spdlog's registry under its name. The first request creates it with
// one colour console sink on standard output (colours only on a terminal), held in the logger's
// sink set (logging/logger_sinks.h), and registers it with the registry's current pattern, level
// and flush level.

#include <memory>
#include <string>

#include "logging/config.h"

namespace spdlog {
class logger;
}

namespace kelv::logging {

// The registered logger of that name, created on first use. Never empty and never throws for a
// name that several threads ask for at once: they all get the same logger.
std::shared_ptr<spdlog::logger> getModuleLogger(const std::string& name);

class SinkInterface {
 public:
  virtual ~SinkInterface() = default;
  virtual void logMessage(LogLevel level, const std::string& text) = 0;
  virtual void flush() = 0;
};

// Writes to the module logger of the given name. Levels 0, 1 and 2 are written at info, warn and
// err; any other value writes nothing. The text is written as it is (never used as a format).
class spdlogSink : public SinkInterface {
 public:
  explicit spdlogSink(const std::string& moduleName);
  void logMessage(LogLevel level, const std::string& text) override;
  void flush() override;

 private:
  std::shared_ptr<spdlog::logger> m_logger;
};

// Writes to a sink it does not own. setSink and logMessage must not run at the same time on one
// Logger; the sink's owner may release it at any time.
class Logger {
 public:
  void setSink(std::weak_ptr<SinkInterface> sink) { m_sink = std::move(sink); }
  void logMessage(LogLevel level, const std::string& text);

 private:
  std::weak_ptr<SinkInterface> m_sink;
};

}  // namespace kelv::logging
