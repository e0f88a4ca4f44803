#pragma once
// The install choices a host hands to the installer engine (installer::set_install_options).
//
// Every member is optional, so that a choice that was not given differs from false. The record
// is a plain value: copy it freely; nothing here locks or throws.

#include <optional>
#include <string>

namespace kelv::installer {

struct install_options {
  // The options carry the user's permission choices; only then is the app-permissions file
  // written from them. Unset or false in an update run.
  std::optional<bool> options_valid;
  // A run without user interface: the front-end application is not started.
  std::optional<bool> quiet;
  // Permission values written to the app-permissions file.
  std::optional<bool> analytics;
  std::optional<bool> trevo;
  std::optional<bool> sso;
  std::optional<bool> update;
  std::optional<bool> dfu;
  std::optional<bool> backlight;
  // An administrator or a deployment tool installs: "--admin" for the previous uninstaller.
  std::optional<bool> admin;
  // Same build: permissions rewritten and services restarted; upgrade: launchables as for a new
  // install.
  std::optional<bool> refresh;
  // Log file handed to the previous uninstaller after "--log".
  std::optional<std::string> log_path;
  std::optional<bool> cantilo;
  std::optional<bool> saywell;
  std::optional<bool> device_recommendation;
  std::optional<bool> pivrel;
  // Automatic run (AUTO_BIT) versus manual run (MANUAL_BIT); `install` requires it to be set.
  std::optional<bool> automatic;
  // Plug-ins added to the plug-in install list.
  std::optional<bool> install_msoffice_plugins;
  std::optional<bool> install_adobe_plugins;

  bool operator==(const install_options&) const = default;
};

// Every member unset; the engine starts with a copy of it.
extern const install_options s_null_install_options;

}  // namespace kelv::installer
