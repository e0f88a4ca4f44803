/*
 * Runs a program with administrator rights and blocks the calling thread while it waits for the
 * child. launch_program_privileged_and_wait finds the execute function, creates an authorization
 * and obtains the admin right, then hands over to launch_with_auth, which starts the child and
 * polls it. The callback first gets true with the launch status and, after a successful launch,
 * false with the child's status. Polling still uses the authorization, so it is freed only after
 * the wait.
 */
#include "workspace/privileged_launch.h"

#include <atomic>
#include <thread>

#include "compat/foundation/bundle.h"
#include "compat/security/authorization.h"
#include "log/log.h"

namespace kelv::util::platform {
namespace {

namespace sec = kelv::compat::security;

constexpr char kAdminRight[] = "system.privilege.admin";
constexpr sec::AuthorizationFlags kRightsFlags = sec::kAuthorizationFlagInteractionAllowed |
                                                 sec::kAuthorizationFlagExtendRights |
                                                 sec::kAuthorizationFlagPreAuthorize;

// Shared by all launches and read anew before each sleep, so a change also reaches a wait already
// running, once its current sleep ends.
std::atomic<std::chrono::milliseconds::rep> g_poll_ms{1000};

std::int32_t launch_with_auth(sec::ExecuteWithPrivileges execute, sec::AuthorizationRef reference,
                              const std::string& path, const std::vector<std::string>& arguments,
                              const launch_callback& callback) {
  std::vector<char*> list;
  // The argument list needs writable char pointers, so it points into these copies, which must be
  // neither resized nor destroyed before execute returns.
  std::vector<std::string> copies(arguments);
  for (std::string& copy : copies) list.push_back(copy.data());
  list.push_back(nullptr);
  // The resource folder is the child's working folder; ours is never changed.
  const std::string folder = kelv::compat::foundation::main_bundle_resource_path();
  std::FILE* pipe = nullptr;
  const sec::OSStatus status =
      execute(reference, path.c_str(), sec::kAuthorizationFlagDefaults, list.data(),
              folder.empty() ? nullptr : folder.c_str(), &pipe);
  if (status != sec::errAuthorizationSuccess) {
    callback(true, status);
    return status;
  }
  callback(true, 0);
  KELV_LOG_INFO("Start to wait for the child process execution\n");
  const pid_t child = sec::privileged_child(reference, pipe);
  int wait_status = 0;
  for (;;) {
    int polled = 0;
    const pid_t answer = sec::poll_privileged_child(reference, child, &polled);
    // 0 means the child still runs; the polled status is taken over only when the answer is the
    // child's own id.
    if (answer == child) {
      wait_status = polled;
      break;
    }
    if (answer != 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(g_poll_ms.load()));
  }
  KELV_LOG_INFO("The child process was finished\n");
  callback(false, wait_status);
  if (pipe) std::fclose(pipe);
  // The child's own result travels only through the callback; 0 here means that the launch
  // succeeded.
  return 0;
}

}  // namespace

std::chrono::milliseconds set_privileged_poll_interval(std::chrono::milliseconds interval) {
  return std::chrono::milliseconds(g_poll_ms.exchange(interval.count()));
}

std::int32_t launch_program_privileged_and_wait(const std::string& path,
                                                const std::vector<std::string>& arguments,
                                                const launch_callback& callback) {
  const sec::ExecuteWithPrivileges execute = sec::find_execute_with_privileges();
  // The one failure that returns without calling the callback.
  if (!execute) return -1;
  sec::AuthorizationRef reference = nullptr;
  sec::OSStatus status =
      sec::AuthorizationCreate(nullptr, nullptr, sec::kAuthorizationFlagDefaults, &reference);
  if (status != sec::errAuthorizationSuccess) {
    callback(true, status);
    return status;
  }
  std::string value(path);
  // The right's value is the path without its terminating null: "/bin/ls" gives a length of 7.
  sec::AuthorizationItem item{kAdminRight, value.size(), value.data(), 0};
  sec::AuthorizationRights rights{1, &item};
  status = sec::AuthorizationCopyRights(reference, &rights, nullptr, kRightsFlags, nullptr);
  if (status != sec::errAuthorizationSuccess) {
    callback(true, status);
    // The authorization is a live connection here: free it on this road too.
    sec::AuthorizationFree(reference, sec::kAuthorizationFlagDefaults);
    return status;
  }
  status = launch_with_auth(execute, reference, path, arguments, callback);
  sec::AuthorizationFree(reference, sec::kAuthorizationFlagDefaults);
  return status;
}

}  // namespace kelv::util::platform
