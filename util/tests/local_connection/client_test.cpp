/*
 * Runs lc::LocalClient against absent, real and unresponsive servers and checks what its two
 * callbacks, its log and the results of start() and stop() report. Each test first makes a
 * socket_root, which keeps the socket paths under a host root of its own. The callbacks fill a
 * client_events under its mutex while the test polls the counts with wait_for. That object is
 * declared before its client and so outlives it, which is why a test that was handed connections
 * calls forget() before the client is destroyed.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "local_connection/local_client.h"
#include "peers.h"
#include "support/server_process.h"
#include "support/wait.h"
#include "transport_fixture.h"

namespace lc = kelv::local_connection;
using kelv::testing::wait_for;
using lc::testing::client_events;
using lc::testing::recorded_lines;
using lc::testing::recording_sink;
using lc::testing::socket_root;
using namespace std::chrono_literals;

namespace {

// `polling` is in milliseconds, and 0 means a single attempt. AnyPeer replaces the default
// SignedPeer, so the peer's identity plays no part here.
lc::ConnectionConfig config_of(const std::string& name, std::int64_t polling) {
  lc::ConnectionConfig config;
  config.name = name;
  config.pollingInterval = polling;
  config.securityLevel = lc::AnyPeer;
  return config;
}

}  // namespace

TEST(LocalClientTest, NoServerWithoutPollingGivesUpAfterOneAttempt) {
  socket_root root;
  auto log = std::make_shared<recorded_lines>();
  client_events events;
  lc::LocalClient client(config_of("absent", 0));
  client.addLogSink(std::make_unique<recording_sink>(log));
  ASSERT_TRUE(client.start(events.on_connected(), events.on_failure()));
  ASSERT_TRUE(wait_for([&] {
    return log->contains("Error|LocalClientImpl::asyncConnection(): failed to connect. Giving up.");
  }));
  // A second attempt would need time to show, so the pause comes before the whole list is compared
  // with exactly one failure.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(events.failed(), std::vector<lc::ClientConnectionError>{lc::ConnectFailed});
  // Giving up does not count as stopping: the first stop() still succeeds, and only the second
  // finds nothing to stop.
  EXPECT_TRUE(client.stop());
  EXPECT_FALSE(client.stop());
}

TEST(LocalClientTest, PollsUntilAServerAppearsAndConnectsOnce) {
  socket_root root;
  auto log = std::make_shared<recorded_lines>();
  client_events events;
  lc::LocalClient client(config_of("later", 50));
  client.addLogSink(std::make_unique<recording_sink>(log));
  ASSERT_TRUE(client.start(events.on_connected(), events.on_failure()));
  // The second failure proves a retry, since a client without polling reports just one.
  ASSERT_TRUE(wait_for([&] { return events.failed().size() >= 2; }));
  EXPECT_TRUE(log->contains("Info|Client failed to connect: polling again in 50 ms"));

  kelv::testing::server_process peer(KELV_LOCAL_PEER, {"peer", "serve", "later", "0"});
  ASSERT_EQ(peer.first_line(), "ready");
  ASSERT_TRUE(wait_for([&] { return events.connections() == 1; }));
  // The count is taken once connected. The 200 ms that follow span four polling intervals of 50
  // ms, so polling that went on would raise it or add a connection.
  const size_t failures = events.failed().size();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(events.connections(), 1u);
  EXPECT_EQ(events.failed().size(), failures);
  for (auto code : events.failed()) EXPECT_EQ(code, lc::ConnectFailed);

  // The echoing peer answers through the handed connection.
  std::promise<lc::testing::Bytes> echoed;
  auto connection = events.connected.front();
  connection->async_write({1, 2, 3}, [](lc::ErrorCode) {});
  connection->async_read(
      [&](lc::ErrorCode, const lc::testing::Bytes& data) { echoed.set_value(data); });
  auto answer = echoed.get_future();
  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(answer.get(), (lc::testing::Bytes{1, 2, 3}));
  EXPECT_TRUE(client.stop());
  connection.reset();
  // The list in `events` would otherwise keep its reference until after the client is gone.
  events.forget();
}

TEST(LocalClientTest, FullListenerQueueDoesNotHoldStop) {
  socket_root root;
  const std::string path = root.socket("full");
  const int listener = lc::testing::raw_listen(path, 0);
  ASSERT_GE(listener, 0);
  std::vector<int> queued;
  // Nobody accepts on this listener, so nonblocking connects fill its queue until one is refused;
  // 64 is only an upper bound. A blocking connect would now wait without end, and stop() with it.
  for (int i = 0; i < 64; ++i) {
    const int fd = lc::testing::raw_connect(path, true);
    if (fd < 0) break;
    queued.push_back(fd);
  }
  client_events events;
  lc::LocalClient client(config_of("full", 20));
  ASSERT_TRUE(client.start(events.on_connected(), events.on_failure()));
  ASSERT_TRUE(wait_for([&] { return events.failed().size() >= 2; }));
  const auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(client.stop());
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  EXPECT_EQ(events.connections(), 0u);
  for (int fd : queued) ::close(fd);
  ::close(listener);
}

TEST(LocalClientTest, StopEndsWaitingAndClosesTheHandedConnection) {
  socket_root root;
  {
    client_events events;
    // With a minute between attempts, stop() has to interrupt the wait. The interrupted wait is
    // not reported as another failure.
    lc::LocalClient client(config_of("waiting", 60000));
    ASSERT_TRUE(client.start(events.on_connected(), events.on_failure()));
    ASSERT_TRUE(wait_for([&] { return events.failed().size() == 1; }));
    EXPECT_TRUE(client.stop());
    EXPECT_EQ(events.failed().size(), 1u);
    EXPECT_EQ(events.connections(), 0u);
  }
  const int listener = lc::testing::raw_listen(root.socket("handed"), 4);
  ASSERT_GE(listener, 0);
  client_events events;
  lc::LocalClient client(config_of("handed", 0));
  ASSERT_TRUE(client.start(events.on_connected(), events.on_failure()));
  // This blocks until the client connects, so it also orders the test: the client's attempt has
  // reached the listener when it returns.
  const int accepted = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  ASSERT_TRUE(wait_for([&] { return events.connections() == 1; }));
  // `events` still holds a reference to the connection, so the end of file below shows that stop()
  // closes it rather than relying on the last owner to let go.
  EXPECT_TRUE(client.stop());
  EXPECT_TRUE(lc::testing::reads_end_of_file(accepted));
  ::close(accepted);

  // Started again, it connects again.
  ASSERT_TRUE(client.start(events.on_connected(), events.on_failure()));
  const int again = ::accept(listener, nullptr, nullptr);
  EXPECT_GE(again, 0);
  // The total is 2 because the closed first connection is still in the list.
  EXPECT_TRUE(wait_for([&] { return events.connections() == 2; }));
  EXPECT_TRUE(client.stop());
  events.forget();
  ::close(again);
  ::close(listener);
}

TEST(LocalClientTest, RefusesMisuseAndNamesOutsideTheSocketFolder) {
  socket_root root;
  client_events events;
  {
    lc::LocalClient client(config_of("misuse", 0));
    EXPECT_FALSE(client.stop());
    EXPECT_FALSE(client.start(nullptr, events.on_failure()));
    // The refused start(nullptr, ...) must leave the client unstarted, so there is again nothing
    // to stop.
    EXPECT_FALSE(client.stop());
    ASSERT_TRUE(client.start(events.on_connected(), events.on_failure()));
    EXPECT_FALSE(client.start(events.on_connected(), events.on_failure()));
    EXPECT_TRUE(client.stop());
  }
  // A socket that a name with "/" would reach stays out of reach.
  const int outside = lc::testing::raw_listen(root.socket("") + "../a", 4);
  ASSERT_GE(outside, 0);
  // The explicit length 3 keeps the zero byte, which would otherwise end the name at "x". 120
  // characters do not fit into a Unix socket address.
  for (const std::string& name :
       {std::string("../a"), std::string("a/b"), std::string("x\0y", 3), std::string(120, 'n')}) {
    client_events bad;
    lc::LocalClient client(config_of(name, 0));
    // A bad name does not make start() fail; it arrives through the failure callback like any
    // failed attempt.
    ASSERT_TRUE(client.start(bad.on_connected(), bad.on_failure()));
    ASSERT_TRUE(wait_for([&] { return bad.failed().size() == 1; })) << name;
    EXPECT_EQ(bad.failed().front(), lc::ConnectFailed) << name;
    EXPECT_EQ(bad.connections(), 0u);
    client.stop();
  }
  ::close(outside);
}
