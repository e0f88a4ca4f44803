/*
 * Reads and changes a logger's sinks through the single distributing sink it carries, under the
 * mutex that log calls also take; loggers without such a sink fall back to their own list.
 */
#include "logging/logger_sinks.h"

#include <algorithm>

namespace kelv::logging {

std::vector<SinkPtr> LoggerSinkSet::members() {
  std::lock_guard<std::mutex> lock(mutex_);
  return sinks_;
}

void LoggerSinkSet::removeIf(const std::function<bool(const SinkPtr&)>& pred) {
  std::lock_guard<std::mutex> lock(mutex_);
  sinks_.erase(std::remove_if(sinks_.begin(), sinks_.end(), pred), sinks_.end());
}

// `present` runs with the non-recursive mutex held, so it must not call back into this set. Test
// and insertion share one lock: of two threads adding equivalent sinks at once, the second finds
// the first one's.
bool LoggerSinkSet::addUnless(const SinkPtr& sink,
                              const std::function<bool(const SinkPtr&)>& present) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (std::any_of(sinks_.begin(), sinks_.end(), present)) return false;
  sinks_.push_back(sink);
  return true;
}

void LoggerSinkSet::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  sinks_.clear();
}

std::shared_ptr<LoggerSinkSet> sinkSetOf(const spdlog::logger& logger) {
  const auto& sinks = logger.sinks();
  // A logger with several sinks counts as having no set, even if one of them is a LoggerSinkSet.
  if (sinks.size() != 1) return nullptr;
  return std::dynamic_pointer_cast<LoggerSinkSet>(sinks.front());
}

std::vector<SinkPtr> effectiveSinks(const spdlog::logger& logger) {
  if (auto set = sinkSetOf(logger)) return set->members();
  return logger.sinks();
}

std::shared_ptr<spdlog::logger> makeLoggerWithSinkSet(const std::string& name) {
  return std::make_shared<spdlog::logger>(name, std::make_shared<LoggerSinkSet>());
}

}  // namespace kelv::logging
