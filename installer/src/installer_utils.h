#pragma once
// Small services of the installer engine for programs outside the suite's depots.
//
// Paths given here are macOS paths, mapped under the host root where a file is read or handed to
// a tool. The functions keep no state, block the caller's thread, report problems only in their
// result or a log line, and throw nothing on their own account.

#include <string>

namespace kelv::installer {

// Loads (`start`) or unloads the older settings application's launch agent in the console user's
// domain through "/bin/launchctl" "bootstrap"/"bootout"; does nothing when the agent's property
// list is missing.
void _start_stop_options(bool start);

// The executable a launchd property list starts: its "Program", else the first element of
// "ProgramArguments", mapped under the host root; "" when the list names none or cannot be read
// (see compat/foundation/property_list.h for what is read).
std::string fetch_exe_from_plist_launchable(const std::string& plist_path);

}  // namespace kelv::installer
