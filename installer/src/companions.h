#pragma once
// Companion applications that learn about an install or an uninstall, and the file-date touch
// that refreshes the file browser's view of an installed item.
//
// Free functions without state; each blocks its caller only for a post or a system call, reports
// problems only in a log line, and throws nothing on its own account. Any thread.

#include <optional>
#include <string>

namespace kelv::installer {

// Posts "Excluded_Devices Updated" (no object, no user information) when the older settings
// application is installed, and, without `force`, only when its version is below 9.51.
void _notify_options(bool force);

// Posts "Dalvo_Install_Uninstall" unless the "presenter_support_enabled" flag is off (its default,
// true, when no flag registry exists) or the installed presenter application handles presenters
// itself.
void _notify_pellam();

// Sets the item's modification time to now, its access time kept; a link itself is touched, never
// its target. A failure is an error line.
void poke_finder_for_path(const std::string& path);

// Deactivates the driver extension (from OS 12.0.0): asks every running copy of its host
// application to quit (SIGTERM, else SIGKILL), starts the host with exactly "--deactivate" on
// another thread and waits, in wait steps (launch_and_wait.h), for the start (1 step at a time, at
// most 60) and then for every copy of the host to end (5 steps at a time, at most 300), then an
// error line. Returns at once when the host application is missing.
void uninstall_dext();

// The driver extension's host application as a file URL ("file://" and the percent-encoded path,
// a trailing "/" when it is a folder); none when its path is empty.
std::optional<std::string> get_dext_host_URL();

}  // namespace kelv::installer
