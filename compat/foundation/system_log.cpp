/*
 * Builds one stamped line and writes it straight to the standard error descriptor, past stdio's
 * buffer.
 */
#include "compat/foundation/system_log.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "compat/foundation/process_info.h"

namespace kelv::compat::foundation {
namespace {

std::string utc_time_text() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  // Taken from the same clock reading as the seconds, so both parts describe one moment; the
  // remainder lies in 0 to 999, which fits the three padded digits.
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm parts{};
  ::gmtime_r(&seconds, &parts);
  char text[40];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  std::snprintf(text + length, sizeof text - length, ".%03dZ", static_cast<int>(millis));
  return text;
}

}  // namespace

void system_log(const std::string& text) {
  std::string line =
      utc_time_text() + " " + process_name() + "[" + std::to_string(::getpid()) + "] " + text;
  // The prefix keeps the line from being empty, so back() is valid even for an empty text.
  if (line.back() != '\n') line += '\n';
  // Text that stdio still holds for stderr goes out first and so keeps its place before this line.
  std::fflush(stderr);
  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t written = ::write(STDERR_FILENO, data, left);
    if (written < 0 && errno == EINTR) continue;
    // Any failure but an interrupted call drops the rest of the line.
    if (written <= 0) return;
    data += written;
    left -= static_cast<std::size_t>(written);
  }
}

}  // namespace kelv::compat::foundation
