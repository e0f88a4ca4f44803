#pragma once
// The logging library's process-wide state, given back at the end of a test: the default logger
// (even after a shutdown dropped it), every logger registered before with its level, flush level
// and sinks, and nothing registered since. Formats come back as the library's default pattern.
// Tests that configure logging (controllers, module loggers, spdlog::shutdown) hold one, so a test
// program passes both one process per test and started whole.

#include <spdlog/pattern_formatter.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace kelv::testing {

class logging_state {
 public:
  logging_state() : m_default(spdlog::default_logger()) {
    spdlog::apply_all([this](const std::shared_ptr<spdlog::logger>& logger) {
      m_loggers.push_back({logger, logger->level(), logger->flush_level(), logger->sinks()});
    });
    const bool registered =
        std::any_of(m_loggers.begin(), m_loggers.end(),
                    [this](const saved_logger& saved) { return saved.logger == m_default; });
    if (m_default && !registered) {
      m_loggers.push_back(
          {m_default, m_default->level(), m_default->flush_level(), m_default->sinks()});
    }
  }
  ~logging_state() {
    spdlog::drop_all();
    spdlog::set_formatter(std::make_unique<spdlog::pattern_formatter>());
    spdlog::set_level(spdlog::level::info);
    for (const auto& saved : m_loggers) {
      saved.logger->set_level(saved.level);
      saved.logger->flush_on(saved.flush_level);
      saved.logger->sinks() = saved.sinks;
      saved.logger->set_formatter(std::make_unique<spdlog::pattern_formatter>());
      if (saved.logger != m_default) spdlog::register_logger(saved.logger);
    }
    spdlog::set_default_logger(m_default);
  }
  logging_state(const logging_state&) = delete;
  logging_state& operator=(const logging_state&) = delete;

 private:
  struct saved_logger {
    std::shared_ptr<spdlog::logger> logger;
    spdlog::level::level_enum level;
    spdlog::level::level_enum flush_level;
    std::vector<spdlog::sink_ptr> sinks;
  };

  std::shared_ptr<spdlog::logger> m_default;
  std::vector<saved_logger> m_loggers;
};

}  // namespace kelv::testing
