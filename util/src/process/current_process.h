#pragma once
// The running program itself: where its executable lies, what it is called, a restart of it and
// an orderly end of the main run loop.
//
// The command line is the one the program was started with, captured when it loaded, so no caller
// has to pass argc/argv. Where the executable lies comes from the kernel, never from argv[0]: the
// starter of a program chooses argv[0] freely, and folders derived from it would follow that
// choice. The functions keep no state of their own and may be called from any thread.

#include <functional>
#include <string>

namespace kelv::util::process {

// The canonical folder of the running executable; empty when the kernel does not tell its path.
// When that folder cannot be resolved (removed, or a folder on the way closed to this user), the
// folder of the path the kernel told, as it was read. Never throws but allocation.
std::string executable_directory();

// The stem of the program's first command-line argument ("tool" for ".../MacOS/tool"); empty
// when there is none.
std::string process_name();

// The running executable's full path as the kernel reports it; when that fails, logs
// "Error while receiving the process path.\n" at error level and returns an empty string.
std::string process_path();

// Starts a new copy of the running executable (process_path()) with the program's own arguments
// after the first, in no new session and with no pipes, then calls `callback` when it is set. The
// copy is not waited for. When the copy cannot be started, logs
// "Error while spawning child process.\n" at error level and does not call `callback`.
void restart(const std::function<void()>& callback);

// Stops the main run loop; what follows is up to whoever runs it. Any thread.
void orderly_shutdown();

// The same as orderly_shutdown: it starts nothing.
void orderly_restart();

}  // namespace kelv::util::process
