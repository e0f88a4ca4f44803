#pragma once
// Hints for large buffers the suite fills at once.

#include <cstddef>

namespace kelv::compat {

// Asks the system to back the interior of [data, data + size) with large pages before it is first
// touched, which makes filling a buffer of hundreds of MiB several times faster here (far fewer
// page faults). Only a hint: nothing changes for buffers under a few MiB, or where the system has
// no such pages.
void prefer_large_pages(void* data, std::size_t size) noexcept;

}  // namespace kelv::compat
