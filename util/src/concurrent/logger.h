#pragma once
// The concurrency layer's own logging and thread bookkeeping.
//
// The layer does not write to the process's logger. `impl::s_logger` formats a message
// printf-style, puts a 9-character level prefix in front of it ("DEBUG  : ", "ERROR  : " ...) and
// hands the line to a sink. The logger holds its sink weakly: whoever installs a sink keeps it
// alive, and while it is gone messages are dropped. The default sink writes each line and one
// more line end to standard error. Sinks are called from any thread, concurrently, with no lock
// of the logger held.
//
// The logger, its default sink and the thread watcher are built on first use and never
// destroyed: detached timer threads and workers of queues held by other statics may still log
// while the process exits, and a ConcurrentException may be thrown during another file's static
// initialisation.

#include <memory>
#include <mutex>
#include <string>

namespace kelv::concurrent {

// A log destination. `onMessage` gets the prefixed line as written by the layer.
class LoggerSink {
 public:
  virtual ~LoggerSink() = default;
  virtual void onMessage(const std::string& line) = 0;
};

// Observer of the layer's threads; both calls come on the thread concerned.
class ThreadWatcherSink {
 public:
  virtual ~ThreadWatcherSink() = default;
  virtual void onEnterThread() = 0;
  virtual void onExitThread() = 0;
};

namespace utils {

// Names the calling thread. The name getter returns the full name; a name the platform refuses
// (over 63 bytes, or null) leaves the thread's name as it was. Never throws.
void setThreadName(const char* name) noexcept;

}  // namespace utils

namespace impl {

enum class LogLevel : int { Info = 0, Debug = 1, Warning = 2, Error = 3, Fatal = 4 };

// Writes the line and a line end to standard error, then flushes.
class LoggerDefaultSink : public LoggerSink {
 public:
  void onMessage(const std::string& line) override;
};

class Logger {
 public:
  Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Remembers a non-empty sink weakly; an empty pointer selects the default sink.
  void setSink(const std::shared_ptr<LoggerSink>& sink);
  // Formats and delivers one message. Levels outside 1..4 get the "INFO   : " prefix. A format
  // error writes nothing.
  void logMessage(LogLevel level, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void testLogging();

 private:
  std::mutex m_sinkLock;  // guards the pointer only, never held while the sink runs
  std::weak_ptr<LoggerSink> m_sink;
};

class ThreadWatcher {
 public:
  ThreadWatcher() = default;
  ThreadWatcher(const ThreadWatcher&) = delete;
  ThreadWatcher& operator=(const ThreadWatcher&) = delete;

  // Remembers the sink weakly; an empty pointer removes it.
  void setSink(const std::shared_ptr<ThreadWatcherSink>& sink);
  void enterThread();
  void exitThread();

 private:
  std::mutex m_lock;
  std::weak_ptr<ThreadWatcherSink> m_sink;
};

// The process-wide default sink, created on first call.
const std::shared_ptr<LoggerSink>& defaultLoggerSink();
Logger& logger();
ThreadWatcher& threadWatcher();

// `s_logger->logMessage(...)` and `s_threadWatcher->enterThread()` reach the process-wide objects.
// The handles are constant-initialised, so they work during static initialisation too.
template <class T, T& (*Get)()>
struct ProcessWide {
  T* operator->() const { return &Get(); }
  T& operator*() const { return Get(); }
};
inline constexpr ProcessWide<Logger, &logger> s_logger{};
inline constexpr ProcessWide<ThreadWatcher, &threadWatcher> s_threadWatcher{};

}  // namespace impl
}  // namespace kelv::concurrent
