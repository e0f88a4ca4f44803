// Removal of what the suite leaves behind without recording it.

#include "installer/src/uninstall_untracked.h"

#include <string>
#include <system_error>

#include "compat/core/host.h"
#include "dalvo/paths.h"
#include "filesystem/directory.h"
#include "host/users.h"
#include "installer/src/engine.h"
#include "installer/src/removal.h"
#include "log/log.h"

namespace kelv::installer {

namespace fs = kelv::filesystem;
using kelv::configuration::paths;

void _remove_all(const std::vector<fs::path>& paths) {
  for (const auto& path : paths) {
    KELV_LOG_INFO("About to remove_all from: %s\n", path.string().c_str());
    // The loop goes on after a failure, so one item that cannot be removed does not keep the later
    // ones in place.
    if (const std::error_code error = removal::remove_tree_any_case(path)) {
      KELV_LOG_WARN("Failed to remove all untracked files: %s", error.message().c_str());
    }
  }
}

namespace {

// Every home's own settings folder, in each folder that holds homes. Only real folders count as
// homes: a link in a users folder is not followed.
void _remove_user_settings() {
  // Paths are collected first and removed after the scan, so nothing is deleted while a users
  // folder is still being read.
  std::vector<fs::path> found;
  for (const auto& users : kelv::util::platform::get_users_directories()) {
    std::error_code error;
    fs::directory_iterator entries(fs::path(users), error);
    // A users folder that cannot be opened costs only its own homes; the next one is still
    // scanned.
    if (error) {
      KELV_LOG_DEBUG("%s", error.message().c_str());
      continue;
    }
    for (; entries != fs::directory_iterator(); entries.increment(error)) {
      const fs::path home = entries->get_path();
      std::error_code status_error;
      if (fs::symlink_status(home, status_error).type != fs::file_type::directory) continue;
      // For a home "/Users/x" this is "/Users/x/Library/Application Support/KelvPilvex".
      const fs::path settings = home / "Library" / "Application Support" / "KelvPilvex";
      std::error_code lookup_error;
      // _remove_all logs each path it is given, so this check keeps homes without the folder out
      // of the log. It ignores letter case just as the removal does.
      if (removal::exists_any_case(settings, lookup_error)) found.push_back(settings);
    }
  }
  _remove_all(found);
}

}  // namespace

void installer::_uninstall_untracked() {
  KELV_LOG_INFO("%s\n", "_uninstall_untracked");
  // The bundle prefix ends with its own dot, as the updater's label shows, so a prefix "a.b."
  // gives "a.b.plist". The updater storage folder was already removed by uninstall; naming it
  // again is no error if it is missing, and takes it if the first attempt failed or it has come
  // back.
  _remove_all({
      fs::path(kelv::compat::host_path("/Library/LaunchAgents/" + paths::product_bundle_prefix() +
                                       "plist")),
      fs::path(paths::plugin_installer_log_folder()),
      fs::path(paths::quellan_storage_directory()),
      fs::path(paths::current_user_storage_directory()),
      fs::path(paths::frontend_ui_setting_directory()),
      fs::path(paths::pipeline_installation_file()),
      fs::path(paths::kelvshrd_path()) / "kelvpilvex",
      fs::path(paths::updater_storage_directory()),
  });
  _remove_user_settings();
}

}  // namespace kelv::installer
