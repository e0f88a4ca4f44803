// Starting commands and launchd services for the installer engine, the services it records, the
// app-permissions file it writes and the default order of a depot's launchables.
#include "installer/src/commands.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "app_permissions/src/app_permissions.h"
#include "dalvo/paths.h"
#include "host/users.h"
#include "installer/src/checked_executable.h"
#include "installer/src/engine.h"
#include "installer/src/installer.h"
#include "installer/src/installer_utils.h"
#include "installer/src/service_installer.h"
#include "kelv/common_protocol/installer.pb.h"
#include "kelv/common_protocol/updates.pb.h"
#include "log/log.h"
#include "process/process.h"

namespace kelv::installer {

std::string build_command_line(const kelv::protocol::installer::CommandLine& command) {
  std::string text = "\"" + command.executable() + "\"";
  for (const auto& argument : command.arguments()) text += " " + argument;
  return text;
}

// Both ways of starting a command pass one gate first: checked_executable::open must accept the
// executable. Without a console user the checked descriptor is spawned and `wait` decides whether
// to stay for the exit. For a console user the launch goes through /usr/bin/open, whose end is
// awaited whatever `wait` says. The caller gets no result; refusals show up only in the log.
void installer::run_command_detached(const CommandLine& command, bool as_console_user, bool wait) {
  KELV_LOG_DEBUG("run_command_detached:: command_line: %s as_console_user: %d\n",
                 command.DebugString().c_str(), as_console_user ? 1 : 0);
  const std::string& executable = command.executable();
  if (executable.empty()) {
    KELV_LOG_INFO("run_command_detached(): executable %s is empty. Not executing the command.\n",
                  executable.c_str());
    return;
  }

  std::string why;
  // `program` owns the descriptor, so it has to live until the spawn further down.
  const auto program = checked_executable::open(executable, command.is_system(), &why);
  if (!program) {
    KELV_LOG_ERROR("The program is refused: %s\n", why.c_str());
    KELV_LOG_ERROR(
        "run_command_detached(): executable %s contains non approved certificate. Rejecting "
        "it.\n",
        executable.c_str());
    return;
  }

  const std::string user = kelv::util::platform::username();

  if (!as_console_user) {
    kelv::platform::Process process(executable);
    for (const auto& argument : command.arguments()) process.addArgument(argument);
    KELV_LOG_INFO("Launching Detached: %s\n", process.buildCommandLine().c_str());
    // Standard error is not captured: nobody would read it, and a child writing much there
    // would block on the full pipe (or die of SIGPIPE once the pipe's reader is gone).
    if (program->spawn(process) && wait) {
      KELV_LOG_INFO("Waiting for status\n");
      const bool exited = process.wait();
      KELV_LOG_INFO("Status is %d, return code %d\n", exited ? 1 : 0, process.getReturnCode());
    }
    // Without `wait`, or when the spawn fails, control gets here with no status read or logged.
    return;
  }

  // An empty name means there is nobody to launch for. This matters only on the console user's
  // path, so the other one has already returned.
  if (user.empty()) {
    KELV_LOG_ERROR("run_command_detached(): unable to launch, since there is no user!\n");
    return;
  }
  kelv::platform::Process process("/usr/bin/open");
  process.addArgument(executable);
  // `open` hands everything after "--args" to the launched program, so the marker must stand
  // between the executable and the first argument, as in: open /A/B.app --args -x. With no
  // arguments it is left out.
  if (command.arguments_size() > 0) {
    process.addArgument("--args");
    for (const auto& argument : command.arguments()) process.addArgument(argument);
  }
  KELV_LOG_INFO("Launching Detached as user %s: %s\n", user.c_str(),
                process.buildCommandLine().c_str());
  if (!process.spawn(false, {kelv::platform::Channel::STDERR})) {
    KELV_LOG_INFO("Spawn failed\n");
    return;
  }
  KELV_LOG_INFO("Collecting output\n");
  std::string output;
  const auto channel = process.getChannel(kelv::platform::Channel::STDERR);
  std::byte block[512];
  // The pipe is read to its end before the wait. In the other order, a child that filled the pipe
  // would block on its write while this side waited for it to exit. A read of 0 bytes ends the
  // loop.
  for (std::size_t n; (n = channel->read(block, sizeof block)) > 0;) {
    output.append(reinterpret_cast<const char*>(block), n);
  }
  KELV_LOG_INFO("Waiting for status\n");
  const bool exited = process.wait();
  KELV_LOG_INFO("Status is %d, return code %d, stderr output: %s\n", exited ? 1 : 0,
                process.getReturnCode(), output.c_str());
}

// The service is judged by the executable its plist names, not by the plist itself. If that name
// comes back empty, validate_executable refuses it.
bool installer::validate_service(const std::string& plist, const std::string& /*unused*/,
                                 bool internal) {
  return validate_executable(fetch_exe_from_plist_launchable(plist), internal);
}

namespace {

// Whether the service's executable carries the suite's signature; a refusal is logged.
bool may_run_service(const std::string& service) {
  if (installer::validate_service(service, "", true)) return true;
  KELV_LOG_ERROR(
      "Cannot run service '%s', because it has invalid certificate or invalid metadata!\n",
      service.c_str());
  return false;
}

}  // namespace

void installer::_run_service(const Launchable& launchable,
                             const std::map<std::string, std::string>& /*tags*/) {
  KELV_LOG_DEBUG("_run_service: %s\n", launchable.service().c_str());
  // The check is made at every start and does not rely on the one _install_service made when it
  // recorded the service, so an executable changed since then is judged anew.
  if (!may_run_service(launchable.service())) return;
  KELV_LOG_DEBUG("Going to darwin::start_service: %s\n", launchable.service().c_str());
  kelv::darwin::start_service(launchable.service());
}

// An agent runs the suite's code in the user's session just as a daemon does as root: it is
// checked the same way.
void installer::_run_user_service(const Launchable& launchable,
                                  const kelv::protocol::updates::Depot& /*depot*/) {
  KELV_LOG_DEBUG("_run_user_service: %s\n", launchable.service().c_str());
  if (!may_run_service(launchable.service())) return;
  KELV_LOG_INFO("Going to start user service...\n");
  kelv::darwin::start_user_service(launchable.service());
}

// Moves the elements that meet the condition to the front and keeps the order within both groups.
// `insertion` is the end of the front group. With capitals as matches, [a, B, c, D] becomes [B, a,
// c, D] and then [B, D, a, c].
void installer::_sort_launcbales(std::vector<Launchable>& launchables,
                                 const std::function<bool(Launchable&)>& condition) {
  auto insertion = launchables.begin();
  for (auto found = launchables.begin(); found != launchables.end(); ++found) {
    if (!condition(*found)) continue;
    // The elements between move up by one, so `found` then holds one already tested.
    if (found != insertion) std::rotate(insertion, found, found + 1);
    ++insertion;
  }
}

// The later pass wins the front, so the result is services that are not for the console user, then
// the console user's services, then launchables without a service. For example, [command, user
// service, system service] becomes [user service, command, system service] and then [system
// service, user service, command]. Swapping the two calls would swap the first two groups.
void installer::sort_launchables_by_default(std::vector<Launchable>& launchables) {
  _sort_launcbales(launchables, [](Launchable& launchable) {
    return !launchable.service().empty() && launchable.as_console_user();
  });
  _sort_launcbales(launchables, [](Launchable& launchable) {
    return !launchable.service().empty() && !launchable.as_console_user();
  });
}

// Records the service and its formatted command in m_installation; starting it is left to
// _run_service and _run_user_service.
void installer::_install_service(const Launchable& launchable,
                                 const std::map<std::string, std::string>& tags) {
  const auto command = format_command_line(launchable.command(), "", tags);
  const std::string executable = fetch_exe_from_plist_launchable(launchable.service());
  if (!validate_executable(executable, true)) {
    KELV_LOG_ERROR(
        "Cannot install service '%s', because it has invalid certificate or invalid metadata!\n",
        launchable.service().c_str());
    return;
  }
  // The entry is added only after the check, so a refused service leaves no record. Nothing looks
  // for an existing entry: a second call for the same service adds a second one.
  auto* service = m_installation->add_services();
  service->set_service(launchable.service());
  service->set_as_console_user(launchable.as_console_user());
  *service->mutable_command() = command;
}

void installer::_write_app_permissions() {
  auto& permissions = kelv::app_permissions::get_app_permissions_readwrite();
  const install_options& o = m_install_options;
  // Unset counts as invalid, and then the stored permissions are neither changed nor written.
  if (o.options_valid.value_or(false)) {
    KELV_LOG_INFO("Valid install options are received. Writing to app permissions file.\n");
    using readwrite = kelv::app_permissions::app_permissions_readwrite_interface;
    // Each row ties an option to its setter; an option without a row here is not carried over to
    // the permissions. The rows refer to m_install_options and do not copy it.
    const struct {
      const std::optional<bool>& option;
      void (readwrite::*setter)(bool);
    } table[] = {
        {o.analytics, &readwrite::set_analytics},
        {o.trevo, &readwrite::set_trevo},
        {o.sso, &readwrite::set_sso},
        {o.backlight, &readwrite::set_backlight},
        {o.update, &readwrite::set_update},
        {o.cantilo, &readwrite::set_cantilo},
        {o.saywell, &readwrite::set_saywell},
        {o.device_recommendation, &readwrite::set_device_recommendation},
        {o.dfu, &readwrite::set_dfu},
        {o.pivrel, &readwrite::set_pivrel},
    };
    for (const auto& row : table) {
      // This tests whether a value is present, not whether it is true: a given false is stored,
      // while an option that was not given leaves the earlier permission as it was.
      if (row.option) (permissions.*row.setter)(*row.option);
    }
    if (permissions.write_to_disk()) {
      KELV_LOG_INFO("App permission written successfully to file.\n");
    } else {
      KELV_LOG_ERROR("Failed to write app permissions to file.\n");
    }
  } else {
    KELV_LOG_INFO(
        "Invalid Install options received of it is update flow. Hence not updating the app "
        "permission file.\n");
  }
  // This stands outside the branch above, so a permissions file from an earlier run is tracked
  // even when this run wrote nothing.
  if (permissions.is_permissions_file_exist()) {
    _track_file(kelv::configuration::paths::application_permission_file(), false);
  }
}

}  // namespace kelv::installer
