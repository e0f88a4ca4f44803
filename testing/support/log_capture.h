#pragma once
// Test helper: every record of the default logger while it lives, as "<level>|<message>", with
// nothing added after the message (the suite's messages end in their own line feed). The default
// logger found at construction comes back at the end.

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace kelv::testing {

class log_capture {
 public:
  log_capture() : m_previous(spdlog::default_logger()) {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(m_out);
    sink->set_formatter(std::make_unique<spdlog::pattern_formatter>(
        "%l|%v", spdlog::pattern_time_type::local, std::string()));
    auto logger = std::make_shared<spdlog::logger>("", sink);
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);
  }
  ~log_capture() { spdlog::set_default_logger(m_previous); }
  log_capture(const log_capture&) = delete;
  log_capture& operator=(const log_capture&) = delete;

  // The records since the last take, and forgets them.
  std::string take() {
    std::string text = m_out.str();
    m_out.str("");
    return text;
  }

  // The non-empty lines since the last take, without forgetting them.
  std::vector<std::string> lines() const {
    std::vector<std::string> result;
    std::istringstream in(m_out.str());
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) result.push_back(line);
    }
    return result;
  }

 private:
  std::shared_ptr<spdlog::logger> m_previous;
  std::ostringstream m_out;
};

}  // namespace kelv::testing
