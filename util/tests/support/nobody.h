#pragma once
// Runs a piece of a test as the unprivileged user in a forked child.

#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace kelv::testing {

inline constexpr uid_t kNobody = 65534;

// Runs `body` in a forked child as nobody; gives the child's exit code (0: the body returned 0),
// or -1 when it did not exit normally. The body reports a failed check by a non-zero return.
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

}  // namespace kelv::testing
