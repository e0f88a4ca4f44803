/*
 * Renders a single reading of the system clock as UTC text in several layouts and subtracts two
 * compact stamps through Boost.Date_Time.
 */
#include "digest/time.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <chrono>
#include <cstdio>
#include <ctime>

namespace kelv::util::time {
namespace {

struct utc_now {
  std::tm calendar{};
  long microseconds = 0;
};

utc_now read_clock() {
  timespec now_ts{};
  clock_gettime(CLOCK_REALTIME, &now_ts);
  utc_now result;
  gmtime_r(&now_ts.tv_sec, &result.calendar);
  // Whole microseconds within the second, 0 to 999999; the rest is cut, not rounded.
  result.microseconds = now_ts.tv_nsec / 1000;
  return result;
}

std::string format(const std::tm& calendar, const char* pattern) {
  char buffer[64];
  const size_t size = std::strftime(buffer, sizeof buffer, pattern, &calendar);
  return std::string(buffer, size);
}

}  // namespace

std::string now() { return format(read_clock().calendar, "%Y%m%dT%H%M%S"); }

std::string get_iso_current_timestamp() {
  return format(read_clock().calendar, "%Y-%m-%dT%H:%M:%S") + "Z";
}

std::string get_iso_current_timestamp_milliseconds() {
  // One reading supplies both seconds and fraction; two readings could straddle a second boundary
  // and pair parts that do not belong together.
  const utc_now current = read_clock();
  char fraction[24];
  // 7999 microseconds divided by 1000 gives 7, which %03d pads to .007Z.
  std::snprintf(fraction, sizeof fraction, ".%03dZ", static_cast<int>(current.microseconds / 1000));
  return format(current.calendar, "%Y-%m-%dT%H:%M:%S") + fraction;
}

std::string duration(const std::string& first, const std::string& second) {
  const auto from = boost::posix_time::from_iso_string(first);
  const auto to = boost::posix_time::from_iso_string(second);
  return boost::posix_time::to_simple_string(to - from);
}

}  // namespace kelv::util::time
