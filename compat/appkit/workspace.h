#pragma once
// The workspace: what a Mac's workspace and running-application objects do for the suite, on
// Linux processes.
//
// - A running application is a process found by running_applications() ("X.app/Contents/MacOS/"
//   executables); its bundle identifier is the bundle's Info.plist "CFBundleIdentifier".
// - terminate() sends SIGTERM, force_terminate() SIGKILL. An application counts as terminated
//   once its pid is gone, has ended and waits to be reaped (a zombie), or belongs to another
//   process (a different start time).
// - launch_application() starts "Contents/MacOS/<CFBundleExecutable>" in a session of its own and
//   does not wait for it.
// - Hiding, unhiding, activating, opening an application and the window queries cannot be done
//   here: each request is
//   recorded (requests()) and answered from settable answers; by default hide, unhide and
//   activate succeed for a live process, and the window query fails with -25204.
// - open_with_tool() runs the "/usr/bin/open" stand-in (through kelv::compat::tool_path) with
//   the arguments given, each one argument, never through a shell.
//
// Any thread. The recorded requests and the answers are process-wide and guarded by a lock.
// Nothing throws but allocation.

#include <sys/types.h>

#include <string>
#include <vector>

#include "compat/appkit/running_applications.h"

namespace kelv::compat::appkit {

// Accessibility status: the element cannot answer ("cannot complete").
inline constexpr int kAXErrorCannotComplete = -25204;

std::string bundle_identifier(const RunningApplication& application);

// The running applications whose bundle declares `identifier`, in listing order.
std::vector<RunningApplication> running_applications_with_bundle_identifier(
    const std::string& identifier);

// Asks the application to quit (SIGTERM). False when it is gone, or refuses: a process that
// ignores SIGTERM is not sent it.
bool terminate(const RunningApplication& application);
// Ends the application (SIGKILL). False when it is gone or the signal cannot be sent.
bool force_terminate(const RunningApplication& application);
bool is_terminated(const RunningApplication& application);

// Starts the bundle's executable with `arguments` (after argv[0]). With a non-empty `user`, and
// only when the caller is root, the child runs as that user (its groups, uid and gid, and
// $HOME/$USER/$LOGNAME set to the user's). The child's id, or -1 when it could not be started.
pid_t launch_application(const std::string& bundle_path, const std::vector<std::string>& arguments,
                         const std::string& user = {});

// Runs the "open" stand-in with `arguments` and waits for it: the raw wait status, or -1 when it
// could not be started.
int open_with_tool(const std::vector<std::string>& arguments);

// The workspace's request to open a URL: the open tool with the URL; true when it exits with 0.
bool open_url(const std::string& url);

// The workspace's open of a URL or folder for the person at the screen: the open tool with the
// text as one argument, run as the console user (host facts) when the caller is root; as root
// with nobody at the console, or with no account for that user, a warning and nothing run. True
// when the tool exits with 0.
bool workspace_open(const std::string& target);

// What the requests that cannot be carried out answer.
struct Answers {
  bool hide = true;
  bool unhide = true;
  bool activate = true;
  // Status of the windows query, and the windows it reports when that status is 0.
  int windows_status = kAXErrorCannotComplete;
  int window_count = 0;
  // Status of each window's attribute-names query; the names hold "AXMinimized" when 0.
  int attribute_names_status = 0;
};
void set_answers(const Answers& answers);
Answers answers();

// Requests made since the last clear, one text each: "hide <pid>", "unhide <pid>",
// "activate <pid> <options>", "windows <pid>", "unminimize <pid> <window>", "open <path>".
std::vector<std::string> requests();
void clear_requests();

bool hide(const RunningApplication& application);
bool unhide(const RunningApplication& application);
bool activate(const RunningApplication& application, unsigned options);
// The windows query of the application's accessibility element: the status, and in `count` the
// number of windows when it is 0.
int copy_windows(const RunningApplication& application, int* count);
// The attribute-names query of one window: the status; `minimizable` is set when the names hold
// "AXMinimized".
int copy_window_attribute_names(const RunningApplication& application, int window,
                                bool* minimizable);
// Restores a minimised window (recorded).
void unminimize_window(const RunningApplication& application, int window);
// The workspace's request to open an application bundle that may already run (recorded); it
// starts nothing. Its completion: 0 when the bundle's executable
// ("Contents/MacOS/<CFBundleExecutable>") is a file that could be started, else the error's code,
// an errno value: ENOENT when the bundle, its executable's name or the executable is missing,
// EACCES when that is no file that can be executed.
int open_application(const std::string& bundle_path);

}  // namespace kelv::compat::appkit
