#pragma once
// The file a process runs, as a Mac's process-path query gives it.
//
// Read from the process's "exe" link under /proc. An executable removed or replaced since the
// process started is still named by the path it had (Linux marks it " (deleted)"; the mark is
// dropped). The answer is "" when the process does not exist, has no executable (a kernel
// thread), or may not be looked at (another user's process, asked by an ordinary user); the
// executable's own name is never guessed from its arguments. Nothing throws but allocation;
// any thread may call.

#include <sys/types.h>

#include <string>

namespace kelv::compat {

// The executable of the process `pid`; "" when it cannot be found.
std::string executable_path(pid_t pid);

// The executable of the calling process; "" when it cannot be found.
std::string current_executable_path();

}  // namespace kelv::compat
