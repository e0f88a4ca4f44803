/*
 * Finds processes by scanning the pid list and testing each executable path; the lookups by name
 * and by path differ only in the test they pass to the scan. The running checks and the kill by
 * name build on those lookups. Each list is a snapshot, so a process may start or end before the
 * caller acts on it.
 */
#include "platform/processes.h"

#include <signal.h>
#include <unistd.h>

#include "compat/core/process_path.h"
#include "compat/libsystem/processes.h"
#include "filesystem/path.h"

namespace kelv::util::platform {
namespace {

constexpr std::uint64_t kNoParent = 4294967295u;

template <typename Match>
std::vector<pid_t> pids_whose_executable(Match&& match) {
  std::vector<pid_t> found;
  for (const pid_t pid : kelv::compat::libsystem::list_all_pids()) {
    const std::string path = kelv::compat::executable_path(pid);
    // A process can end between the listing and this read, so an empty path is skipped before the
    // test sees it.
    if (!path.empty() && match(path)) found.push_back(pid);
  }
  return found;
}

}  // namespace

std::int64_t process_id() { return ::getpid(); }

std::uint64_t parent_process_id_of(std::uint64_t pid) {
  // Above 0x7fffffff the cast to pid_t would go negative: 4294967295, the value returned for no
  // parent, would become -1. Feeding that result back in therefore gives it again.
  if (pid == 0 || pid > 0x7fffffffu) return kNoParent;
  const auto record = kelv::compat::libsystem::process_record(static_cast<pid_t>(pid));
  if (!record) return kNoParent;
  return static_cast<std::uint64_t>(record->parent);
}

std::string get_executable_path_by_process_id(pid_t pid) {
  return kelv::compat::executable_path(pid);
}

std::vector<pid_t> get_pid_by_process_name(const std::string& name) {
  if (name.empty()) return {};
  const kelv::filesystem::path wanted(name);
  return pids_whose_executable(
      [&](const std::string& path) { return kelv::filesystem::path(path).filename() == wanted; });
}

std::vector<pid_t> get_pid_by_executable_path(const std::string& path) {
  if (path.empty()) return {};
  return pids_whose_executable([&](const std::string& candidate) { return candidate == path; });
}

bool is_process_running(const std::string& name) { return !get_pid_by_process_name(name).empty(); }

bool is_executable_running(const std::string& path) {
  return !get_pid_by_executable_path(path).empty();
}

bool kill(pid_t pid) {
  if (pid <= 0) return false;
  return ::kill(pid, SIGKILL) == 0;
}

std::vector<pid_t> kill(const std::string& name) {
  std::vector<pid_t> killed;
  for (const pid_t pid : get_pid_by_process_name(name)) {
    // A process that has already ended, or that the caller may not signal, is left out of the
    // result.
    if (kill(pid)) killed.push_back(pid);
  }
  return killed;
}

bool start_service(const std::string&) { return false; }
bool stop_service(const std::string&) { return false; }

}  // namespace kelv::util::platform
