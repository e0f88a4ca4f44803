/*
 * Recognises spdlog's initial logger by its empty name and single colour sink, and swaps it for
 * one without sinks.
 */
#include "startup_logging.h"

#include <memory>

#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/spdlog.h>

namespace {

// spdlog's own initial logger: unnamed, with its one colour sink on standard output.
bool isBuiltInConsoleLogger(spdlog::logger& logger) {
  const auto& sinks = logger.sinks();
  return logger.name().empty() && sinks.size() == 1 &&
         std::dynamic_pointer_cast<spdlog::sinks::ansicolor_stdout_sink_mt>(sinks.front());
}

}  // namespace

void silenceDefaultLoggerUntilSetUp() {
  auto current = spdlog::default_logger();
  if (!current || !isBuiltInConsoleLogger(*current)) return;
  auto quiet = std::make_shared<spdlog::logger>(current->name());
  // Level and flush level carry over, so sinks attached to this logger later work under the same
  // thresholds.
  quiet->set_level(current->level());
  quiet->flush_on(current->flush_level());
  spdlog::set_default_logger(quiet);
}
