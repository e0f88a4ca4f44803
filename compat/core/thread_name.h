#pragma once
// Thread names as the suite expects them on a Mac: up to 63 bytes, read back whole.
//
// Linux's kernel keeps only 15 bytes of a thread's name. The full name is kept in a thread-local
// string, which is what `thread_name()` returns; the kernel (and so `/proc/<pid>/task/<tid>/comm`,
// gdb and ps) gets the first 15 bytes. Neither function throws.

#include <cstddef>
#include <string>
#include <string_view>

namespace kelv::compat {

// The longest name a Mac keeps, in bytes.
inline constexpr std::size_t kMaxThreadNameLength = 63;

// Names the calling thread. Returns false, and changes nothing, for a name over 63 bytes.
bool set_thread_name(std::string_view name) noexcept;

// The calling thread's full name: the one last set through `set_thread_name`, else the kernel's.
std::string thread_name();

}  // namespace kelv::compat
