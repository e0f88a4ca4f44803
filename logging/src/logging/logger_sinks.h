#pragma once
// How the logging package keeps the sink lists of its loggers safe while other threads log.
//
// spdlog gives no lock for a logger's own sink list. Every logger the package configures therefore
// carries exactly one LoggerSinkSet (a distributing sink with its own mutex) from its creation
// on, and only the members of that set change. Log calls take the set's mutex while they pass a
// message to the members; changes take the same mutex. Queries and removals look through the set.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/dist_sink.h>

namespace kelv::logging {

using SinkPtr = std::shared_ptr<spdlog::sinks::sink>;

class LoggerSinkSet final : public spdlog::sinks::dist_sink_mt {
 public:
  // A copy of the members, taken under the set's mutex.
  std::vector<SinkPtr> members();
  // Removes every member for which `pred` holds; the others keep their order.
  void removeIf(const std::function<bool(const SinkPtr&)>& pred);
  // Adds `sink` unless a member satisfies `present`; returns whether it was added.
  bool addUnless(const SinkPtr& sink, const std::function<bool(const SinkPtr&)>& present);
  void clear();
};

// The logger's sink set, or null when it does not carry one (a logger made elsewhere).
std::shared_ptr<LoggerSinkSet> sinkSetOf(const spdlog::logger& logger);

// The sinks that receive the logger's messages: the members of its sink set, else its own list.
std::vector<SinkPtr> effectiveSinks(const spdlog::logger& logger);

// A new, unregistered logger named `name` that carries an empty sink set.
std::shared_ptr<spdlog::logger> makeLoggerWithSinkSet(const std::string& name);

}  // namespace kelv::logging
