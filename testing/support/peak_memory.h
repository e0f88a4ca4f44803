#pragma once
// The growth of the process's peak resident memory over a piece of work, from /proc/self/status.
//
//   EXPECT_LT(kelv::testing::peak_growth_kib([&] { read_the_bomb(); }), 64 * 1024);
//
// The peak is first brought down to the present use (writing "5" to /proc/self/clear_refs), so
// earlier work in the same process does not hide growth. Where the kernel refuses that, the
// growth is counted from the earlier peak and may read low.

#include <fstream>
#include <functional>
#include <string>

namespace kelv::testing {

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"); -1 when it is missing.
inline long status_kib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

inline long peak_growth_kib(const std::function<void()>& body) {
  {
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5";
  }
  const long start = status_kib("VmHWM");
  body();
  return status_kib("VmHWM") - start;
}

}  // namespace kelv::testing
