#pragma once
// Launchd daemons and agents, driven through the service manager's tool "/bin/launchctl".
//
// Every operation runs the tool as a child process with a fixed argument vector, waits for it and
// writes a log line; the tool's exit status is never examined. Paths given here are macOS paths:
// the tool gets them mapped under the host root (kelv::compat::host_path), while log lines show
// them as given. Daemons live in the system domain ("load", "unload", "list", "remove"); agents in
// the console user's graphical domain "gui/<uid>" ("bootstrap", "bootout", "enable").
//
// All functions block the calling thread until their tool runs have ended; start_service and
// uninstall_service then poll the tool's "list" up to 10 times, one poll interval apart. They
// share no data: calls from several threads are independent. None throws on its own account.

#include <chrono>
#include <string>

namespace kelv::darwin {

// Does nothing: registration happens when the daemon is loaded.
void install_service(const std::string& plist);
// "unload", then "load" the daemon's property list, then waits until the daemon is listed.
void start_service(const std::string& plist);
// Whether launchd knows the job named by a property-list path (its file name without ".plist")
// or by a bare label. Only the tool's "Could not find service" answer means no; a tool that
// cannot be started means no as well.
bool is_service_running(const std::string& plist_or_label);
// "bootout", then "bootstrap" the property list in the console user's domain (gui/0 without one).
void start_user_service(const std::string& plist);
// "unload" the daemon's property list, then waits until the daemon is no longer listed.
void uninstall_service(const std::string& plist);
// "remove" the job with this label.
void remove_service(const std::string& label);
// Enables the suite's agent label in the console user's domain and bootstraps the property list
// there; logs an error and does nothing without a console user.
void install_agent(const std::string& plist);
// "bootout" the property list from the console user's domain; nothing without a console user.
void uninstall_agent(const std::string& plist);

// The pause between two checks of the start and stop polls (500 ms unless set); returns the
// previous value. Tests shorten it.
std::chrono::milliseconds set_poll_interval(std::chrono::milliseconds interval);

}  // namespace kelv::darwin
