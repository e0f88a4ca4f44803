#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "local_connection/local_server.h"
#include "peers.h"
#include "support/files.h"
#include "support/nobody.h"
#include "support/require.h"
#include "support/server_process.h"
#include "support/wait.h"
#include "transport_fixture.h"

namespace lc = kelv::local_connection;
using kelv::testing::wait_for;
using lc::testing::raw_connect;
using lc::testing::reads_end_of_file;
using lc::testing::socket_root;
using namespace std::chrono_literals;

namespace {

// Whether process `pid` has every descriptor below `limit` open, so that it can open no other.
bool descriptors_used_up(pid_t pid, int limit) {
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd/";
  for (int fd = 0; fd < limit; ++fd) {
    std::error_code error;
    if (!std::filesystem::is_symlink(folder + std::to_string(fd), error)) return false;
  }
  return true;
}

lc::ConnectionConfig server_config(const std::string& name) {
  lc::ConnectionConfig config;
  config.name = name;
  config.securityLevel = lc::AnyPeer;
  return config;
}

// The connections a server handed out, in order.
struct accepted_list {
  std::mutex mutex;
  std::vector<std::shared_ptr<lc::Connection>> items;
  std::function<void(std::shared_ptr<lc::Connection>)> callback() {
    return [this](std::shared_ptr<lc::Connection> c) {
      std::lock_guard<std::mutex> lock(mutex);
      items.push_back(std::move(c));
    };
  }
  size_t size() {
    std::lock_guard<std::mutex> lock(mutex);
    return items.size();
  }
  std::shared_ptr<lc::Connection> at(size_t i) {
    std::lock_guard<std::mutex> lock(mutex);
    return items.at(i);
  }
};

// The connections a server handed out; each echoes every frame it reads until its read fails,
// and then counts as ended. The list holds them, as an owner does, also after they ended.
struct echoing_list : accepted_list {
  std::atomic<int> ended{0};
  std::function<void(std::shared_ptr<lc::Connection>)> callback() {
    return [this](std::shared_ptr<lc::Connection> c) {
      accepted_list::callback()(c);
      echo(c);
    };
  }
  void echo(const std::shared_ptr<lc::Connection>& c) {
    std::weak_ptr<lc::Connection> weak = c;
    c->async_read([this, weak](lc::ErrorCode code, const std::vector<std::uint8_t>& data) {
      auto c = weak.lock();
      if (code != lc::Success || !c) {
        ++ended;
        return;
      }
      c->async_write(data, [](lc::ErrorCode) {});
      echo(c);
    });
  }
};

// Whether `fd` gets its frame echoed back by a connection the test echoes through.
bool echoes(int fd) {
  const lc::testing::Bytes frame = lc::testing::frame_of({4, 2});
  if (::write(fd, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) return false;
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  lc::testing::Bytes back(frame.size());
  size_t got = 0;
  while (got < back.size()) {
    const ssize_t n = ::read(fd, back.data() + got, back.size() - got);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return back == frame;
}

}  // namespace

TEST(LocalServerTest, ReplacesOnlyAStaleSocket) {
  socket_root root;
  const std::string path = root.socket("stale");
  ::close(lc::testing::raw_listen(path, 1));  // left behind, as by a process that died
  {
    auto server = lc::impl::platform::createServer(server_config("stale"));
    accepted_list accepted;
    ASSERT_TRUE(server->start(accepted.callback()));
    EXPECT_TRUE(server->isListening());
    const int fd = raw_connect(path);
    EXPECT_GE(fd, 0);
    EXPECT_TRUE(wait_for([&] { return accepted.size() == 1; }));
    ::close(fd);
    EXPECT_TRUE(server->stop());
  }
  kelv::testing::write_file(root.socket("plain"), "keep me");
  ASSERT_EQ(::symlink("plain", root.socket("link").c_str()), 0);
  for (const char* name : {"plain", "link"}) {
    EXPECT_ANY_THROW(lc::impl::platform::createServer(server_config(name))) << name;
  }
  EXPECT_EQ(kelv::testing::read_file(root.socket("plain")), "keep me");
  struct stat st {};
  ASSERT_EQ(::lstat(root.socket("link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_THROW(lc::impl::platform::createServer(server_config("a/b")), std::invalid_argument);
  EXPECT_THROW(lc::impl::platform::createServer(server_config(std::string("a\0b", 3))),
               std::invalid_argument);
  EXPECT_ANY_THROW(lc::impl::platform::createServer(server_config(std::string(120, 'n'))));
}

TEST(LocalServerTest, SocketModeDecidesWhoMayConnect) {
  socket_root root;
  for (const bool everyone : {true, false}) {
    auto config = server_config(everyone ? "everyone" : "owner");
    config.everyoneAccess = everyone;
    auto server = lc::impl::platform::createServer(std::move(config));
    const std::string path = root.socket(everyone ? "everyone" : "owner");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, everyone ? 0707u : 0700u);
    if (::geteuid() != 0) continue;
    // The socket listens from the server's construction on, so the connection is tried before
    // the server starts its thread: a child forked from a process with other threads may wait
    // for ever on a lock one of them held.
    const int code = kelv::testing::run_as_nobody([&] {
      const int fd = raw_connect(path);
      if (fd >= 0) ::close(fd);
      return fd >= 0 ? 0 : 1;
    });
    EXPECT_EQ(code, everyone ? 0 : 1);
    accepted_list accepted;
    ASSERT_TRUE(server->start(accepted.callback()));
    EXPECT_TRUE(server->stop());
  }
}

TEST(LocalServerTest, ListsConnectionsAndClosesThemOnStop) {
  socket_root root;
  auto config = server_config("two");
  config.maximumConnections = 2;
  auto server = lc::impl::platform::createServer(std::move(config));
  EXPECT_FALSE(server->stop());
  EXPECT_FALSE(server->start(nullptr));
  echoing_list accepted;
  ASSERT_TRUE(server->start(accepted.callback()));
  EXPECT_FALSE(server->start(accepted.callback()));
  const std::string path = root.socket("two");
  const int first = raw_connect(path);
  ASSERT_TRUE(wait_for([&] { return accepted.size() == 1; }));
  const int second = raw_connect(path);
  ASSERT_TRUE(wait_for([&] { return accepted.size() == 2; }));
  EXPECT_TRUE(echoes(first));
  EXPECT_TRUE(echoes(second));

  // Beyond the cap, with every listed connection past its first frame, a connection is closed
  // unchecked, and nobody is told.
  const int third = raw_connect(path);
  EXPECT_TRUE(reads_end_of_file(third));
  EXPECT_EQ(accepted.size(), 2u);
  ::close(third);

  // A closed connection leaves the list, so there is room again.
  accepted.at(0)->close();
  EXPECT_TRUE(reads_end_of_file(first));
  const int fourth = raw_connect(path);
  ASSERT_TRUE(wait_for([&] { return accepted.size() == 3; }));
  EXPECT_TRUE(echoes(fourth));

  EXPECT_TRUE(server->stop());
  EXPECT_FALSE(server->isListening());
  EXPECT_TRUE(reads_end_of_file(second));
  EXPECT_TRUE(reads_end_of_file(fourth));
  for (int fd : {first, second, fourth}) ::close(fd);

  // Started again, it accepts again.
  ASSERT_TRUE(server->start(accepted.callback()));
  const int fifth = raw_connect(path);
  EXPECT_TRUE(wait_for([&] { return accepted.size() == 4; }));
  EXPECT_TRUE(server->stop());
  ::close(fifth);
}

TEST(LocalServerTest, AcceptsAgainAfterRunningOutOfDescriptors) {
  socket_root root;
  constexpr int kDescriptors = 16;
  kelv::testing::server_process peer(
      KELV_LOCAL_PEER, {"peer", "serve", "scarce", "0", std::to_string(kDescriptors)});
  ASSERT_EQ(peer.first_line(), "ready");
  const std::string path = root.socket("scarce");
  std::vector<int> clients;
  for (int i = 0; i < 40; ++i) {
    const int fd = raw_connect(path);
    ASSERT_GE(fd, 0);
    clients.push_back(fd);
  }
  // The server has used up its descriptors: the clients still waiting meet its limit.
  ASSERT_TRUE(wait_for([&] { return descriptors_used_up(peer.pid(), kDescriptors); }, 60s));
  for (int fd : clients) ::close(fd);
  const int late = raw_connect(path);
  ASSERT_GE(late, 0);
  EXPECT_TRUE(echoes(late));
  ::close(late);
}

TEST(LocalServerTest, SilentAndStalledPeersLoseTheirPlace) {
  socket_root root;
  const lc::testing::Bytes frame = lc::testing::frame_of({1, 2, 3});
  const struct {
    const char* name;
    std::chrono::milliseconds limit;
    int idle_clients;     // connected first, sending nothing
    bool frame_first;     // the stalling client sends one whole frame before its part
    std::size_t stalled;  // bytes of a frame sent, then silence (0: a whole frame, echoed)
  } cases[] = {
      {"two length bytes on a fresh connection", 300ms, 0, false, 2},
      {"two length bytes after a frame", 300ms, 0, true, 2},
      {"length and part of the payload after a frame", 300ms, 0, true, 5},
      {"64 silent clients, then one that speaks", 60000ms, 64, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = server_config("limits");
    config.frameTimeout = c.limit.count();
    auto server = lc::impl::platform::createServer(std::move(config));
    echoing_list accepted;
    ASSERT_TRUE(server->start(accepted.callback()));
    const std::string path = root.socket("limits");
    std::vector<int> idle;
    for (int i = 0; i < c.idle_clients; ++i) idle.push_back(raw_connect(path));
    ASSERT_TRUE(wait_for([&] { return accepted.size() == static_cast<size_t>(c.idle_clients); }));

    const int fd = raw_connect(path);
    ASSERT_GE(fd, 0);
    if (c.frame_first) {
      EXPECT_TRUE(echoes(fd));
    }
    if (c.stalled == 0) {
      EXPECT_TRUE(echoes(fd));
      // The place came from the oldest silent client.
      EXPECT_TRUE(reads_end_of_file(idle.front()));
    } else {
      ASSERT_EQ(::write(fd, frame.data(), c.stalled), static_cast<ssize_t>(c.stalled));
      EXPECT_TRUE(reads_end_of_file(fd));
      EXPECT_TRUE(wait_for([&] { return accepted.ended == 1; }));
    }
    EXPECT_TRUE(server->stop());
    ::close(fd);
    for (int other : idle) ::close(other);
  }
}

TEST(LocalServerTest, AStalledLargeFrameGivesItsMemoryBack) {
  KELV_REQUIRE(kelv::testing::needs::no_sanitizer());  // a sanitizer's allocator keeps freed memory
  socket_root root;
  auto config = server_config("large");
  config.frameTimeout = 3000;
  auto server = lc::impl::platform::createServer(std::move(config));
  echoing_list accepted;
  ASSERT_TRUE(server->start(accepted.callback()));
  const long before = lc::testing::vm_rss_kib();

  // 200 MiB of a 256 MiB frame, then silence; the client keeps its end open.
  const int fd = raw_connect(root.socket("large"));
  ASSERT_GE(fd, 0);
  const std::uint32_t announced = 256u << 20;
  const lc::testing::Bytes header = {0, 0, 0, std::uint8_t(announced >> 24)};
  ASSERT_EQ(::send(fd, header.data(), header.size(), MSG_NOSIGNAL), 4);
  const std::vector<char> chunk(1 << 20, 'x');
  for (int i = 0; i < 200; ++i) {
    if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) != ssize_t(chunk.size())) break;
  }
  EXPECT_TRUE(wait_for([&] { return accepted.ended == 1; }));
  EXPECT_TRUE(reads_end_of_file(fd));
  // The server still lists nothing and its owner still holds the connection.
  ASSERT_EQ(accepted.size(), 1u);
  EXPECT_TRUE(wait_for([&] { return lc::testing::vm_rss_kib() - before < 32 * 1024; }))
      << lc::testing::vm_rss_kib() - before << " KiB held";
  ::close(fd);
  EXPECT_TRUE(server->stop());
}
