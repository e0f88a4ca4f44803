/*
 * Checks which ports the client tries, in which order and how long after a failure, against real
 * listeners on 127.0.0.1. closing_listeners notes port and time of each accepted connection on its
 * own thread, then closes it, which makes the client fail and move on. The tests poll those notes
 * until enough attempts are in, stop the client and compare. The port numbers are fixed, so a row
 * or test is skipped where one is taken.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/wait.h"
#include "websocket/websocket_client.h"
#include "websocket_test_support.h"

namespace {

using kelv::testing::kDelay;
using kelv::testing::recorded_client;
using kelv::testing::wait_for;
using clock_type = std::chrono::steady_clock;

// Plain TCP listeners on 127.0.0.1 that accept every connection and close it at once, so each
// attempt of a client shows up as one accepted connection on its port (and fails its handshake).
class closing_listeners {
 public:
  struct attempt {
    std::uint16_t port;
    clock_type::time_point when;
  };

  // all_bound() is false when one of the ports is taken on this machine.
  explicit closing_listeners(const std::vector<std::uint16_t>& ports) {
    for (const auto port : ports) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      // Several rows bind 9010 again, and connections closed by an earlier row may still linger on
      // it; without this option bind could fail.
      const int on = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(port);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
          ::listen(fd, 8) != 0) {
        ::close(fd);
        m_all_bound = false;
        continue;
      }
      m_listeners.push_back({fd, port});
    }
    if (::pipe(m_wake) != 0) m_all_bound = false;
    // Started last: run() reads the listeners and the pipe without a lock, so both must be
    // complete by now.
    m_thread = std::thread([this] { run(); });
  }
  // Closing the pipe's write end raises a hang-up on its read end, which wakes poll and ends
  // run(). The other descriptors are closed only after the join, so the thread cannot poll one
  // that is already gone.
  ~closing_listeners() {
    ::close(m_wake[1]);
    m_thread.join();
    ::close(m_wake[0]);
    for (const auto& l : m_listeners) ::close(l.fd);
  }

  bool all_bound() const { return m_all_bound; }
  std::vector<attempt> attempts() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_attempts;
  }

 private:
  struct listener {
    int fd;
    std::uint16_t port;
  };

  void run() {
    std::vector<pollfd> fds;
    // Entry i belongs to listener i; the wake pipe comes last, where the loop condition looks for
    // it.
    for (const auto& l : m_listeners) fds.push_back({l.fd, POLLIN, 0});
    fds.push_back({m_wake[0], POLLIN, 0});
    while (::poll(fds.data(), fds.size(), -1) >= 0 && fds.back().revents == 0) {
      for (std::size_t i = 0; i < m_listeners.size(); ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        const int connection = ::accept(m_listeners[i].fd, nullptr, nullptr);
        if (connection < 0) continue;
        {
          // Noted before the close, so an attempt is on record by the time the client sees its
          // connection end.
          std::lock_guard<std::mutex> lock(m_mutex);
          m_attempts.push_back({m_listeners[i].port, clock_type::now()});
        }
        ::close(connection);
      }
    }
  }

  std::vector<listener> m_listeners;
  bool m_all_bound = true;
  int m_wake[2] = {-1, -1};
  std::thread m_thread;
  // Guards m_attempts alone; the other members are set before the thread starts.
  mutable std::mutex m_mutex;
  std::vector<attempt> m_attempts;
};

// The ports of the first n attempts. Extra attempts made before the client stopped are ignored,
// and too few give a shorter list that fails the comparison.
std::vector<std::uint16_t> ports_of(const std::vector<closing_listeners::attempt>& attempts,
                                    std::size_t n) {
  std::vector<std::uint16_t> result;
  for (std::size_t i = 0; i < n && i < attempts.size(); ++i) result.push_back(attempts[i].port);
  return result;
}

TEST(WebsocketPortsTest, AttemptsCycleThroughTheRangeAfterTheDelay) {
  struct row {
    const char* name;
    bool set_range;
    std::uint16_t first, last;
    std::vector<std::uint16_t> listen;
    std::vector<std::uint16_t> expected;
  };
  // Most rows expect one attempt more than the range holds, to see it wrap. With last below first,
  // 9010 and 9011 listen too, so a stray attempt there would show. After 65535 a 16-bit port plus
  // one would be 0, yet 65534 must follow.
  const std::vector<row> rows{
      {"default range", false, 0, 0, {9010}, {9010, 9010, 9010}},
      {"9010 to 9012", true, 9010, 9012, {9010, 9011, 9012}, {9010, 9011, 9012, 9010}},
      {"last below first", true, 9012, 9010, {9010, 9011, 9012}, {9012, 9012, 9012}},
      {"range ending at 65535", true, 65534, 65535, {65534, 65535}, {65534, 65535, 65534}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    closing_listeners listeners(r.listen);
    if (!listeners.all_bound()) {
      std::cout << "skipped \"" << r.name << "\": a port of it is taken here\n";
      continue;
    }
    recorded_client client;
    if (r.set_range) client->set_port_range(r.first, r.last);
    client->start();
    ASSERT_TRUE(wait_for([&] { return listeners.attempts().size() >= r.expected.size(); }));
    client->stop();
    const auto attempts = listeners.attempts();
    EXPECT_EQ(ports_of(attempts, r.expected.size()), r.expected);

    // Each attempt waits the delay after the failure of the one before.
    std::vector<clock_type::time_point> failures;
    for (const auto& e : client.events()) {
      EXPECT_EQ(e.what, "fail");
      failures.push_back(e.when);
    }
    // Attempt i is paired with failure i - 1: a failure at 3 ms allows the next attempt from 53 ms
    // on. There is no upper limit, as a loaded machine may be late.
    for (std::size_t i = 1; i < attempts.size() && i - 1 < failures.size(); ++i) {
      EXPECT_GE(attempts[i].when - failures[i - 1], kDelay) << "attempt " << i;
    }
  }
}

TEST(WebsocketPortsTest, SettingThePortsRestartsAtTheFirst) {
  closing_listeners listeners({9010, 9011, 9012});
  if (!listeners.all_bound()) GTEST_SKIP() << "a port of 9010 to 9012 is taken here";
  // Long enough that no further attempt slips in between seeing the last one and stopping.
  recorded_client client(std::chrono::milliseconds(250));
  client->set_port_range(9010, 9012);
  std::size_t seen = 0;
  // Starts the client, waits for that many new attempts, stops it and returns their ports. `seen`
  // then skips everything recorded so far, so the next run reads only its own attempts.
  const auto run = [&](std::size_t attempts) {
    client->start();
    EXPECT_TRUE(wait_for([&] { return listeners.attempts().size() >= seen + attempts; }));
    client->stop();
    const auto all = listeners.attempts();
    std::vector<std::uint16_t> ports;
    for (std::size_t i = seen; i < seen + attempts && i < all.size(); ++i) {
      ports.push_back(all[i].port);
    }
    seen = all.size();
    return ports;
  };
  EXPECT_EQ(run(2), (std::vector<std::uint16_t>{9010, 9011}));
  // A restart alone goes on where the client was.
  EXPECT_EQ(run(1), (std::vector<std::uint16_t>{9012}));
  // Without the restart at the first port, the attempt after 9012 would not be 9011 but the wrap
  // to 9010.
  client->set_port_range(9011, 9012);
  EXPECT_EQ(run(2), (std::vector<std::uint16_t>{9011, 9012}));
  // A single port acts as a range of one, so it repeats.
  client->set_port(9010);
  EXPECT_EQ(run(2), (std::vector<std::uint16_t>{9010, 9010}));
}

}  // namespace
