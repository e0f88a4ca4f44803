#pragma once
// The process at the other end of a local socket, and the executable a process runs, as the Mac's
// system library gives them (LOCAL_PEERPID, proc_pidpath), read from the kernel.
//
// Both answers may be stale at once: the peer may end and its id be reused. Nothing throws; any
// thread may call.

#include <sys/types.h>

#include <cstdint>

namespace kelv::compat::libsystem {

// The id of the process that connected (or listened on) the other end of the connected local
// socket `fd`, as recorded when the connection was made (SO_PEERCRED). 0 and `*pid` set on
// success; -1 with errno otherwise.
int local_peer_pid(int fd, pid_t* pid);

// The path of the executable `pid` runs, NUL-terminated in `buffer` (the kernel's view, which ends
// in " (deleted)" once the file was removed or replaced). The path's length, or 0 on failure
// (no such process, no permission, or a path that does not fit `size` with its NUL).
int proc_pidpath(pid_t pid, char* buffer, std::uint32_t size);

}  // namespace kelv::compat::libsystem
