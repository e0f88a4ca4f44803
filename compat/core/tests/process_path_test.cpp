#include "compat/core/process_path.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "support/scratch.h"

namespace {

namespace fs = std::filesystem;

// A copy of sleep(1) run from the scratch folder, killed and reaped at the end.
class SleepingChild {
 public:
  explicit SleepingChild(const std::string& program) {
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("60"), nullptr};
    if (::posix_spawn(&m_pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) m_pid = -1;
  }
  ~SleepingChild() {
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
  }
  pid_t pid() const { return m_pid; }

 private:
  pid_t m_pid = -1;
};

TEST(ProcessPath, NamesTheCallersOwnExecutable) {
  const std::string own = kelv::compat::current_executable_path();
  EXPECT_EQ(own, fs::canonical("/proc/self/exe").string());
  EXPECT_EQ(kelv::compat::executable_path(::getpid()), own);
}

TEST(ProcessPath, NamesAnotherProcessEvenAfterItsFileWasRemoved) {
  kelv::testing::scratch_dir scratch;
  const std::string program = scratch / "a program (copy)";
  fs::copy_file(fs::canonical("/bin/sleep"), program);
  SleepingChild child(program);
  ASSERT_GT(child.pid(), 0);
  EXPECT_EQ(kelv::compat::executable_path(child.pid()), program);
  fs::remove(program);
  EXPECT_EQ(kelv::compat::executable_path(child.pid()), program);
}

TEST(ProcessPath, IsEmptyForAProcessThatIsGone) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
  EXPECT_EQ(kelv::compat::executable_path(pid), "");
  EXPECT_EQ(kelv::compat::executable_path(0), "");
  EXPECT_EQ(kelv::compat::executable_path(-1), "");
}

}  // namespace
