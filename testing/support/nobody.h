#pragma once
// Running a piece of a test as the unprivileged user `nobody`, and handing such a child the
// programs and files it needs. The build tree and the checkout may sit in folders `nobody` cannot
// enter (a clone under /root, a 0700 mktemp folder), so a child never runs or reads them in place:
// it gets a copy in a fresh folder under /tmp, readable for that run and removed afterwards.

#include <grp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

namespace kelv::testing {

inline constexpr uid_t kNobody = 65534;

// Runs `body` in a forked child as nobody; gives the child's exit code (0: the body returned 0),
// or -1 when it did not exit normally. The body reports a failed check by a non-zero return.
// Needs root: guard the test with KELV_REQUIRE(needs::root()).
inline int run_as_nobody(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0) {
      ::_exit(100);
    }
    int code = 101;
    try {
      code = body();
    } catch (...) {
      code = 102;
    }
    ::_exit(code);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Copies of files in a fresh folder that every user may enter (0755), each copy 0755, for a child
// that runs as another user. The folder and the copies go with the object.
class reachable_copies {
 public:
  reachable_copies() {
    char pattern[] = "/tmp/kelv-reach-XXXXXX";
    if (const char* made = ::mkdtemp(pattern)) m_dir = made;
    ::chmod(m_dir.c_str(), 0755);
  }
  ~reachable_copies() {
    std::error_code ignored;
    if (!m_dir.empty()) std::filesystem::remove_all(m_dir, ignored);
  }
  reachable_copies(const reachable_copies&) = delete;
  reachable_copies& operator=(const reachable_copies&) = delete;

  // Copies `source` into the folder under its own name (or `name`) and gives the copy's path,
  // or "" when it could not be copied.
  std::string add(const std::string& source, const std::string& name = {}) {
    const std::string target =
        m_dir + "/" + (name.empty() ? std::filesystem::path(source).filename().string() : name);
    std::error_code error;
    std::filesystem::copy_file(source, target, std::filesystem::copy_options::overwrite_existing,
                               error);
    if (error || ::chmod(target.c_str(), 0755) != 0) return {};
    return target;
  }

  const std::string& path() const { return m_dir; }

 private:
  std::string m_dir;
};

}  // namespace kelv::testing
