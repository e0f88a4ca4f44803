/*
 * Collects a descriptor's bytes into a string, retrying interrupted reads and closing the
 * descriptor on every return.
 */
#include "compat/crashclient/detail/file_read.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace kelv::compat::crashclient::detail {

std::optional<std::string> read_and_close(int fd, std::size_t limit) {
  std::string data;
  char buffer[65536];
  while (data.size() < limit) {
    // The last request shrinks to fit: a limit of 100000 allows 65536 bytes, then 34464.
    const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, limit - data.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace kelv::compat::crashclient::detail
