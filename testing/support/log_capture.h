#pragma once
// Test helper: every record of the default logger while it lives, as "<level>|<message>", with
// nothing added after the message (the suite's messages end in their own line feed). The default
// logger found at construction comes back at the end.
//
// Threads: records may arrive from any thread while the test reads them; the captured text is
// written and read under the sink's lock.

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace kelv::testing {

class log_capture {
 public:
  log_capture() : m_previous(spdlog::default_logger()), m_sink(std::make_shared<sink>()) {
    m_sink->set_formatter(std::make_unique<spdlog::pattern_formatter>(
        "%l|%v", spdlog::pattern_time_type::local, std::string()));
    auto logger = std::make_shared<spdlog::logger>("", m_sink);
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);
  }
  ~log_capture() { spdlog::set_default_logger(m_previous); }
  log_capture(const log_capture&) = delete;
  log_capture& operator=(const log_capture&) = delete;

  // The records since the last take, and forgets them.
  std::string take() { return m_sink->text(true); }

  // The non-empty lines since the last take, without forgetting them.
  std::vector<std::string> lines() const {
    std::vector<std::string> result;
    std::istringstream in(m_sink->text(false));
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) result.push_back(line);
    }
    return result;
  }

 private:
  class sink : public spdlog::sinks::base_sink<std::mutex> {
   public:
    // A copy of the captured text, emptied after the copy when `forget`.
    std::string text(bool forget) {
      std::lock_guard<std::mutex> lock(mutex_);
      std::string copy = m_text;
      if (forget) m_text.clear();
      return copy;
    }

   protected:
    void sink_it_(const spdlog::details::log_msg& message) override {
      spdlog::memory_buf_t formatted;
      formatter_->format(message, formatted);
      m_text.append(formatted.data(), formatted.size());
    }
    void flush_() override {}

   private:
    std::string m_text;
  };

  std::shared_ptr<spdlog::logger> m_previous;
  std::shared_ptr<sink> m_sink;
};

}  // namespace kelv::testing
