#pragma once
// The file a process runs, as a Mac's process-path query gives it.
//
// Read from the process's "exe" link under /proc. An executable removed or replaced since the
// process started is still named by the path it had; Linux marks it " (deleted)", and the mark is
// dropped unless the caller asks for the kernel's own text (deleted_mark::kept). The answer is ""
// when the process does not exist, has no executable (a kernel thread), or may not be looked at
// (another user's process, asked by an ordinary user); the executable's own name is never guessed
// from its arguments. Nothing throws but allocation; any thread may call.
//
// The open_ forms give the very file the process was started from, through the same link: it stays
// that file when its path is removed or names another file by now. The caller owns the descriptor.

#include <sys/types.h>

#include <string>

#include "compat/core/unique_fd.h"

namespace kelv::compat {

// What a path ends with once its executable was removed or replaced. `kept` leaves the kernel's
// " (deleted)" mark on, so that no file is found at it (a signature looked for beside it, a
// record of what ran); `dropped` gives the path the file had.
enum class deleted_mark { dropped, kept };

// The executable of the process `pid`; "" when it cannot be found.
std::string executable_path(pid_t pid, deleted_mark mark = deleted_mark::dropped);

// The executable of the calling process; "" when it cannot be found.
std::string current_executable_path(deleted_mark mark = deleted_mark::dropped);

// The executable of `pid` (of the calling process), opened with open(2)'s `flags` and O_CLOEXEC:
// O_RDONLY to read its bytes, which needs read permission on the file; O_PATH for fstat alone,
// which needs none. An invalid owner, errno set, for the reasons that give "" above.
unique_fd open_executable(pid_t pid, int flags);
unique_fd open_current_executable(int flags);

}  // namespace kelv::compat
