/*
 * Static forwarders with no state of their own: each works on the engine it is given, or on none
 * in the case of sort. A test typically sets up an engine through record or set_options, calls one
 * step and then looks at the record, the log or the disk. Nothing is checked or caught on the way,
 * so the engine's exceptions reach the test.
 */
#pragma once
// The engine's private steps around commands, services and processes, reached by these tests
// (the engine names this class its friend).

#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "installer/src/engine.h"
#include "kelv/common_protocol/installer.pb.h"
#include "kelv/common_protocol/updates.pb.h"
#include "process_control/process_control.h"

namespace kelv::installer {

class engine_test_access {
 public:
  using Launchable = installer::Launchable;
  using controller_list = std::list<std::unique_ptr<kelv::util::process_control>>;

  // A live reference into the engine, not a copy: edits show at once in the engine's later steps,
  // but reach the disk only through a save.
  static kelv::protocol::installer::Installation& record(installer& engine) {
    return *engine.m_installation;
  }
  static void save(installer& engine) { engine._save_installation(); }
  // Replaces the whole set of options, so choices from an earlier call do not linger.
  static void set_options(installer& engine, const install_options& options) {
    engine.m_install_options = options;
  }
  // Needs no engine, as the sorting step is a static member.
  static void sort(std::vector<Launchable>& launchables,
                   const std::function<bool(Launchable&)>& condition) {
    installer::_sort_launcbales(launchables, condition);
  }
  static void install_service(installer& engine, const Launchable& launchable,
                              const std::map<std::string, std::string>& tags) {
    engine._install_service(launchable, tags);
  }
  // Passes an empty tag map, as run_user_service does; only install_service lets a test choose the
  // tags.
  static void run_service(installer& engine, const Launchable& launchable) {
    engine._run_service(launchable, {});
  }
  static void run_user_service(installer& engine, const Launchable& launchable) {
    engine._run_user_service(launchable, {});
  }
  static void write_app_permissions(installer& engine) { engine._write_app_permissions(); }
  // The caller owns the list, so a test decides how long the controllers in it live.
  static void stop(installer& engine, bool lockdown, controller_list& controllers) {
    engine._stop_processes(lockdown, controllers);
  }
  static void wait_and_kill(installer& engine, std::chrono::milliseconds timeout) {
    engine._wait_and_kill_processes(timeout);
  }
  static void refresh(installer& engine) { engine._write_app_permissions_and_restart_services(); }
  static bool restart(installer& engine, const installer::LaunchableService& service) {
    return engine._restart_service(service);
  }
};

}  // namespace kelv::installer
