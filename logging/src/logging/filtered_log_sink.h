#pragma once
// A sink that runs the configuration's message filters over each message before the sink it wraps
// writes it.
//
// The filters see the message text only, never the line prefix. A filter that leaves the text
// empty drops the message: later filters are not called and the wrapped sink receives nothing. A
// filter that throws ends the message; the exception reaches the logger's error handler.
//
// Locking: the sink's own mutex is held while the filters run and while the wrapped sink writes
// (which takes its own lock inside). A filter must not log through a logger that writes to the
// same filtered sink.

#include <memory>
#include <mutex>
#include <string>

#include <spdlog/sinks/base_sink.h>

#include "logging/config.h"

namespace kelv::logging {

class FilteredLogSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Sets the wrapped sink's pattern to `pattern`; the wrapped sink formats every line with it.
  // Patterns applied to this sink later (spdlog::set_pattern) are kept but never used.
  FilteredLogSink(std::shared_ptr<spdlog::sinks::sink> sink, const MessageFilters& filters,
                  const std::string& pattern);

  const std::shared_ptr<spdlog::sinks::sink>& wrappedSink() const { return m_sink; }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  std::shared_ptr<spdlog::sinks::sink> m_sink;
  MessageFilters m_filters;
  std::string m_text;  // the message text being filtered; guarded by the sink's mutex
};

}  // namespace kelv::logging
