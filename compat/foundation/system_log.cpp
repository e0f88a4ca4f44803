#include "compat/foundation/system_log.h"

#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "compat/foundation/process_info.h"

namespace kelv::compat::foundation {

void system_log(const std::string& text) {
  timeval now{};
  ::gettimeofday(&now, nullptr);
  std::tm local{};
  ::localtime_r(&now.tv_sec, &local);
  char date[32] = "";
  char zone[8] = "";
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
  std::strftime(zone, sizeof zone, "%z", &local);
  char stamp[64] = "";
  std::snprintf(stamp, sizeof stamp, "%s.%03d%s ", date, static_cast<int>(now.tv_usec / 1000),
                zone);
  std::string line = stamp + process_name() + "[" + std::to_string(::getpid()) + "] " + text;
  if (line.empty() || line.back() != '\n') line += '\n';
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(2, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace kelv::compat::foundation
