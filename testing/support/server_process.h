#pragma once
// A test server run as a child process: started with an argument list, its first line of output
// (what it says once it listens) kept, killed and reaped with the object, and killed too when the
// thread that started it ends (a test program that crashes or stops on a sanitizer's report leaves
// no server behind holding the test runner's output open).

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace kelv::testing {

class server_process {
 public:
  // Runs `program` with `args` (args[0] included); first_line() stays empty when it could not
  // start or said nothing.
  server_process(const std::string& program, std::vector<std::string> args) {
    // Everything the child needs is made before the fork: in a child of a threaded process, an
    // allocation can wait for ever on a lock another thread held at the fork.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int output[2];
    if (::pipe(output) != 0) return;
    const pid_t parent = ::getpid();
    m_pid = ::fork();
    if (m_pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      ::dup2(output[1], 1);
      ::close(output[0]);
      ::close(output[1]);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(output[1]);
    if (m_pid < 0) {
      ::close(output[0]);
      return;
    }
    char c;
    while (::read(output[0], &c, 1) == 1 && c != '\n') m_line += c;
    ::close(output[0]);
  }
  ~server_process() {
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGKILL);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
  }
  server_process(const server_process&) = delete;
  server_process& operator=(const server_process&) = delete;

  const std::string& first_line() const { return m_line; }
  // The running program's process id; -1 when it could not start.
  pid_t pid() const { return m_pid; }

 private:
  pid_t m_pid = -1;
  std::string m_line;
};

}  // namespace kelv::testing
