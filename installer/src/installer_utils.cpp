/*
 * Two independent helpers around launchd: one runs launchctl on a fixed agent and logs the
 * outcome, the other reads a property list to learn which program it starts.
 */
#include "installer/src/installer_utils.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "compat/core/host.h"
#include "compat/foundation/property_list.h"
#include "compat/systemconfiguration/console.h"
#include "log/log.h"
#include "process/process.h"

namespace kelv::installer {
namespace {

constexpr char kOptionsAgent[] = "/Library/LaunchAgents/com.kelvora.manager.daemon.plist";
constexpr char kLaunchctl[] = "/bin/launchctl";

}  // namespace

void _start_stop_options(bool start) {
  const std::string plist = compat::host_path(kOptionsAgent);
  struct stat info {};
  if (::stat(plist.c_str(), &info) != 0) return;

  // Starts at -1 so that a failed lookup and a lookup that names no user both fall back to 0.
  // Console user 501 gives the domain "gui/501", the fallback "gui/0".
  uid_t uid = static_cast<uid_t>(-1);
  if (!compat::systemconfiguration::copy_console_user(&uid) || uid == static_cast<uid_t>(-1)) {
    uid = 0;
  }
  platform::Process process(kLaunchctl);
  process.addArgument(start ? "bootstrap" : "bootout");
  process.addArgument("gui/" + std::to_string(static_cast<unsigned>(uid)));
  process.addArgument(plist);
  KELV_LOG_INFO("Launching Detached as user : %s\n", process.buildCommandLine().c_str());
  if (!process.spawn(false, {platform::Channel::STDERR})) {
    KELV_LOG_ERROR("Spawn failed\n");
    return;
  }
  KELV_LOG_INFO("Collecting output\n");
  // Reads to the end of the stream before waiting: a child that fills the pipe while nobody reads
  // would block, and wait() would not return.
  const auto bytes = process.getChannel(platform::Channel::STDERR)->readAll();
  const std::string text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  KELV_LOG_INFO("Waiting for status\n");
  const bool exited = process.wait();
  KELV_LOG_INFO("Status is %d, return code %d, stderr output: %s\n", exited ? 1 : 0,
                process.getReturnCode(), text.c_str());
}

std::string fetch_exe_from_plist_launchable(const std::string& plist_path) {
  nlohmann::json list;
  if (!compat::foundation::read_property_list(compat::host_path(plist_path), list) ||
      !list.is_object()) {
    return "";
  }
  // A "Program" that is present decides the result alone: if it is not a string the answer is "",
  // without a look at "ProgramArguments".
  if (const auto program = list.find("Program"); program != list.end()) {
    return program->is_string() ? compat::host_path(program->get<std::string>()) : "";
  }
  const auto arguments = list.find("ProgramArguments");
  // The emptiness test must precede front(), which is undefined on an empty array.
  if (arguments == list.end() || !arguments->is_array() || arguments->empty() ||
      !arguments->front().is_string()) {
    return "";
  }
  return compat::host_path(arguments->front().get<std::string>());
}

}  // namespace kelv::installer
