/*
 * Checks both lookups with the test's own process as the subject, then the results they give on
 * failure.
 */
#include "compat/libsystem/peer_process.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <string>

namespace libsystem = kelv::compat::libsystem;

TEST(PeerProcessTest, NamesTheConnectedProcessAndItsExecutable) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  pid_t pid = 0;
  // This process made both ends of the pair, so the peer it finds is itself.
  EXPECT_EQ(libsystem::local_peer_pid(pair[0], &pid), 0);
  EXPECT_EQ(pid, ::getpid());
  ::close(pair[0]);
  ::close(pair[1]);

  char expected[PATH_MAX] = {};
  // readlink writes no NUL; the zeroed array and the byte held back supply it.
  ASSERT_GT(::readlink("/proc/self/exe", expected, sizeof expected - 1), 0);
  char path[4096] = {};
  EXPECT_EQ(libsystem::proc_pidpath(::getpid(), path, sizeof path),
            static_cast<int>(std::string(expected).size()));
  EXPECT_STREQ(path, expected);
}

TEST(PeerProcessTest, FailuresAreReportedNotGuessed) {
  const int unconnected = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  pid_t pid = 0;
  EXPECT_EQ(libsystem::local_peer_pid(unconnected, &pid), -1);
  EXPECT_EQ(libsystem::local_peer_pid(-1, &pid), -1);
  ::close(unconnected);

  // Pid 0 is refused before the buffer is touched. INT_MAX is above any pid Linux hands out, and
  // that call has to replace the "x" with an empty string.
  char path[4096] = "x";
  EXPECT_EQ(libsystem::proc_pidpath(0, path, sizeof path), 0);
  EXPECT_EQ(libsystem::proc_pidpath(INT_MAX, path, sizeof path), 0);
  EXPECT_STREQ(path, "");
  // Room for one character and the NUL, too little for this program's path.
  char tiny[2] = "x";
  EXPECT_EQ(libsystem::proc_pidpath(::getpid(), tiny, sizeof tiny), 0);
}
