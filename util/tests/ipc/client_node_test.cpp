// A client node against the echoing peer program in a second process.

#include "ipc/client_node.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <regex>
#include <thread>

#include "node_fixture.h"
#include "support/files.h"
#include "support/server_process.h"
#include "support/wait.h"

using kelv::ipc::ClientNode;
using kelv::ipc::testing::bytes_of;
using kelv::ipc::testing::event_record;
using kelv::ipc::testing::gate;
using kelv::ipc::testing::peer_config;
using kelv::ipc::testing::socket_root;
using kelv::testing::wait_for;
using namespace std::chrono_literals;

namespace {

const std::regex kUuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

// A started node observed by `record`, connected to a peer that records the frames it receives.
class IpcClientNodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    peer.emplace(KELV_IPC_PEER, std::vector<std::string>{"ipc_peer", "node", frames_file()});
    ASSERT_EQ(peer->first_line(), "ready");
    ASSERT_TRUE(node->AddObserver("test", observer));
  }
  void TearDown() override {
    if (node) node->Stop();
  }

  // Starts the node and waits for its connection; its id, or "".
  std::string connect(kelv::local_connection::ConnectionConfig config = peer_config("node")) {
    const std::size_t opened = opens();
    if (!node->Start(config)) return "";
    if (!wait_for([&] { return opens() > opened; })) return "";
    return last_open();
  }
  std::size_t opens() {
    std::size_t n = 0;
    for (const auto& e : record.actions()) n += e.rfind("open ", 0) == 0;
    return n;
  }
  std::string last_open() {
    std::string id;
    for (const auto& e : record.actions()) {
      if (e.rfind("open ", 0) == 0) id = e.substr(5);
    }
    return id;
  }
  std::string frames_file() const { return root.root / "frames"; }
  std::string frames() const { return kelv::testing::read_file(frames_file()); }

  socket_root root;
  std::optional<kelv::testing::server_process> peer;
  event_record record;
  std::shared_ptr<kelv::ipc::LambdaObserver> observer = record.observer();
  std::shared_ptr<ClientNode> node = ClientNode::Create();
};

}  // namespace

TEST_F(IpcClientNodeTest, ConnectsWithFreshIdsAndSendsInOrderOneWriteAtATime) {
  gate first_sent;
  std::atomic<int> sent{0};
  record.on_sent = [&](std::string_view) {
    if (++sent == 1) first_sent.wait();
  };
  const std::string id = connect();
  ASSERT_FALSE(id.empty());
  EXPECT_TRUE(std::regex_match(id, kUuid)) << id;

  // The node's own id tags its log lines; the open follows the line announcing it.
  const std::string announced = "The new connection has been established with ID " + id;
  std::string node_id;
  for (const auto& e : record.events()) {
    if (e.size() > 41 && e.substr(41) == "Info " + announced) node_id = e.substr(4, 36);
  }
  EXPECT_TRUE(std::regex_match(node_id, kUuid)) << node_id;
  EXPECT_NE(node_id, id);
  EXPECT_LT(record.index_of("log " + node_id + " Info " + announced),
            record.index_of("open " + id));

  for (const char* text : {"one", "two", "three"}) EXPECT_TRUE(node->Send(id, bytes_of(text)));
  // While an observer holds the first write's event, the second is not written.
  ASSERT_TRUE(wait_for([&] { return first_sent.reached(); }));
  ASSERT_TRUE(wait_for([&] { return frames() == "one\n"; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(frames(), "one\n");
  first_sent.open();
  EXPECT_TRUE(wait_for([&] { return frames() == "one\ntwo\nthree\n"; })) << frames();
  ASSERT_TRUE(record.wait_for("received " + id + " three"));
  std::vector<std::string> received;
  for (const auto& e : record.actions()) {
    if (e.rfind("received ", 0) == 0) received.push_back(e.substr(46));
  }
  EXPECT_EQ(received, (std::vector<std::string>{"one", "two", "three"}));

  EXPECT_FALSE(node->Send(id, {}));
  EXPECT_FALSE(node->Send("00000000-0000-4000-8000-000000000000", bytes_of("x")));
  EXPECT_FALSE(node->Send(node_id, bytes_of("x")));

  // A second connection after a restart has an id of its own; the node keeps its id.
  ASSERT_TRUE(node->Stop());
  const std::string again = connect();
  EXPECT_TRUE(std::regex_match(again, kUuid)) << again;
  EXPECT_NE(again, id);
  EXPECT_GE(record.count("log " + node_id +
                         " Info The new connection has been established with ID " + again),
            1u);
}

TEST_F(IpcClientNodeTest, RefusesMessagesAboveTheMaximumAndStaysUp) {
  auto config = peer_config("node");
  config.maximumBufferSize = 4096;
  const std::string id = connect(config);
  ASSERT_FALSE(id.empty());
  EXPECT_FALSE(node->Send(id, std::vector<std::uint8_t>(4097, 'x')));
  EXPECT_TRUE(node->Send(id, std::vector<std::uint8_t>(4096, 'y')));
  EXPECT_TRUE(record.wait_for("received " + id + " " + std::string(4096, 'y')));
  EXPECT_EQ(record.count("close " + id), 0u);
}

TEST_F(IpcClientNodeTest, StartsNoReadWhileAnObserverHoldsAMessage) {
  gate first_received;
  std::atomic<int> received{0};
  record.on_received = [&](std::string_view, const kelv::ipc::testing::Bytes&) {
    if (++received == 1) first_received.wait();
  };
  const std::string id = connect();
  ASSERT_FALSE(id.empty());
  const std::string read_started = "log " + id + " Info AsyncRead start...";
  ASSERT_TRUE(node->Send(id, bytes_of("one")));
  ASSERT_TRUE(wait_for([&] { return first_received.reached(); }));
  // Sending meanwhile queues writes but must not start a second read.
  EXPECT_TRUE(node->Send(id, bytes_of("two")));
  EXPECT_TRUE(node->Send(id, bytes_of("three")));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(record.count(read_started), 1u);
  first_received.open();
  ASSERT_TRUE(record.wait_for("received " + id + " three"));
  // One read per message, and the one waiting now.
  EXPECT_TRUE(wait_for([&] { return record.count(read_started) == 4; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(record.count(read_started), 4u);
}

TEST_F(IpcClientNodeTest, PeerClosingClosesTheConnectionOnce) {
  const std::string id = connect();
  ASSERT_FALSE(id.empty());
  peer.reset();
  ASSERT_TRUE(record.wait_for("close " + id));
  std::string node_id;
  for (const auto& e : record.events()) {
    if (e.find(" Info The connection " + id + " has been closed") == 40) node_id = e.substr(4, 36);
  }
  ASSERT_FALSE(node_id.empty());
  EXPECT_LT(record.index_of("log " + node_id + " Info The connection " + id + " has been closed"),
            record.index_of("close " + id));
  EXPECT_FALSE(node->Send(id, bytes_of("late")));
  EXPECT_TRUE(node->Stop());
  EXPECT_EQ(record.count("close " + id), 1u);
}

TEST_F(IpcClientNodeTest, StopClosesEachConnectionOnceAndRefusesMisuse) {
  const std::string id = connect();
  ASSERT_FALSE(id.empty());
  EXPECT_FALSE(node->Start(peer_config("node")));
  ASSERT_TRUE(node->Stop());
  // The read in flight ends inside Stop: its closure is told before Stop returns.
  EXPECT_EQ(record.count("close " + id), 1u);
  EXPECT_FALSE(node->Stop());
  EXPECT_FALSE(node->Send(id, bytes_of("late")));
  EXPECT_EQ(record.count("close " + id), 1u);
}

TEST_F(IpcClientNodeTest, FailedConnectClosesTheNodeId) {
  peer.reset();
  ASSERT_TRUE(node->Start(peer_config("node")));
  ASSERT_TRUE(wait_for([&] { return !record.first_id("close ").empty(); }));
  const std::string closed = record.first_id("close ");
  EXPECT_TRUE(std::regex_match(closed, kUuid)) << closed;
  const long failed =
      record.index_of("log " + closed + " Error Failed to establish the connection");
  EXPECT_GE(failed, 0);
  EXPECT_LT(failed, record.index_of("close " + closed));
  EXPECT_EQ(opens(), 0u);
}

TEST_F(IpcClientNodeTest, DroppingAStartedNodeStopsItQuietly) {
  // The connection must go before the local client's loop does (the address sanitizer tree sees
  // it otherwise); the node's observers hear of no closure from a node that is going.
  const std::string id = connect();
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(node->Send(id, bytes_of("in flight")));
  // A completion may hold the node a moment longer (and then be the one that ends it); the record
  // must outlive it.
  const std::weak_ptr<ClientNode> gone = node;
  node.reset();
  EXPECT_TRUE(kelv::testing::wait_for([&] { return gone.expired(); }, std::chrono::seconds(10)));
  EXPECT_EQ(record.count("close " + id), 0u);
}
