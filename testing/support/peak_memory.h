#pragma once
// The growth of the process's peak resident memory over a piece of work, from /proc/self/status.
//
//   EXPECT_LT(kelv::testing::peak_growth_kib([&] { read_the_bomb(); }), 64 * 1024);
//
// The peak is first brought down to the present use (writing "5" to /proc/self/clear_refs), so
// earlier work in the same process does not hide growth. Where the kernel refuses that, the
// growth is counted from the earlier peak and may read low.
//
// Under the address sanitizer the peak of live heap blocks is counted instead: its allocator
// holds freed blocks back for a while, so resident memory grows with every block a program frees
// and says nothing of what the code holds at once.

#include <cstddef>
#include <fstream>
#include <functional>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/allocator_interface.h>

#include <atomic>
#endif

namespace kelv::testing {

#if defined(__SANITIZE_ADDRESS__)
namespace detail {
inline std::atomic<long long> heap_live{0};
inline std::atomic<long long> heap_peak{0};
inline void count_malloc(const volatile void*, std::size_t size) {
  const auto bytes = static_cast<long long>(size);
  const long long now = heap_live.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  long long peak = heap_peak.load(std::memory_order_relaxed);
  while (now > peak && !heap_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}
// Blocks made before the hooks were installed count when they are freed: the live count may fall
// below its start, which only the growth above the start is read from.
inline void count_free(const volatile void* block) {
  if (block == nullptr) return;
  heap_live.fetch_sub(static_cast<long long>(__sanitizer_get_allocated_size(block)),
                      std::memory_order_relaxed);
}
}  // namespace detail
#endif

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"); -1 when it is missing.
inline long status_kib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

inline long peak_growth_kib(const std::function<void()>& body) {
#if defined(__SANITIZE_ADDRESS__)
  static const int hooks =
      __sanitizer_install_malloc_and_free_hooks(detail::count_malloc, detail::count_free);
  (void)hooks;
  const long long start = detail::heap_live.load();
  detail::heap_peak.store(start);
  body();
  return static_cast<long>((detail::heap_peak.load() - start) / 1024);
#else
  {
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5";
  }
  const long start = status_kib("VmHWM");
  body();
  return status_kib("VmHWM") - start;
#endif
}

}  // namespace kelv::testing
