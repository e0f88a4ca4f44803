/*
 * Takes the three times from one statx call, so a single status snapshot serves them all, and
 * renders each through a shared UTC formatter; the outputs are assigned only once the call has
 * succeeded.
 */
#include "digest/file_time.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <ctime>

namespace kelv::util::file_time {
namespace {

std::string format_file_time(int64_t seconds, uint32_t nanoseconds) {
  const std::time_t whole = static_cast<std::time_t>(seconds);
  std::tm calendar{};
  gmtime_r(&whole, &calendar);
  char stamp[32];
  const size_t size = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &calendar);
  char fraction[24];
  // Integer division cuts to milliseconds: 123999999 ns gives 123 and the text ends in .123Z.
  std::snprintf(fraction, sizeof fraction, ".%03uZ", nanoseconds / 1000000U);
  return std::string(stamp, size) + fraction;
}

std::string format_file_time(const struct statx_timestamp& stamp) {
  return format_file_time(stamp.tv_sec, stamp.tv_nsec);
}

bool earlier(const struct statx_timestamp& a, const struct statx_timestamp& b) {
  // Nanoseconds decide only when the seconds are equal, so 10 s 900 ns is earlier than 11 s 0 ns.
  return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_nsec < b.tv_nsec;
}

}  // namespace

bool get_file_time(const std::string& path, std::string& creation, std::string& access,
                   std::string& modification) {
  struct statx status {};
  if (statx(AT_FDCWD, path.c_str(), AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME,
            &status) != 0) {
    return false;
  }
  // The returned mask tells whether a birth time was delivered; without that bit stx_btime holds
  // no usable value.
  if (status.stx_mask & STATX_BTIME) {
    creation = format_file_time(status.stx_btime);
  } else {
    creation = format_file_time(earlier(status.stx_ctime, status.stx_mtime) ? status.stx_ctime
                                                                            : status.stx_mtime);
  }
  access = format_file_time(status.stx_atime);
  modification = format_file_time(status.stx_mtime);
  return true;
}

}  // namespace kelv::util::file_time
