// Stopping the suite's processes before the engine changes their files, and restarting its
// services afterwards.
//
// Shutdown controllers are made, posted through and dropped on the engine's calling thread. That
// is safe on any thread as long as nobody listens through them: posting a distributed
// notification only sends datagrams, and a controller that never listened holds no observer.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "compat/core/unique_fd.h"
#include "dalvo/paths.h"
#include "filesystem/path.h"
#include "installer/src/engine.h"
#include "installer/src/installer.h"
#include "installer/src/launch_and_wait.h"
#include "installer/src/service_installer.h"
#include "kelv/common_protocol/installer.pb.h"
#include "kelv/common_protocol/manifest.pb.h"
#include "kelv/common_protocol/updates.pb.h"
#include "log/log.h"
#include "platform/processes.h"
#include "process_control/process_control.h"

namespace kelv::installer {
namespace {

using kelv::protocol::installer::ProcessIdentifier;
using controller_list = std::list<std::unique_ptr<kelv::util::process_control>>;

constexpr const char* kInstallerProcessName = "kelvpilvex_installer";
// The wait's passes count 1000 ms each against the time-out; the give-up comes three passes after
// the kill.
constexpr std::int64_t kPassMs = 1000;
constexpr std::int64_t kGiveUpMarginMs = 3000;
constexpr std::chrono::milliseconds kRefreshTimeout{30000};

// The front end's executable, opened without following a link; empty unless it is a regular
// file. Its mode is read and set through this descriptor only.
kelv::compat::unique_fd open_regular(const std::string& path, struct stat& st) {
  kelv::compat::unique_fd descriptor(
      ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!descriptor || ::fstat(descriptor.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  return descriptor;
}

std::string file_name_of(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

void installer::stop_processes(std::chrono::milliseconds timeout) {
  controller_list controllers;
  kelv::util::writer_lock_guard guard(*this);
  _load_installation();
  _stop_processes(false, controllers);
  _wait_and_kill_processes(timeout);
}

void installer::_stop_processes(bool lockdown, controller_list& controllers) {
  m_frontend_mode.reset();
  if (m_installation->has_process_control()) {
    auto* list = m_installation->mutable_process_control_ex();
    const std::string frontend = kelv::configuration::paths::frontend_process_name_base();
    for (const auto& name : m_installation->process_control().identifiers()) {
      auto* entry = list->add_process_identifiers();
      entry->set_process_name(name);
      entry->set_type(name == frontend ? ProcessIdentifier::KILL_USING_PROCESS_NAME
                                       : ProcessIdentifier::KILL_USING_KELV_UTIL);
    }
    m_installation->clear_process_control();
    _save_installation();
  }

  const bool admin = m_install_options.admin.value_or(false);
  for (const auto& entry : m_installation->process_control_ex().process_identifiers()) {
    const std::string& name = entry.process_name();
    KELV_LOG_INFO("Shutting down and locking %s\n", name.c_str());
    if (entry.type() == ProcessIdentifier::KILL_USING_PROCESS_NAME) {
      const std::string executable = kelv::configuration::paths::frontend_executable_path();
      struct stat st {};
      if (::lstat(executable.c_str(), &st) != 0) {
        KELV_LOG_INFO("Cannot shutdown frontend: %s not found.\n", executable.c_str());
        continue;
      }
      kelv::util::platform::kill(file_name_of(executable));
      // Without its execute bits the front end cannot be started again meanwhile. A link at the
      // path is left alone, and so is whatever it points to.
      const auto descriptor = open_regular(executable, st);
      if (descriptor) {
        m_frontend_mode = std::make_unique<saved_file_mode>(
            saved_file_mode{static_cast<unsigned long long>(st.st_dev),
                            static_cast<unsigned long long>(st.st_ino), st.st_mode & 07777u});
        ::fchmod(descriptor.get(), st.st_mode & 07777u & 0xffb6u);
      }
      continue;
    }
    if (admin && name == kInstallerProcessName) {
      KELV_LOG_INFO("Prevents shutting down Installer process since it is b2b\n");
      continue;
    }
    auto controller = kelv::util::process_control::create_process_controller(name);
    if (lockdown) controller->global_lockdown();
    controller->shutdown_other_instances();
    if (lockdown) controllers.push_back(std::move(controller));
  }
}

void installer::_wait_and_kill_processes(std::chrono::milliseconds timeout) {
  const std::int64_t limit = timeout.count();
  const bool admin = m_install_options.admin.value_or(false);
  std::int64_t elapsed = 0;
  bool kill_now = limit <= 0;
  bool deadline_seen = limit <= 0;
  bool give_up = limit <= -kGiveUpMarginMs;
  for (;;) {
    const auto& entries = m_installation->process_control_ex().process_identifiers();
    if (entries.empty()) return;
    bool running = false;
    for (const auto& entry : entries) {
      const std::string& name = entry.process_name();
      if (admin && name == kInstallerProcessName) {
        KELV_LOG_INFO("Prevents killing Installer process since it is b2b\n");
        continue;
      }
      if (!kelv::util::platform::is_process_running(name)) continue;
      KELV_LOG_INFO("Process is not shut down yet:  %s\n", name.c_str());
      if (kill_now) {
        KELV_LOG_INFO("Killing process:  %s\n", name.c_str());
        kelv::util::platform::kill(name);
      }
      if (give_up) KELV_LOG_INFO("Giving up on process:  %s\n", name.c_str());
      running = true;
    }
    if (give_up || !running) return;

    std::this_thread::sleep_for(wait_step());
    const bool deadline_now = limit <= elapsed + kPassMs;
    kill_now = deadline_now && !deadline_seen;
    deadline_seen = deadline_seen || deadline_now;
    give_up = limit + kGiveUpMarginMs - kPassMs <= elapsed;
    elapsed += kPassMs;
  }
}

void installer::start_processes_for(const kelv::protocol::updates::Depot& depot,
                                    LaunchableOperation operation) {
  if (depot.state() != kelv::protocol::updates::Depot_State_PRESENT) return;
  kelv::util::writer_lock_guard guard(*this);
  const auto manifest = load_manifest(depot);
  if (!manifest.has_installer()) return;
  const std::vector<Launchable> launchables(manifest.installer().launchables().begin(),
                                            manifest.installer().launchables().end());
  _run_depot_launchables(launchables, depot, {}, operation, false, {});
}

void installer::_write_app_permissions_and_restart_services() {
  controller_list controllers;
  _stop_processes(true, controllers);
  _wait_and_kill_processes(kRefreshTimeout);
  for (const auto& controller : controllers) controller->global_lockdown_end();

  // The front end comes back as it was, unless its file was replaced meanwhile.
  if (m_frontend_mode) {
    struct stat st {};
    const auto descriptor =
        open_regular(kelv::configuration::paths::frontend_executable_path(), st);
    if (descriptor && static_cast<unsigned long long>(st.st_dev) == m_frontend_mode->device &&
        static_cast<unsigned long long>(st.st_ino) == m_frontend_mode->inode) {
      ::fchmod(descriptor.get(), m_frontend_mode->mode);
    }
    m_frontend_mode.reset();
  }

  _write_app_permissions();
  for (const auto& service : m_installation->services()) _restart_service(service);
}

bool installer::_restart_service(const LaunchableService& service) {
  if (service.as_console_user()) {
    kelv::darwin::start_user_service(service.service());
  } else {
    kelv::util::platform::stop_service(service.service());
    kelv::darwin::start_service(service.service());
  }
  return true;
}

}  // namespace kelv::installer
