#pragma once
// The current process among the system's processes. Any thread; nothing here fails.

#include <cstdint>

namespace kelv::util::platform {

// The calling process's id (written in decimal where names carry it).
std::int64_t process_id();

}  // namespace kelv::util::platform
