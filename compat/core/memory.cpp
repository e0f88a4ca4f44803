/*
 * Passes the whole 2 MiB blocks inside a buffer to madvise.
 */
#include "compat/core/memory.h"

#include <sys/mman.h>

#include <cstdint>

namespace kelv::compat {

void prefer_large_pages(void* data, std::size_t size) noexcept {
#ifdef MADV_HUGEPAGE
  constexpr std::uintptr_t kLargePage = std::uintptr_t{2} << 20;
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  // The start rounds up and the end down, so neighbouring memory stays out: 5 MiB at 0x100000
  // gives 0x200000 to 0x600000.
  const std::uintptr_t first = (start + kLargePage - 1) & ~(kLargePage - 1);
  const std::uintptr_t last = (start + size) & ~(kLargePage - 1);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)data;
  (void)size;
#endif
}

}  // namespace kelv::compat
