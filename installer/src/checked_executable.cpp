#include "installer/src/checked_executable.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>
#include <utility>

#include "api/code_signature.h"
#include "installer/src/engine.h"
#include "log/log.h"
#include "process/process.h"

extern char** environ;

namespace kelv::installer {
namespace {

std::mutex g_hook_mutex;
std::function<void(const std::string&)> g_after_check_hook;

bool root_only(const struct stat& st) {
  return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Whether the opened file and every folder of its real path belong to root and nobody else may
// change them.
bool is_root_system_file(int descriptor) {
  struct stat st {};
  if (::fstat(descriptor, &st) != 0 || !root_only(st)) return false;
  char real[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(descriptor);
  const ssize_t n = ::readlink(link.c_str(), real, sizeof real - 1);
  if (n <= 0 || real[0] != '/') return false;
  std::string folder(real, static_cast<std::size_t>(n));
  // A file removed since it was opened reads "<path> (deleted)"; its folders prove nothing.
  if (::lstat(folder.c_str(), &st) != 0) return false;
  do {
    folder.erase(folder.find_last_of('/'));
    if (folder.empty()) folder = "/";
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !root_only(st)) return false;
  } while (folder != "/");
  return true;
}

}  // namespace

std::unique_ptr<checked_executable> checked_executable::open(const std::string& path,
                                                             bool is_system, std::string* why) {
  std::string ignored;
  std::string& reason = why ? *why : ignored;
  kelv::compat::unique_fd descriptor(
      ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!descriptor) {
    reason = path + " cannot be opened: " + std::strerror(errno);
    return nullptr;
  }
  struct stat st {};
  if (::fstat(descriptor.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    reason = path + " is not a regular file";
    return nullptr;
  }
  if (::geteuid() == 0 && !root_only(st)) {
    reason = path + " is not owned by root or is writable by others";
    return nullptr;
  }
  if (is_system && is_root_system_file(descriptor.get())) {
    return std::make_unique<checked_executable>(path, std::move(descriptor));
  }
  try {
    if (!kelv::api::IsTrustedInternalCode(descriptor.get(), path)) {
      reason = path + " is not signed by this program's own signer";
      return nullptr;
    }
  } catch (const std::exception& error) {
    reason = path + " has a signing certificate that cannot be read: " + error.what();
    return nullptr;
  }
  return std::make_unique<checked_executable>(path, std::move(descriptor));
}

bool checked_executable::spawn(kelv::platform::Process& process) const {
  {
    std::lock_guard<std::mutex> lock(g_hook_mutex);
    if (g_after_check_hook) g_after_check_hook(m_path);
  }
  // The child gets the caller's environment, as a task does; what the process sets wins.
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string text = *entry;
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
