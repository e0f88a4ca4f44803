/*
 * Runs the daemon on a thread inside the test process and drives it through the client-side
 * authorization calls, which reach it over the socket under a scratch host root. Tests first write
 * a policy to host.json, then ask for the admin right and run tools with it, checking result
 * codes, tool output and wait statuses. The policy must be written before the right is requested,
 * and a tool runs only under the authorization that obtained the right. The last test uses no
 * daemon and checks how the client calls fail.
 */
#include "compat/launchd/daemon.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "compat/security/authorization.h"
#include "support/environment.h"
#include "support/files.h"
#include "support/host_root.h"
#include "support/require.h"

namespace launchd = kelv::compat::launchd;
namespace sec = kelv::compat::security;

namespace {

// The daemon serving on the scratch host root's socket for one test.
class DaemonTest : public ::testing::Test {
 protected:
  // Listening comes before the thread starts, so the socket already exists when the test body
  // makes its first call.
  void SetUp() override {
    ASSERT_TRUE(daemon.listen(launchd::socket_path()));
    server = std::thread([this] { daemon.serve(); });
  }
  void TearDown() override {
    // stop() is what lets serve() return; joining first would wait forever.
    daemon.stop();
    server.join();
    // Connection threads use the daemon until they end.
    daemon.wait_for_connections();
  }

  // The mode is set after the write, so a test can make the same content count or not by its
  // permissions alone.
  void policy(const std::string& value, mode_t mode = 0644) {
    root.write_facts(R"({"authorization": ")" + value + R"("})");
    ::chmod((root / "etc/kelv/host.json").c_str(), mode);
  }

  sec::OSStatus copy_admin(sec::AuthorizationRef ref, sec::AuthorizationFlags flags) {
    sec::AuthorizationItem item{launchd::kAdminRight, 0, nullptr, 0};
    sec::AuthorizationRights rights{1, &item};
    return sec::AuthorizationCopyRights(ref, &rights, nullptr, flags, nullptr);
  }

  // Runs the tool through a fresh authorization granted by policy; its output and wait status.
  std::pair<std::string, int> run(const char* tool, std::vector<const char*> args,
                                  const char* folder = nullptr) {
    sec::AuthorizationRef ref = nullptr;
    EXPECT_EQ(sec::AuthorizationCreate(nullptr, nullptr, 0, &ref), 0);
    EXPECT_EQ(copy_admin(ref, 19), 0);
    // The argument list ends with a null pointer and leaves out the tool's own name.
    args.push_back(nullptr);
    std::FILE* pipe = nullptr;
    auto execute = sec::find_execute_with_privileges();
    EXPECT_TRUE(execute);
    EXPECT_EQ(execute(ref, tool, 0, const_cast<char* const*>(args.data()), folder, &pipe), 0);
    std::string output;
    char buffer[256];
    while (pipe && std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
    // The output is read to its end before waiting, so a child with much to say cannot block on a
    // full pipe. The pid is looked up from the pipe, so this must precede fclose, and ref must
    // stay valid until polling ends.
    const pid_t pid = sec::privileged_child(ref, pipe);
    int status = -1;
    while (sec::poll_privileged_child(ref, pid, &status) == 0) ::usleep(1000);
    if (pipe) std::fclose(pipe);
    sec::AuthorizationFree(ref, 0);
    return {output, status};
  }

  // Declared before the daemon, so the scratch root is set up first and removed last.
  kelv::testing::host_root root;
  launchd::Daemon daemon;
  std::thread server;
};

}  // namespace

TEST_F(DaemonTest, PolicyDecidesAndRightsBelongToTheConnection) {
  KELV_REQUIRE(kelv::testing::needs::root());  // host.json must be root-owned to count
  sec::AuthorizationRef first = nullptr;
  ASSERT_EQ(sec::AuthorizationCreate(nullptr, nullptr, 0, &first), 0);
  policy("deny");
  EXPECT_EQ(copy_admin(first, 19), launchd::kAuthorizationDenied);
  policy("ask");
  EXPECT_EQ(copy_admin(first, 0), launchd::kAuthorizationInteractionNotAllowed);
  policy("grant", 0664);  // group-writable: not trusted, so the default (ask) applies
  EXPECT_EQ(copy_admin(first, 0), launchd::kAuthorizationInteractionNotAllowed);
  policy("grant");
  EXPECT_EQ(copy_admin(first, 19), 0);

  // A second authorization has no rights of the first.
  sec::AuthorizationRef second = nullptr;
  ASSERT_EQ(sec::AuthorizationCreate(nullptr, nullptr, 0, &second), 0);
  char* none[] = {nullptr};
  std::FILE* pipe = nullptr;
  EXPECT_EQ(sec::find_execute_with_privileges()(second, "/bin/true", 0, none, nullptr, &pipe),
            launchd::kAuthorizationDenied);
  // This authorization holds the right, so the refusal comes from the tool path: a bare name is
  // not searched for in PATH.
  EXPECT_EQ(sec::find_execute_with_privileges()(first, "true", 0, none, nullptr, &pipe),
            launchd::kAuthorizationToolExecuteFailure);
  EXPECT_EQ(sec::find_execute_with_privileges()(first, "/no/such/tool", 0, none, nullptr, &pipe),
            launchd::kAuthorizationToolExecuteFailure);
  sec::AuthorizationFree(first, 0);
  sec::AuthorizationFree(second, 0);
}

TEST_F(DaemonTest, ChildGetsExactArgumentsAMinimalEnvironmentAndTheFolderGiven) {
  KELV_REQUIRE(kelv::testing::needs::root());
  policy("grant");
  // The daemon shares this process and so has the variable too; its absence below shows that the
  // child's environment is built afresh, not inherited.
  kelv::testing::scoped_environment secret("KELV_CALLER_ONLY", "leak");
  const auto [env, env_status] = run("/usr/bin/env", {});
  EXPECT_EQ(env.find("KELV_CALLER_ONLY"), std::string::npos) << env;
  EXPECT_NE(env.find("PATH=/usr/bin:/bin:/usr/sbin:/sbin"), std::string::npos) << env;
  EXPECT_EQ(env_status, 0);

  const auto [pwd, pwd_status] = run("/bin/pwd", {}, root.path().c_str());
  EXPECT_EQ(pwd, root.path() + "\n");
  // A folder that does not exist does not fail the call; the tool runs in "/" instead.
  const auto [fallback, fallback_status] = run("/bin/pwd", {}, "/no/such/folder");
  EXPECT_EQ(fallback, "/\n");

  // No shell interprets the arguments: the space, the substitution and the quote arrive as
  // written.
  const auto [quoted, quoted_status] = run("/bin/echo", {"a b", "$(touch x)", "\""});
  EXPECT_EQ(quoted, "a b $(touch x) \"\n");

  // The status is in waitpid form, so exit code 3 has to be extracted with WEXITSTATUS.
  const auto [nothing, exit3] = run("/bin/sh", {"-c", "exit 3"});
  ASSERT_TRUE(WIFEXITED(exit3));
  EXPECT_EQ(WEXITSTATUS(exit3), 3);
}

// Without the fixture nothing listens under the new host root, so the lookup gives null and
// creating an authorization fails.
TEST(DaemonNoServer, NoDaemonMeansNoEntryPoint) {
  kelv::testing::host_root root;
  EXPECT_EQ(sec::find_execute_with_privileges(), nullptr);
  sec::AuthorizationRef ref = nullptr;
  EXPECT_EQ(sec::AuthorizationCreate(nullptr, nullptr, 0, &ref), sec::errAuthorizationInternal);
}
