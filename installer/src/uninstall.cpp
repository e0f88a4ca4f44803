// The uninstall sequence: processes, services, uninstall commands, recorded items, the updater
// storage folder; and the engine operations that have nothing to do on this platform.

#include <algorithm>
#include <chrono>
#include <list>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "compat/utilkit/time_span.h"
#include "dalvo/paths.h"
#include "digest/time.h"
#include "filesystem/path.h"
#include "installer/src/companions.h"
#include "installer/src/engine.h"
#include "installer/src/installer.h"
#include "installer/src/removal.h"
#include "installer/src/service_installer.h"
#include "kelv/common_protocol/installer.pb.h"
#include "log/log.h"
#include "process_control/process_control.h"

namespace kelv::installer {
namespace {

namespace fs = kelv::filesystem;
using kelv::configuration::paths;
using controller_list = std::list<std::unique_ptr<kelv::util::process_control>>;

// 30 seconds, handed to _wait_and_kill_processes as its time limit.
constexpr std::chrono::milliseconds kProcessWait{30000};

// An uninstall command is waited for until it ends; the bound (in wait steps) only keeps a hung
// command from holding the engine for ever.
constexpr std::int64_t kUninstallCommandSteps = 3600;

// The unmapped macOS path, because veiled_uninstall passes it as a kept service and
// stop_and_delete_services compares it as exact text with the record's entry.
std::string updater_daemon_plist() {
  return "/Library/LaunchDaemons/" + paths::product_bundle_prefix() + "updater.plist";
}
std::string updater_label() { return paths::product_bundle_prefix() + "updater"; }

}  // namespace

// The steps run in a fixed order under the writer lock: processes and services stop first, then
// drivers and uninstall commands, then the recorded items. An upgrade skips uninstall_dext, the
// updater storage folder, both notifications and the commands not marked for upgrades.
void installer::uninstall(bool during_upgrade, const std::vector<std::string>& kept_services) {
  kelv::util::writer_lock_guard guard(*this);
  // Declared after the guard: the controllers go first, then the lock is released.
  controller_list controllers;
  // This comes first because the steps below read m_installation.
  _load_installation();
  if (!m_full_uninstall) _load_next_drivers();

  _stop_processes(true, controllers);
  _wait_and_kill_processes(kProcessWait);

  // Services go before the recorded files, since unloading a daemon is given the path of its
  // property list, which may be one of those files.
  stop_and_delete_services(*m_installation, kept_services);
  assert_autolaunch(false, false);

  for (const auto& file : m_installation->files()) {
    if (file.register_library()) _unregister_library(file);
  }

  for (const auto& package : m_installation->drivers()) _manage_driver(package, false);
  if (!during_upgrade) uninstall_dext();

  // The commands run while the recorded files are still in place, as a command's program may be
  // among them.
  _execute_uninstall_commands(during_upgrade);

  // Files go before folders because a folder that still holds entries stays listed. Renamed items
  // come last because both earlier steps can add to that list.
  _uninstall_files();
  _uninstall_folders();
  _uninstall_renamed();

  // The lockdown requested from _stop_processes is ended only now, after the recorded items have
  // been dealt with.
  for (const auto& controller : controllers) controller->global_lockdown_end();

  if (!during_upgrade) {
    const std::string folder = paths::updater_storage_directory();
    // The returned error_code tests true only on failure, so the else branch is the success case.
    if (const std::error_code error = removal::remove_tree(fs::path(folder))) {
      KELV_LOG_ERROR("Failed to remove %s. Error: %s", folder.c_str(), error.message().c_str());
    } else {
      KELV_LOG_INFO(" removed folder: %s", folder.c_str());
    }
    _notify_options(true);
    _notify_pellam();
  }

  if (m_installation->has_product()) {
    KELV_LOG_INFO("Removing product information for %s...\n",
                  m_installation->product().name().c_str());
    _unregister_product(m_installation->product());
  }
  controllers.clear();
}

void installer::full_uninstall(const std::vector<std::string>& kept_services) {
  KELV_LOG_INFO("%s\n", "full_uninstall");
  // This must be set before the call, because uninstall reads it to decide whether to load the
  // next drivers.
  m_full_uninstall = true;
  uninstall(false, kept_services);
  _uninstall_untracked();
}

void installer::veiled_uninstall() {
  KELV_LOG_INFO("%s\n", "veiled_uninstall");
  // The updater daemon is left out of the service step, so it is still loaded while everything
  // else is removed.
  full_uninstall({updater_daemon_plist()});
  // The job is removed last and by label, which needs no property list; the file may already have
  // gone with the recorded ones.
  kelv::darwin::remove_service(updater_label());
}

void installer::clean() {
  _load_installation();
  _uninstall_renamed();
}

// Takes out every service not in kept_services, starting again at the first entry after each
// removal. With services K, A, B and K kept, it skips K, removes A, skips K, removes B, skips K
// and then reaches the end of the list. What is left there, kept services included, is logged and
// stays in the record.
void installer::stop_and_delete_services(Installation& installation,
                                         const std::vector<std::string>& kept_services) {
  auto& services = *installation.mutable_services();
  int index = 0;
  while (!services.empty()) {
    if (index >= services.size()) {
      for (const auto& service : services) {
        KELV_LOG_ERROR("Service did not uninstall: %s\n", service.service().c_str());
      }
      return;
    }
    const auto& service = services.Get(index);
    if (std::find(kept_services.begin(), kept_services.end(), service.service()) !=
        kept_services.end()) {
      KELV_LOG_INFO("uninstalation of service '%s' skiped\n", service.service().c_str());
      ++index;
      continue;
    }
    // `service` refers into the list, so the log line below has to come before DeleteSubrange.
    _uninstall_service(service);
    KELV_LOG_INFO("  uninstalled service %s\n", service.service().c_str());
    services.DeleteSubrange(index, 1);
    // Saving after each removal keeps the stored record in step: a run cut short does not list
    // services already taken out.
    _save_installation();
    index = 0;
  }
}

// The flag picks the launchd domain: the console user's for agents, the system's for daemons. The
// answer is true either way and says nothing about the tool's success.
bool installer::_uninstall_service(const LaunchableService& service) {
  if (service.as_console_user()) {
    kelv::darwin::uninstall_agent(service.service());
  } else {
    kelv::darwin::uninstall_service(service.service());
  }
  return true;
}

void installer::_execute_uninstall_commands(bool during_upgrade) {
  KELV_LOG_INFO("About to execute uninstall commands.\n");
  // A copy of the list, so the loop does not depend on the record staying unchanged while commands
  // run.
  const auto commands = m_installation->uninstall_commands();
  for (const auto& conditional : commands) {
    if (during_upgrade && !conditional.run_during_the_upgrade()) {
      KELV_LOG_INFO("Skipping uninstall command during the upgrade: %s\n",
                    conditional.command().DebugString().c_str());
      continue;
    }
    // Built anew for each command, so {uninstall_curr_time} is the time just before that command
    // starts, not the start of the uninstall.
    const tag_map tags{{"{uninstall_rs_installer_log}", paths::rs_installer_log_dir()},
                       {"{uninstall_curr_time}", kelv::util::time::now()}};
    const auto command = format_command_line(conditional.command(), "", tags);
    launch_and_wait(command, true, {}, kelv::compat::utilkit::TimeSpan(kUninstallCommandSteps));
  }
}

bool installer::set_device_ownership(const std::string&, const std::string&) { return true; }
bool installer::_reset_device_ownership() { return true; }
// uninstall still calls this and _unregister_library, so the product log lines appear although
// nothing is done here.
bool installer::_unregister_product(const kelv::protocol::installer::Product&) { return true; }
void installer::_uninstall_autostartable(
    const kelv::protocol::installer::Installation_Autostartable&) {}
bool installer::_uninstall_shortcut(const kelv::protocol::installer::Shortcut&) { return true; }
bool installer::_run_regsrv(const std::string&, bool) { return true; }
bool installer::check_for_reboot() { return false; }
void installer::_unregister_library(const kelv::protocol::installer::Installation_File&) {}

}  // namespace kelv::installer
