/*
 * Turns printf-style messages into prefixed lines for a replaceable sink, and tells a second kind
 * of sink when threads begin and end. Both the logger and the watcher keep their sink as a weak
 * pointer under a mutex. For each event they promote it to a shared pointer, release the mutex and
 * only then call the sink, so a sink may itself log or replace the sink without deadlock.
 */
#include "concurrent/logger.h"

#include <cstdarg>
#include <cstdio>
#include <iostream>
#include <vector>

#include "compat/core/thread_name.h"

namespace kelv::concurrent {

void utils::setThreadName(const char* name) noexcept {
  if (name == nullptr) return;
  (void)kelv::compat::set_thread_name(name);
}

namespace impl {
namespace {

const char* prefixFor(LogLevel level) {
  switch (level) {
    case LogLevel::Debug:
      return "DEBUG  : ";
    case LogLevel::Warning:
      return "WARNING: ";
    case LogLevel::Error:
      return "ERROR  : ";
    case LogLevel::Fatal:
      return "FATAL  : ";
    default:
      return "INFO   : ";
  }
}

}  // namespace

void LoggerDefaultSink::onMessage(const std::string& line) { std::cerr << line << std::endl; }

const std::shared_ptr<LoggerSink>& defaultLoggerSink() {
  static const auto* sink = new std::shared_ptr<LoggerSink>(std::make_shared<LoggerDefaultSink>());
  return *sink;
}

Logger& logger() {
  static auto* instance = new Logger();
  return *instance;
}

ThreadWatcher& threadWatcher() {
  static auto* instance = new ThreadWatcher();
  return *instance;
}

Logger::Logger() { setSink(defaultLoggerSink()); }

void Logger::setSink(const std::shared_ptr<LoggerSink>& sink) {
  // The default sink survives being held weakly because its static shared pointer is never
  // released.
  std::weak_ptr<LoggerSink> chosen = sink ? sink : defaultLoggerSink();
  std::lock_guard lock(m_sinkLock);
  m_sink = std::move(chosen);
}

void Logger::logMessage(LogLevel level, const char* format, ...) {
  std::shared_ptr<LoggerSink> sink;
  {
    std::lock_guard lock(m_sinkLock);
    // The promoted pointer keeps the sink alive until this call returns, even if its owner lets go
    // meanwhile.
    sink = m_sink.lock();
  }
  if (!sink || format == nullptr) return;

  va_list args;
  va_start(args, format);
  va_list measure;
  // vsnprintf consumes the argument list it is given, so the measuring pass works on a copy and
  // the writing pass on the original.
  va_copy(measure, args);
  const int length = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (length < 0) {
    va_end(args);
    return;
  }
  // One extra byte for the terminator, which is not copied into the line: "info message\n"
  // measures 13, needs 14 bytes here and gives a line of 22 with its prefix.
  std::vector<char> buffer(static_cast<std::size_t>(length) + 1);
  std::vsnprintf(buffer.data(), buffer.size(), format, args);
  va_end(args);

  std::string line = prefixFor(level);
  line.append(buffer.data(), static_cast<std::size_t>(length));
  sink->onMessage(line);
}

void Logger::testLogging() {
  logMessage(LogLevel::Info, "info message\n");
  logMessage(LogLevel::Debug, "debug message\n");
  logMessage(LogLevel::Warning, "warning message\n");
  logMessage(LogLevel::Error, "error message\n");
  logMessage(LogLevel::Fatal, "fatal message\n");
}

void ThreadWatcher::setSink(const std::shared_ptr<ThreadWatcherSink>& sink) {
  std::lock_guard lock(m_lock);
  m_sink = sink;
}

void ThreadWatcher::enterThread() {
  std::shared_ptr<ThreadWatcherSink> sink;
  {
    std::lock_guard lock(m_lock);
    sink = m_sink.lock();
  }
  if (sink) sink->onEnterThread();
}

// The sink is looked up afresh, so one installed between the two calls sees an exit without an
// enter.
void ThreadWatcher::exitThread() {
  std::shared_ptr<ThreadWatcherSink> sink;
  {
    std::lock_guard lock(m_lock);
    sink = m_sink.lock();
  }
  if (sink) sink->onExitThread();
}

}  // namespace impl
}  // namespace kelv::concurrent
