/*
 * Opens a program, checks it through the open descriptor and later starts it from that same
 * descriptor, so replacing the file at the path in between does not change what runs. An object
 * exists only once open has accepted the file, and spawn relies on that. The test hook, guarded by
 * one mutex, runs between the two steps. validate_executable stands apart: it judges a path by its
 * certificate and starts nothing.
 */
#include "installer/src/checked_executable.h"

#include <mutex>
#include <utility>

#include "api/checked_program.h"
#include "api/code_signature.h"
#include "installer/src/engine.h"
#include "log/log.h"
#include "process/process.h"

extern char** environ;

namespace kelv::installer {
namespace {

std::mutex g_hook_mutex;
std::function<void(const std::string&)> g_after_check_hook;

}  // namespace

std::unique_ptr<checked_executable> checked_executable::open(const std::string& path,
                                                             bool is_system, std::string* why) {
  kelv::api::checked_program_rules rules;
  rules.owner_only_as_root = true;
  rules.system_program_unsigned = is_system;
  kelv::compat::unique_fd descriptor = kelv::api::open_checked_program(path, rules, why);
  if (!descriptor) return nullptr;
  return std::make_unique<checked_executable>(path, std::move(descriptor));
}

bool checked_executable::spawn(kelv::platform::Process& process) const {
  {
    // The hook runs with the mutex held, so it must not itself call
    // set_after_check_hook_for_testing, which takes the same mutex.
    std::lock_guard<std::mutex> lock(g_hook_mutex);
    if (g_after_check_hook) g_after_check_hook(m_path);
  }
  // The child gets the caller's environment, as a task does; what the process sets wins.
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string text = *entry;
    // The split is at the first '=', so "A=b=c" gives the name A and the value "b=c".
    const auto equals = text.find('=');
    if (equals == std::string::npos) continue;
    std::string name = text.substr(0, equals);
    if (process.getEnvironment().count(name) == 0) {
      process.setEnvironmentVariable(std::move(name), text.substr(equals + 1));
    }
  }
  return process.spawnDescriptor(m_descriptor.get(), false, {});
}

void set_after_check_hook_for_testing(std::function<void(const std::string&)> hook) {
  std::lock_guard<std::mutex> lock(g_hook_mutex);
  g_after_check_hook = std::move(hook);
}

bool installer::validate_executable(const std::string& executable, bool internal) {
  if (executable.empty()) {
    KELV_LOG_ERROR(
        "[Launchable validation] There's no command or executable. Launchable is invalid!\n");
    return false;
  }
  // For an internal program, trust by the OS is not enough: IsInternalClient alone decides.
  if (internal) {
    if (kelv::api::IsInternalClient(executable)) return true;
    KELV_LOG_ERROR(
        "[Launchable validation] Command has an executable '%s' with invalid or not internal "
        "certificate!\n",
        executable.c_str());
    return false;
  }
  if (kelv::api::IsTrustedByOS(executable)) return true;
  KELV_LOG_ERROR(
      "[Launchable validation] Command has an executable '%s' with untrusted certificate!\n",
      executable.c_str());
  return false;
}

}  // namespace kelv::installer
