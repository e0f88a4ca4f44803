/*
 * Checks launching a program with root rights for an unprivileged caller, against a real daemon
 * process. The test process starts the daemon on a scratch host root, while the granted and
 * refused calls run in a separate process as nobody. That process flattens return values and
 * callback calls into one string and sends it through a pipe, and the parent compares the string
 * as a whole. The host root's JSON says whether authorization is granted or denied. The last test
 * starts no daemon and calls directly.
 */
#include "workspace/privileged_launch.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>

#include "compat/launchd/channel.h"
#include "compat/security/authorization.h"
#include "support/files.h"
#include "support/host_root.h"
#include "support/nobody.h"
#include "support/require.h"
#include "support/wait.h"

namespace platform = kelv::util::platform;
namespace sec = kelv::compat::security;

extern char** environ;

namespace {

using Calls = std::vector<std::pair<bool, int>>;

// The real daemon, as root, on the scratch host root; stopped at the end.
class launchd_process {
 public:
  launchd_process() {
    char* argv[] = {const_cast<char*>(KELV_LAUNCHD), nullptr};
    if (::posix_spawn(&m_pid, KELV_LAUNCHD, nullptr, nullptr, argv, environ) != 0) m_pid = -1;
    // posix_spawn returns before the daemon is ready to serve, so this polls until a Channel can
    // be made.
    kelv::testing::wait_for([] { return kelv::compat::launchd::Channel::connect().has_value(); });
  }
  ~launchd_process() {
    // The guard matters because m_pid is -1 after a failed spawn, and kill with -1 signals every
    // process the caller may signal.
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGTERM);
    ::waitpid(m_pid, nullptr, 0);
  }

 private:
  pid_t m_pid = -1;
};

// Makes the order, number and values of the calls comparable in one go: (true, 0) then (false,
// 768) gives "1,0;0,768;".
std::string calls_text(const Calls& calls) {
  std::ostringstream out;
  for (const auto& [started, status] : calls) out << started << "," << status << ";";
  return out.str();
}

// Runs `body` as nobody and gives back what it wrote to its report.
std::string as_nobody(const std::function<std::string()>& body) {
  // The pipe is made before the child starts so that both processes hold its ends; each closes the
  // one it does not use.
  int report[2];
  if (::pipe(report) != 0) return "pipe failed";
  const int code = kelv::testing::run_as_nobody([&] {
    ::close(report[0]);
    const std::string text = body();
    return ::write(report[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0
                                                                                             : 1;
  });
  ::close(report[1]);
  std::string text;
  char buffer[512];
  // The loop ends when read gives 0, which needs the parent's own write end closed first. Reading
  // starts only after run_as_nobody has returned, so a report must fit in the pipe's buffer.
  for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(report[0]);
  return code == 0 ? text : "child failed: " + std::to_string(code);
}

class PrivilegedLaunchTest : public ::testing::Test {
 protected:
  PrivilegedLaunchTest() {
    // The setter gives back the old interval, which the destructor restores so that later tests
    // are not affected.
    previous = platform::set_privileged_poll_interval(std::chrono::milliseconds(5));
  }
  ~PrivilegedLaunchTest() override { platform::set_privileged_poll_interval(previous); }
  std::chrono::milliseconds previous;
};

}  // namespace

TEST_F(PrivilegedLaunchTest, GrantedCallerFromNobodyRunsToolsAsRoot) {
  KELV_REQUIRE(kelv::testing::needs::root());
  kelv::testing::host_root root(R"({"authorization": "grant"})");
  kelv::testing::make_folders(root / "out");
  ::chmod((root / "out").c_str(), 0777);
  // Declared after root, so it is destroyed first: the daemon has ended before its host root goes
  // away.
  launchd_process daemon;

  // What the tool writes comes over the pipe.
  const std::string id = as_nobody([] {
    sec::AuthorizationRef ref = nullptr;
    if (sec::AuthorizationCreate(nullptr, nullptr, 0, &ref) != 0) return std::string("create");
    sec::AuthorizationItem item{"system.privilege.admin", 0, nullptr, 0};
    sec::AuthorizationRights rights{1, &item};
    if (sec::AuthorizationCopyRights(ref, &rights, nullptr, 19, nullptr) != 0)
      return std::string("rights");
    // The list leaves out the program's own name and ends with a null pointer. `id -u` prints the
    // effective user ID, so a tool running as root gives "0\n".
    const char* args[] = {"-u", nullptr};
    std::FILE* pipe = nullptr;
    if (sec::find_execute_with_privileges()(ref, "/usr/bin/id", 0, const_cast<char* const*>(args),
                                            nullptr, &pipe) != 0) {
      return std::string("execute");
    }
    char line[64] = {};
    std::fgets(line, sizeof line, pipe);
    std::fclose(pipe);
    sec::AuthorizationFree(ref, 0);
    return std::string(line);
  });
  EXPECT_EQ(id, "0\n");

  const std::string env_file = root / "out/env";
  // The variable is set only in the child process. It must not reach the launched tool, which the
  // search through env_file checks below.
  const std::string report = as_nobody([&] {
    ::setenv("KELV_CALLER_ONLY", "leak", 1);
    char before[4096] = {};
    if (!::getcwd(before, sizeof before)) return std::string("cwd");
    Calls exit3;
    const int result = platform::launch_program_privileged_and_wait(
        "/bin/sh", {"-c", "exit 3"},
        [&](bool started, int status) { exit3.emplace_back(started, status); });
    Calls env;
    platform::launch_program_privileged_and_wait(
        "/bin/sh", {"-c", "env > '" + env_file + "'"},
        [&](bool started, int status) { env.emplace_back(started, status); });
    char after[4096] = {};
    if (!::getcwd(after, sizeof after)) return std::string("cwd");
    return std::to_string(result) + "|" + calls_text(exit3) + "|" + calls_text(env) + "|" +
           (std::string(before) == after ? "same" : "changed");
  });
  // The result 0 is followed by two calls per launch: (true, 0) at the start, then (false, wait
  // status). Exit code 3 arrives as the raw status 3 << 8 = 768, not as 3, so callers need
  // WIFEXITED and WEXITSTATUS.
  EXPECT_EQ(report, "0|1,0;0," + std::to_string(3 << 8) + ";|1,0;0,0;|same");
  ASSERT_TRUE(WIFEXITED(3 << 8));
  const std::string env = kelv::testing::read_file(env_file);
  EXPECT_NE(env.find("USER=root"), std::string::npos) << env;
  EXPECT_EQ(env.find("KELV_CALLER_ONLY"), std::string::npos) << env;
}

TEST_F(PrivilegedLaunchTest, RefusalIsReportedOnceAndReturned) {
  KELV_REQUIRE(kelv::testing::needs::root());
  kelv::testing::host_root root(R"({"authorization": "deny"})");
  launchd_process daemon;
  const std::string report = as_nobody([] {
    Calls calls;
    const int result = platform::launch_program_privileged_and_wait(
        "/bin/true", {}, [&](bool started, int status) { calls.emplace_back(started, status); });
    return std::to_string(result) + "|" + calls_text(calls);
  });
  // A refusal gives a single call with started true and the error as its status, and the same
  // error as the return value. No closing call with false follows.
  EXPECT_EQ(report, "-60005|1,-60005;");
}

// Without a daemon the result is -1 and the callback stays unused, so a caller must look at the
// return value and not wait for a call.
TEST_F(PrivilegedLaunchTest, NoDaemonMeansNoEntryPointAndNoCallback) {
  kelv::testing::host_root root;
  Calls calls;
  EXPECT_EQ(
      platform::launch_program_privileged_and_wait(
          "/bin/true", {}, [&](bool started, int status) { calls.emplace_back(started, status); }),
      -1);
  EXPECT_TRUE(calls.empty());
}
