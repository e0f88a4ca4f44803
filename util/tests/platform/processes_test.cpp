/*
 * Checks process lookup and killing against real child processes. Each sleeper copies the sleep
 * program to a path of the test's choice and runs it there, so the tests control both the file
 * name and the full path that the lookups see. Lookup by name compares the file name alone, lookup
 * by path compares the whole path, and kill by name acts on all the matches of the first kind.
 */
#include "platform/processes.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/scratch.h"

namespace platform = kelv::util::platform;

extern char** environ;

namespace {

// A copy of `sleep` running from `path`; killed and reaped at the end.
class sleeper {
 public:
  explicit sleeper(const std::string& path) {
    kelv::testing::make_folders(std::filesystem::path(path).parent_path().string());
    std::filesystem::copy_file("/bin/sleep", path);
    std::vector<char*> argv{const_cast<char*>(path.c_str()), const_cast<char*>("60"), nullptr};
    if (::posix_spawn(&m_pid, path.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
      m_pid = -1;
    // Wait until the child has exec'd: before that its executable is still the test's own.
    for (int i = 0; i < 500 && platform::get_executable_path_by_process_id(m_pid) != path; ++i) {
      ::usleep(2000);
    }
  }
  ~sleeper() {
    // After a failed spawn or a reap() the pid is -1, and ::kill(-1) would signal every process
    // this user may reach, so only a real pid gets through.
    if (m_pid > 0) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, nullptr, 0);
    }
  }
  pid_t pid() const { return m_pid; }
  // Reaps the child after something else killed it.
  int reap() {
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    // Once reaped, the pid may be given to a new process; forgetting it keeps the destructor from
    // killing a stranger.
    m_pid = -1;
    return status;
  }

 private:
  pid_t m_pid = -1;
};

}  // namespace

TEST(ProcessesTest, FindsAndKillsByExecutableFileNameOnly) {
  kelv::testing::scratch_dir dir;
  const std::string foo = dir / "Foo.app/Contents/MacOS/foo";
  const std::string updater = dir / "Bar.app/Contents/MacOS/kelvpilvex_updater";
  sleeper first(foo);
  // The second copy runs from another folder under the same file name.
  sleeper second(dir / "Other.app/Contents/MacOS/foo");
  sleeper third(updater);

  // Longer than the kernel's 15-byte command name: found through the executable's path.
  EXPECT_EQ(platform::get_pid_by_process_name("kelvpilvex_updater"),
            std::vector<pid_t>{third.pid()});
  EXPECT_TRUE(platform::is_process_running("kelvpilvex_updater"));
  // A full path is no file name, so the lookup by name finds nothing, and an empty name does not
  // act as a wildcard.
  EXPECT_TRUE(platform::get_pid_by_process_name(updater).empty());
  EXPECT_TRUE(platform::get_pid_by_process_name("").empty());

  EXPECT_EQ(platform::get_pid_by_executable_path(updater), std::vector<pid_t>{third.pid()});
  EXPECT_TRUE(platform::is_executable_running(updater));
  EXPECT_TRUE(platform::get_pid_by_executable_path(updater + "/").empty());

  std::vector<pid_t> killed = platform::kill("foo");
  // The order of the returned pids is not checked, so both lists are sorted before they are
  // compared.
  std::sort(killed.begin(), killed.end());
  std::vector<pid_t> expected{first.pid(), second.pid()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(killed, expected);
  // Besides showing which signal ended the child, reaping clears it away before the second
  // kill("foo") expects to find none.
  EXPECT_EQ(WTERMSIG(first.reap()), SIGKILL);
  EXPECT_EQ(WTERMSIG(second.reap()), SIGKILL);
  EXPECT_TRUE(platform::kill("foo").empty());
  EXPECT_TRUE(platform::is_process_running("kelvpilvex_updater"));
}

TEST(ProcessesTest, ExecutablePathMustMatchExactly) {
  kelv::testing::scratch_dir dir;
  const std::string path = dir / "Tool.app/Contents/MacOS/tool";
  sleeper child(path);
  std::string upper = path;
  upper.replace(upper.size() - 4, 4, "TOOL");
  // The kernel reports the file that was executed, not the links leading to it, so asking for the
  // link's path must find nothing.
  std::filesystem::create_symlink(path, dir / "link");

  EXPECT_TRUE(platform::is_executable_running(path));
  EXPECT_FALSE(platform::is_executable_running(upper));
  EXPECT_FALSE(platform::is_executable_running(dir / "link"));
  EXPECT_FALSE(platform::is_executable_running(""));
}

// With a record such as "12 (a) b) S 7", stopping at the first ")" would take "b)" for the state
// and "S" for the parent; from the last ")" the parent is 7.
TEST(ProcessesTest, ParentIdComesFromTheRecordWhateverTheName) {
  kelv::testing::scratch_dir dir;
  // A command name with a blank and a parenthesis: the record's fields follow the last ")".
  sleeper child(dir / "a) b");
  ASSERT_GT(child.pid(), 0);
  EXPECT_EQ(platform::parent_process_id_of(static_cast<std::uint64_t>(child.pid())),
            static_cast<std::uint64_t>(::getpid()));
  // 4294967295 is 2^32 - 1, which is -1 as an unsigned 32-bit number: the answer when there is no
  // such process. 999999999 lies above the highest pid Linux hands out.
  EXPECT_EQ(platform::parent_process_id_of(999999999), 4294967295u);
  EXPECT_EQ(platform::parent_process_id_of(0), 4294967295u);
  EXPECT_EQ(platform::process_id(), ::getpid());
}

TEST(ProcessesTest, KillRefusesGroupsAndMissingProcesses) {
  // For the system call, 0 means the caller's own process group and -1 every process it may
  // signal, so either one passed through would hit the test run itself.
  EXPECT_FALSE(platform::kill(0));
  EXPECT_FALSE(platform::kill(-1));
  EXPECT_FALSE(platform::kill(static_cast<pid_t>(999999999)));
  EXPECT_FALSE(platform::start_service("anything"));
  EXPECT_FALSE(platform::stop_service("anything"));
}
