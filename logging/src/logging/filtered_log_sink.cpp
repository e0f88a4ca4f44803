/*
 * Rewrites the text of log messages through a chain of filters, each working on the previous one's
 * result, and hands a changed copy to the wrapped sink; without a wrapped sink, logging and
 * flushing do nothing.
 */
#include "logging/filtered_log_sink.h"

#include <utility>

namespace kelv::logging {

FilteredLogSink::FilteredLogSink(std::shared_ptr<spdlog::sinks::sink> sink,
                                 const MessageFilters& filters, const std::string& pattern)
    : m_sink(std::move(sink)), m_filters(filters) {
  if (m_sink) m_sink->set_pattern(pattern);
}

void FilteredLogSink::sink_it_(const spdlog::details::log_msg& msg) {
  if (!m_sink) return;
  if (m_filters.empty()) {
    m_sink->log(msg);
    return;
  }
  // Reused under the sink's mutex, so that a message costs no allocation once warm.
  std::string& text = m_text;
  text.assign(msg.payload.data(), msg.payload.size());
  for (const auto& filter : m_filters) {
    filter(text);
    if (text.empty()) return;
  }
  // The copy keeps the level, time and logger name. Its payload only points into m_text, so m_text
  // must not change before the wrapped sink's log call returns.
  spdlog::details::log_msg filtered(msg);
  filtered.payload = spdlog::string_view_t(text.data(), text.size());
  m_sink->log(filtered);
}

void FilteredLogSink::flush_() {
  if (m_sink) m_sink->flush();
}

}  // namespace kelv::logging
