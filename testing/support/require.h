#pragma once
// What a test needs from the machine it runs on. Each check gives "" when the need is met, else
// the reason the test cannot run here; KELV_REQUIRE skips the test with that reason, so a test
// never fails for want of privilege or tools:
//
//   TEST(Mutex, SetPlantedByAnotherUserIsReplaced) {
//     KELV_REQUIRE(kelv::testing::needs::root());
//     ...

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace kelv::testing::needs {

// Root rights: changing owners, dropping to another user, reading other users' files.
inline std::string root() {
  if (::geteuid() == 0) return {};
  return "needs root (runs as uid " + std::to_string(::geteuid()) + ")";
}

// An ordinary user: root passes every permission check the test wants to see fail.
inline std::string non_root() {
  if (::geteuid() != 0) return {};
  return "needs an ordinary user (root passes every permission check)";
}

// A program on PATH (or an absolute path that can be run).
inline std::string tool(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    return ::access(name.c_str(), X_OK) == 0 ? std::string() : "needs the tool " + name;
  }
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    const std::size_t end = dirs.find(':', start);
    const std::string dir = dirs.substr(start, end == std::string::npos ? end : end - start);
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return {};
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return "needs the tool " + name + " on PATH";
}

// Private namespaces of the given kinds (CLONE_NEWNS for mounts, CLONE_NEWUTS for a host name),
// tried in a throw-away child.
inline std::string namespaces(int flags, const char* what) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(::unshare(flags) == 0 ? 0 : 1);
  int status = 0;
  if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
      WEXITSTATUS(status) == 0) {
    return {};
  }
  return std::string("needs the right to make a private ") + what + " namespace";
}
inline std::string mount_namespace() { return namespaces(CLONE_NEWNS, "mount"); }
inline std::string uts_namespace() { return namespaces(CLONE_NEWUTS, "host-name"); }

// Not built with a sanitizer: for tests whose cost or forks a sanitizer makes unreasonable.
inline std::string no_sanitizer() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return "too slow under a sanitizer; the release tree runs it";
#else
  return {};
#endif
}

}  // namespace kelv::testing::needs

// Skips the current test (from its body or SetUp) unless `check` gives "".
#define KELV_REQUIRE(check)                           \
  do {                                                \
    const std::string kelv_require_reason_ = (check); \
    if (!kelv_require_reason_.empty()) {              \
      GTEST_SKIP() << kelv_require_reason_;           \
    }                                                 \
  } while (false)
