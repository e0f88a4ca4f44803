/*
 * Checks how a pid is turned into the path of its executable and into a descriptor for the image,
 * for the caller, a child and a process that is gone. The child runs a private copy of a program,
 * so its file can be removed and replaced while it runs. Path and descriptor are checked
 * separately, because a path can come to name another file.
 */
#include "compat/core/process_path.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "support/files.h"
#include "support/scratch.h"

namespace {

namespace fs = std::filesystem;

// A copy of sleep(1) run from the scratch folder, killed and reaped at the end.
class SleepingChild {
 public:
  explicit SleepingChild(const std::string& program) {
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("60"), nullptr};
    // posix_spawn returns its error instead of setting errno and may leave the pid unspecified, so
    // -1 is put back for the destructor.
    if (::posix_spawn(&m_pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) m_pid = -1;
  }
  ~SleepingChild() {
    // kill takes 0 and negative numbers as groups of processes, so a child that never started must
    // not get that far.
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
  }
  pid_t pid() const { return m_pid; }

 private:
  pid_t m_pid = -1;
};

using kelv::compat::deleted_mark;

// The count of bytes so far serves as the offset, so the descriptor's own position is neither used
// nor moved. End of file and a read error both end the loop.
std::string bytes_of(int fd) {
  std::string bytes;
  char buffer[8192];
  for (ssize_t n; (n = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(bytes.size()))) > 0;) {
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

ino_t inode_of(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

TEST(ProcessPath, NamesTheCallersOwnExecutable) {
  const std::string own = kelv::compat::current_executable_path();
  EXPECT_EQ(own, fs::canonical("/proc/self/exe").string());
  EXPECT_EQ(kelv::compat::executable_path(::getpid()), own);
  EXPECT_EQ(kelv::compat::current_executable_path(deleted_mark::kept), own);

  struct stat at_path {};
  ASSERT_EQ(::stat(own.c_str(), &at_path), 0);
  // O_PATH refers to the file without opening it for reading, yet fstat and F_GETFD work on it.
  // Neither flag includes O_CLOEXEC, so the function must add it.
  for (const int flags : {O_RDONLY, O_PATH}) {
    const auto current = kelv::compat::open_current_executable(flags);
    ASSERT_TRUE(current) << flags;
    EXPECT_EQ(inode_of(current.get()), at_path.st_ino) << flags;
    EXPECT_NE(::fcntl(current.get(), F_GETFD) & FD_CLOEXEC, 0) << flags;
  }
}

TEST(ProcessPath, NamesAnotherProcessEvenAfterItsFileWasRemoved) {
  kelv::testing::scratch_dir scratch;
  // The spaces and brackets show that only the kernel's own " (deleted)" ending is taken off.
  const std::string program = scratch / "a program (copy)";
  fs::copy_file(fs::canonical("/bin/sleep"), program);
  SleepingChild child(program);
  ASSERT_GT(child.pid(), 0);
  EXPECT_EQ(kelv::compat::executable_path(child.pid()), program);
  EXPECT_EQ(kelv::compat::executable_path(child.pid(), deleted_mark::kept), program);
  // Only the name goes away; the running child keeps the inode.
  fs::remove(program);
  EXPECT_EQ(kelv::compat::executable_path(child.pid()), program);
  EXPECT_EQ(kelv::compat::executable_path(child.pid(), deleted_mark::kept), program + " (deleted)");

  // Another file put at the path is not what the descriptor reads.
  kelv::testing::write_file(program, "another file");
  EXPECT_EQ(kelv::compat::executable_path(child.pid(), deleted_mark::kept), program + " (deleted)");
  const auto image = kelv::compat::open_executable(child.pid(), O_RDONLY);
  ASSERT_TRUE(image);
  EXPECT_EQ(bytes_of(image.get()), kelv::testing::read_file(fs::canonical("/bin/sleep").string()));
  EXPECT_NE(::fcntl(image.get(), F_GETFD) & FD_CLOEXEC, 0);
}

TEST(ProcessPath, IsEmptyForAProcessThatIsGone) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // _exit skips the exit handlers and buffered output inherited from the test process.
  if (pid == 0) ::_exit(0);
  // Until it is reaped, a dead child still has an entry in /proc.
  ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
  EXPECT_EQ(kelv::compat::executable_path(pid), "");
  EXPECT_EQ(kelv::compat::executable_path(0), "");
  EXPECT_EQ(kelv::compat::executable_path(-1), "");
  for (const pid_t none : {pid, 0, -1}) {
    // Cleared so that a non-zero value below must come from this call.
    errno = 0;
    EXPECT_FALSE(kelv::compat::open_executable(none, O_RDONLY)) << none;
    EXPECT_NE(errno, 0) << none;
  }
}

}  // namespace
