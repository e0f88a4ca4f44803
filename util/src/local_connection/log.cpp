/*
 * Builds log lines in printf style and passes each finished line to the sinks one after another,
 * on the thread that called.
 */
#include "local_connection/log.h"

#include <cstdarg>
#include <cstdio>
#include <iostream>
#include <vector>

namespace kelv::local_connection {

Log::Log(std::unique_ptr<SinkInterface> sink) { addSink(std::move(sink)); }

void Log::addSink(std::unique_ptr<SinkInterface> sink) {
  if (sink) m_sinks.push_back(std::move(sink));
}

void Log::send(Level level, std::string text) {
  for (auto& sink : m_sinks) sink->message(level, text);
}

std::string Log::format(const char* format, ...) const {
  va_list args;
  va_start(args, format);
  va_list again;
  // The measuring pass uses up args, so the writing pass needs its own copy.
  va_copy(again, args);
  const int n = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string out;
  if (n > 0) {
    // The extra byte takes the terminating NUL: "ab%d" with 7 gives n = 3, a buffer of 4 and the
    // text "ab7".
    std::vector<char> buffer(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(buffer.data(), buffer.size(), format, again);
    out.assign(buffer.data(), static_cast<size_t>(n));
  }
  va_end(again);
  return out;
}

std::string Log::toString(Level level) {
  switch (level) {
    case Info:
      return "Info";
    case Warning:
      return "Warning";
    case Error:
      return "Error";
  }
  return "Unknown";
}

void Log::PrintfSink::message(Level level, const std::string& text) {
  std::cout << toString(level) << ": " << text << "\n";
}

}  // namespace kelv::local_connection
