// Running a depot's launchables: which run on this occasion, how, and whether the engine waits.

#include <string>
#include <vector>

#include "dalvo/paths.h"
#include "feature_flags/features.h"
#include "installer/src/engine.h"
#include "installer/src/installer.h"
#include "kelv/common_protocol/installer.pb.h"
#include "kelv/common_protocol/updates.pb.h"
#include "log/log.h"

namespace kelv::installer {

namespace {

// The only depot whose commands the engine waits for.
constexpr const char* kWaitedDepot = "ambrec";
constexpr const char* kInstallEnabledFlag = "rs_install_enabled";

}  // namespace

// Goes through the launchables in the order given, so the caller's sorting decides what starts
// first. Each one that passes its mask is run either as a service or as a command, and one that is
// refused or skipped does not stop those after it.
void installer::_run_depot_launchables(const std::vector<Launchable>& launchables,
                                       const kelv::protocol::updates::Depot& depot,
                                       const std::map<std::string, std::string>& tags,
                                       LaunchableOperation operation, bool automatic,
                                       launch_jobs callbacks) {
  KELV_LOG_DEBUG("Launcher: _run_depot_launchables for depot: %s\n", depot.name().c_str());
  const bool quiet = m_install_options.quiet.value_or(false);

  for (const auto& launchable : launchables) {
    if (!check_conditional_mask(launchable.conditional_mask(), operation, automatic)) {
      KELV_LOG_DEBUG("Launcher: skipping %s due to the conditional mask check mismatch\n",
                     launchable.service().c_str());
      continue;
    }
    KELV_LOG_DEBUG("Launcher: launchable: %s. is quiet: %d\n", launchable.DebugString().c_str(),
                   quiet ? 1 : 0);

    // A service takes precedence: when a launchable names both a service and a command, the
    // command is not run here.
    if (!launchable.service().empty()) {
      if (launchable.as_console_user()) {
        KELV_LOG_DEBUG("Launcher: Going to _run_user_service for %s.\n",
                       launchable.service().c_str());
        _run_user_service(launchable, depot);
      } else {
        KELV_LOG_DEBUG("Launcher: Going to _run_service for %s.\n", launchable.service().c_str());
        _run_service(launchable, tags);
      }
      continue;
    }

    if (!launchable.has_command() || launchable.as_kernel()) continue;
    KELV_LOG_DEBUG("Launcher: Launchable has command and its kernel user.\n");

    bool as_user = false;
    if (launchable.as_console_user()) {
      KELV_LOG_DEBUG("Launcher: Launchable as_console_user.\n");
      const bool starts_frontend =
          launchable.register_path().find(kelv::configuration::paths::frontend_executable_name()) !=
          std::string::npos;
      KELV_LOG_INFO("Launcher: launchable: %s can_launch_frontend : %d\n",
                    launchable.register_path().c_str(), quiet ? 0 : 1);
      // A quiet run holds back only the launchables whose register_path contains the frontend's
      // executable name; other console user commands still start.
      if (quiet && starts_frontend) {
        KELV_LOG_INFO("Launcher: Not launching register_path: %s\n",
                      launchable.register_path().c_str());
        continue;
      }
      as_user = true;
    }

    KELV_LOG_DEBUG("Launcher: launching command: %s\n", launchable.command().DebugString().c_str());
    const CommandLine formatted =
        format_command_line(launchable.command(), depot.local_folder(), tags);

    // Both conditions must hold. The flag counts as on when it is not set, so this depot is waited
    // for by default; with the flag off it is started like the others.
    if (kelv::util::feature_flags::is_enabled(kInstallEnabledFlag, true) &&
        depot.name() == kWaitedDepot) {
      // Without a job list the wait blocks this loop, and the next launchable starts after the
      // command has ended. With one, the command is only queued here and the loop goes straight
      // on.
      if (!callbacks) {
        run_command_detached(formatted, as_user, true);
      } else {
        KELV_LOG_INFO("Run and wait for launchable in executor context for depot - %s, command: %s",
                      depot.name().c_str(), formatted.DebugString().c_str());
        // The job keeps its own copies; it needs only the engine, which outlives its owner.
        callbacks->emplace_back([this, formatted, as_user](bool cancelled) {
          // A cancelled job starts nothing. Otherwise the executable is opened and checked now,
          // inside run_command_detached, and not at the time the job was queued.
          if (cancelled) {
            KELV_LOG_INFO("Run Launchable cancelled.");
            return;
          }
          KELV_LOG_DEBUG("Launcher: launching command: %s\n", formatted.DebugString().c_str());
          run_command_detached(formatted, as_user, true);
        });
      }
    } else {
      // The false spares the wait only for commands not run as the console user; for the others
      // run_command_detached still waits for `open` to end.
      run_command_detached(formatted, as_user, false);
    }
  }
}

}  // namespace kelv::installer
