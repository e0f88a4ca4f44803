/*
 * Tests the peer lookup on real sockets: this user's own listeners, one that belongs to another
 * user, and sockets that have no TCP peer. listen_on lets the kernel choose the port and hands it
 * back, and connect_to takes that port. Clients connect over IPv4 in each case, so with the IPv6
 * listener the two ends of one connection are listed in different address forms, and the lookup
 * has to match them.
 */
#include "compat/libsystem/loopback_peer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "support/nobody.h"
#include "support/require.h"

namespace libsystem = kelv::compat::libsystem;

namespace {

// A listener on the loopback address, or on every IPv6 address (which takes IPv4 clients too).
int listen_on(bool ipv6, std::uint16_t* port) {
  const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (ipv6) {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(storage);
    in6.sin6_family = AF_INET6;
    in6.sin6_addr = in6addr_any;
    length = sizeof in6;
  } else {
    auto& in = reinterpret_cast<sockaddr_in&>(storage);
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof in;
  }
  // The port was left 0, so bind takes a free one and getsockname reads back which. A failed
  // socket call ends the chain at the first test.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
      ::listen(fd, 4) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length)) {
    return -1;
  }
  *port = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6&>(storage).sin6_port
                     : reinterpret_cast<sockaddr_in&>(storage).sin_port);
  return fd;
}

int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  in.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

TEST(LoopbackPeerTest, NamesTheOwnerOfTheListenerThatAccepted) {
  for (const bool ipv6 : {false, true}) {
    SCOPED_TRACE(ipv6 ? "IPv6 listener" : "IPv4 listener");
    std::uint16_t port = 0;
    const int listener = listen_on(ipv6, &port);
    ASSERT_GE(listener, 0);
    // Not accepted yet: the connection waits in the listener's queue.
    const int client = connect_to(port);
    ASSERT_GE(client, 0);
    // A value to be overwritten: it would show up below if the call reported success without
    // setting the uid.
    uid_t uid = 12345;
    EXPECT_EQ(libsystem::loopback_peer_uid(client, &uid), 0);
    EXPECT_EQ(uid, ::geteuid());
    const int accepted = ::accept(listener, nullptr, nullptr);
    // The answer has to be the same once the server has taken the connection out of the queue.
    EXPECT_EQ(libsystem::loopback_peer_uid(client, &uid), 0);
    EXPECT_EQ(uid, ::geteuid());
    ::close(accepted);
    ::close(client);
    ::close(listener);
  }
}

TEST(LoopbackPeerTest, NamesAnotherUsersListener) {
  KELV_REQUIRE(kelv::testing::needs::root());
  // port_pipe brings the listener's port to the test; done_pipe carries no data, its closing is
  // the signal to stop.
  int port_pipe[2], done_pipe[2];
  ASSERT_EQ(::pipe(port_pipe), 0);
  ASSERT_EQ(::pipe(done_pipe), 0);
  // nobody listens until the test closes its end of done_pipe.
  std::thread child([&] {
    // The callback waits for the test to finish, so it runs on a second thread while this one
    // connects.
    kelv::testing::run_as_nobody([&] {
      ::close(done_pipe[1]);
      std::uint16_t port = 0;
      const int listener = listen_on(false, &port);
      if (listener < 0 || ::write(port_pipe[1], &port, sizeof port) != sizeof port) return 1;
      char byte;
      // Returns 0 at end of file, which comes only when no write end of done_pipe is open any
      // more. The callback closed its own copy first, as that would keep this read waiting
      // forever.
      return ::read(done_pipe[0], &byte, 1) < 0 ? 1 : 0;
    });
  });
  std::uint16_t port = 0;
  // Blocks until the port arrives. It is written after listen succeeded, so the connect below
  // cannot come too early.
  ASSERT_EQ(::read(port_pipe[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  const int client = connect_to(port);
  uid_t uid = 0;
  EXPECT_EQ(libsystem::loopback_peer_uid(client, &uid), 0);
  EXPECT_EQ(uid, kelv::testing::kNobody);
  ::close(client);
  ::close(done_pipe[1]);
  // Must follow the close of done_pipe[1]: joining first would wait for a callback that is itself
  // waiting for that close.
  child.join();
  for (const int fd : {port_pipe[0], port_pipe[1], done_pipe[0]}) ::close(fd);
}

TEST(LoopbackPeerTest, FailsForSocketsWithoutPeer) {
  // No failing call below may touch this value, which the last line checks.
  uid_t uid = 7;
  const int unconnected = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(libsystem::loopback_peer_uid(unconnected, &uid), -1);
  EXPECT_EQ(errno, ENOTCONN);
  ::close(unconnected);
  // An invalid descriptor already fails at getsockname.
  EXPECT_EQ(libsystem::loopback_peer_uid(-1, &uid), -1);
  // A connected pair that is not TCP: both address calls succeed, and the lookup refuses it for
  // its address family.
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  EXPECT_EQ(libsystem::loopback_peer_uid(pair[0], &uid), -1);
  ::close(pair[0]);
  ::close(pair[1]);
  EXPECT_EQ(uid, 7u);
}
