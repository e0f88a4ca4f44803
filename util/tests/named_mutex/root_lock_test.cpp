/*
 * Checks a named root lock between objects, between processes and with a wrong folder. The first
 * test contends inside one process. The second forks children through holder(), which take the
 * lock and report over a pipe, so the parent's blocking read orders the two sides. The third
 * builds the lock folder by hand and expects a refusal with no lock file left behind.
 */
#include "named_mutex/root_lock.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "support/host_root.h"
#include "support/nobody.h"
#include "support/require.h"

using kelv::util::root_lock;
using result = kelv::util::root_lock::result;

namespace {

// A child that holds the lock until it is killed: it tells the parent through a pipe once it
// holds it, and, when `program` is given, starts that program first (which then outlives it).
pid_t holder(const std::string& name, int ready, const char* program = nullptr) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  root_lock lock(name);
  if (lock.try_lock() != result::held) ::_exit(1);
  if (program != nullptr) {
    pid_t started = -1;
    char* const argv[] = {const_cast<char*>(program), const_cast<char*>("30"), nullptr};
    // ::_exit runs no destructors, so the lock has to come free through the end of the process,
    // not through root_lock's own cleanup. The exit codes tell failures apart: 1 lock not taken, 2
    // program not started, 3 pid not passed on.
    if (::posix_spawn(&started, program, nullptr, nullptr, argv, environ) != 0) ::_exit(2);
    ::_exit(::write(ready, &started, sizeof started) == sizeof started ? 0 : 3);
  }
  (void)!::write(ready, "x", 1);
  for (;;) ::pause();
}

class RootLockTest : public ::testing::Test {
 protected:
  void SetUp() override { KELV_REQUIRE(kelv::testing::needs::root()); }
  kelv::testing::host_root root_;
};

TEST_F(RootLockTest, OneHolderAtATimeUntilItUnlocksOrGoes) {
  root_lock first("installer");
  root_lock second("installer");
  root_lock other("another");
  EXPECT_EQ(first.path(), root_ / "var/run/kelv_named_mutex/installer.lock");
  ASSERT_EQ(first.try_lock(), result::held);
  // Both objects live in one process, so exclusion has to work per object. A classic fcntl record
  // lock belongs to the process and would let the second one in.
  EXPECT_EQ(second.try_lock(), result::busy);
  EXPECT_FALSE(second.error());
  EXPECT_EQ(other.try_lock(), result::held);
  first.unlock();
  EXPECT_EQ(second.try_lock(), result::held);
  {
    root_lock third("installer");
    EXPECT_EQ(third.try_lock(), result::busy);
  }
  struct stat st {};
  ASSERT_EQ(::stat((root_ / "var/run/kelv_named_mutex").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// SIGKILL leaves nothing taken, and a program the holder started holds nothing of it.
TEST_F(RootLockTest, AKilledHolderOrOneThatEndedFreesItWhateverItStarted) {
  int pipe[2];
  ASSERT_EQ(::pipe(pipe), 0);
  const pid_t killed = holder("installer", pipe[1]);
  char byte = 0;
  ASSERT_EQ(::read(pipe[0], &byte, 1), 1);
  root_lock lock("installer");
  EXPECT_EQ(lock.try_lock(), result::busy);
  ASSERT_EQ(::kill(killed, SIGKILL), 0);
  // kill only sends the signal; reaping the child proves it has ended before the lock is tried
  // again.
  ASSERT_EQ(::waitpid(killed, nullptr, 0), killed);
  ASSERT_EQ(lock.try_lock(), result::held);
  lock.unlock();

  const pid_t ended = holder("installer", pipe[1], "/bin/sleep");
  pid_t sleeper = -1;
  ASSERT_EQ(::read(pipe[0], &sleeper, sizeof sleeper), static_cast<ssize_t>(sizeof sleeper));
  int status = -1;
  ASSERT_EQ(::waitpid(ended, &status, 0), ended);
  EXPECT_EQ(status, 0);
  // Signal 0 only asks whether the process exists. The next try_lock thus runs while the holder's
  // child is alive, and a lock handle inherited by it would show as busy.
  EXPECT_EQ(::kill(sleeper, 0), 0) << "the started program still runs";
  EXPECT_EQ(lock.try_lock(), result::held);
  ::kill(sleeper, SIGKILL);
  ::close(pipe[0]);
  ::close(pipe[1]);
}

// The folder must be root's own: a link or another user's folder in its place is never used.
TEST_F(RootLockTest, AFolderThatIsNotRootsOwnIsRefused) {
  const std::string run = root_ / "var/run";
  const std::string folder = run + "/kelv_named_mutex";
  ASSERT_EQ(::mkdir((root_ / "var").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(run.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((root_ / "elsewhere").c_str(), 0700), 0);
  ASSERT_EQ(::symlink((root_ / "elsewhere").c_str(), folder.c_str()), 0);
  {
    root_lock lock("installer");
    EXPECT_EQ(lock.try_lock(), result::failed);
    EXPECT_TRUE(lock.error());
  }
  ASSERT_EQ(::unlink(folder.c_str()), 0);
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  // The mode is the right 0700 and only the owner is wrong, so the refusal can come from ownership
  // alone.
  ASSERT_EQ(::chown(folder.c_str(), kelv::testing::kNobody, kelv::testing::kNobody), 0);
  root_lock lock("installer");
  EXPECT_EQ(lock.try_lock(), result::failed);
  EXPECT_EQ(lock.error(), std::make_error_code(std::errc::operation_not_permitted));
  EXPECT_FALSE(std::filesystem::exists(root_ / "elsewhere/installer.lock"));
  EXPECT_FALSE(std::filesystem::exists(folder + "/installer.lock"));
}

}  // namespace
