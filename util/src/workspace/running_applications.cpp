/*
 * Looks up other applications and acts on them through the appkit layer. Each operation that names
 * an application goes through find, which picks one of the two lookups, and then works on the
 * returned snapshot, a shared pointer that is null when nothing matched. Because the lookup is
 * repeated per call, two calls in a row may reach different processes. Opening a URL and launching
 * the front end need no lookup.
 */
#include "workspace/running_applications.h"

#include "compat/appkit/workspace.h"
#include "dalvo/paths.h"
#include "log/log.h"

namespace kelv::util::platform {
namespace {

namespace appkit = kelv::compat::appkit;

// Activation options: all windows, ignoring other applications.
constexpr unsigned kActivateAllWindowsIgnoringOthers = 3;

// A non-empty identifier that matches nothing gives null; the path is not tried as a fallback.
// With both texts empty the path lookup runs and finds nothing.
running_application find(const std::string& bundle_path, const std::string& bundle_id) {
  return bundle_id.empty() ? get_running_application_by_bundle_url(bundle_path)
                           : get_running_application_by_bundle_id(bundle_id);
}

}  // namespace

running_application get_running_application_by_bundle_url(const std::string& bundle_path) {
  // The comparison is exact, so "/Applications/X.app/" with a trailing slash does not match
  // "/Applications/X.app". The first match in list order is taken.
  for (auto& application : appkit::running_applications()) {
    if (!application.bundle_path.empty() && application.bundle_path == bundle_path) {
      // The element can be moved out because the loop ends here and the temporary list is dropped.
      return std::make_shared<const appkit::RunningApplication>(std::move(application));
    }
  }
  return nullptr;
}

running_application get_running_application_by_bundle_id(const std::string& bundle_id) {
  auto found = appkit::running_applications_with_bundle_identifier(bundle_id);
  if (found.empty()) {
    KELV_LOG_DEBUG("activate_application: App is not running\n");
    return nullptr;
  }
  // When several instances run, only the first one listed is handed on.
  return std::make_shared<const appkit::RunningApplication>(std::move(found.front()));
}

bool is_application_running(const std::string& bundle_path, const std::string& bundle_id) {
  return find(bundle_path, bundle_id) != nullptr;
}

// The steps run in a fixed order: find, restore minimised windows, activate, open the bundle. A
// failure before the open returns false at once, and windows restored up to then stay restored.
bool activate_application(const std::string& bundle_path, const std::string& bundle_id) {
  const running_application application = find(bundle_path, bundle_id);
  if (!application) {
    KELV_LOG_ERROR("activate_application: couldn't find application, nil has got\n");
    return false;
  }
  // A pid of zero or below does not name a single process, so the window calls below are not made
  // for one.
  if (application->pid <= 0) {
    KELV_LOG_ERROR("activate_application: Failed to create AXUIElementRef for PID %d\n",
                   application->pid);
    return false;
  }
  int windows = 0;
  if (const int status = appkit::copy_windows(*application, &windows); status != 0) {
    KELV_LOG_ERROR(
        "activate_application: Failed to get the value of kAXWindowsAttribute. Result code: %d\n",
        status);
    return false;
  }
  // With no windows the loop is skipped and activation still follows.
  for (int window = 0; window < windows; ++window) {
    bool minimizable = false;
    if (const int status = appkit::copy_window_attribute_names(*application, window, &minimizable);
        status != 0) {
      KELV_LOG_ERROR("activate_application: Failed to get the attribute names. Result code: %d\n",
                     status);
      return false;
    }
    if (minimizable) appkit::unminimize_window(*application, window);
  }
  if (!appkit::activate(*application, kActivateAllWindowsIgnoringOthers)) {
    KELV_LOG_WARN("activate_application: Couldn't activate the running app\n");
    return false;
  }
  // Found by identifier alone, the application is opened at its own bundle. The open is not
  // waited for: its failure shows only in the log.
  if (const int error =
          appkit::open_application(bundle_path.empty() ? application->bundle_path : bundle_path)) {
    KELV_LOG_ERROR("activate_application: Failed to run the app: error code %d\n", error);
  }
  return true;
}

bool close_application(const std::string& bundle_path, const std::string& bundle_id) {
  const running_application application = find(bundle_path, bundle_id);
  if (!application) {
    KELV_LOG_ERROR("close_application: couldn't find application, nil has got\n");
    return false;
  }
  appkit::terminate(*application);
  return true;
}

// The first value tells the two failures apart: (false, false) means nothing was found, (true,
// false) means it was found but did not hide.
std::pair<bool, bool> hide_application(const std::string& bundle_path,
                                       const std::string& bundle_id) {
  const running_application application = find(bundle_path, bundle_id);
  if (!application) {
    KELV_LOG_ERROR("hide_application: couldn't find application, nil has got\n");
    return {false, false};
  }
  if (!appkit::hide(*application)) {
    KELV_LOG_WARN("hide_application: Couldn't hide the running app\n");
    return {true, false};
  }
  return {true, true};
}

// Gives its pairs the way hide_application does, but logs a refusal at debug level instead of as a
// warning.
std::pair<bool, bool> unhide_application(const std::string& bundle_path,
                                         const std::string& bundle_id) {
  const running_application application = find(bundle_path, bundle_id);
  if (!application) {
    KELV_LOG_ERROR("unhide_application: couldn't find application, nil has got\n");
    return {false, false};
  }
  if (!appkit::unhide(*application)) {
    KELV_LOG_DEBUG("unhide_application: Couldn't unhide the running app\n");
    return {true, false};
  }
  return {true, true};
}

bool open_url(const std::string& url) { return appkit::open_url(url); }

int launch_ui() {
  KELV_LOG_DEBUG("Going to launch front end.\n");
  const std::string path = kelv::configuration::paths::frontend_application_path();
  // The quoted command is only text for the log. The tool gets the bare path as one list element,
  // so spaces in it need no quoting.
  KELV_LOG_DEBUG("-- Executing: %s\n", ("open \"" + path + "\"").c_str());
  return appkit::open_with_tool({path});
}

void bring_ui_to_foreground() {
  KELV_LOG_WARN("bring_ui_to_foreground not implemented for this platform\n");
}

}  // namespace kelv::util::platform
