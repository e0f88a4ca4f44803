#pragma once
// Other applications as the workspace sees them: found by bundle path or bundle identifier,
// brought forward, asked to quit, hidden and unhidden; URLs opened and the suite's front end
// launched.
//
// An application is named by two texts, in this order: the bundle path (the ".app" folder,
// compared as text with the running application's bundle) and the bundle identifier. A non-empty
// identifier wins; the path is used only when the identifier is empty.
//
// No state and no locks: every call asks the workspace afresh, on the caller's thread. Failures
// show in the result (null, false, (false, false)) and an error log line; nothing throws but
// allocation.

#include <memory>
#include <string>
#include <utility>

namespace kelv::compat::appkit {
struct RunningApplication;
}

namespace kelv::util::platform {

// A running application; null when none was found. The handle is a snapshot: the process may
// end at any time after the lookup.
using running_application = std::shared_ptr<const kelv::compat::appkit::RunningApplication>;

running_application get_running_application_by_bundle_url(const std::string& bundle_path);
// Logs "activate_application: App is not running\n" at debug level when none runs.
running_application get_running_application_by_bundle_id(const std::string& bundle_id);

bool is_application_running(const std::string& bundle_path, const std::string& bundle_id);
// Restores its minimised windows, activates it and asks the workspace to open its bundle (the
// found application's own bundle when `bundle_path` is empty). False when it is not running, its
// windows cannot be read, or it refuses to come forward. An open that fails (no such bundle, or
// one that cannot be started) is logged, "activate_application: Failed to run the app: error
// code %d\n" with its code, and does not change the answer.
bool activate_application(const std::string& bundle_path, const std::string& bundle_id);
// Asks it to quit (SIGTERM); true when it was found, without waiting for it.
bool close_application(const std::string& bundle_path, const std::string& bundle_id);
// (found, hidden) and (found, unhidden).
std::pair<bool, bool> hide_application(const std::string& bundle_path,
                                       const std::string& bundle_id);
std::pair<bool, bool> unhide_application(const std::string& bundle_path,
                                         const std::string& bundle_id);

// Opens the URL with its scheme's handler; true when the workspace took it.
bool open_url(const std::string& url);

// Opens the suite's front-end bundle with the "open" tool, the path passed as one argument
// (never through a shell), and waits for the tool: its raw wait status, -1 when it could not be
// started.
int launch_ui();

// Only logs a warning: there is nothing to bring forward on this platform.
void bring_ui_to_foreground();

}  // namespace kelv::util::platform
