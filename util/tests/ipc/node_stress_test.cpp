// Many senders through a client node and the echoing peer while the node restarts and the peer
// goes away and comes back.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "ipc/client_node.h"
#include "node_fixture.h"
#include "support/server_process.h"

using kelv::ipc::ClientNode;
using kelv::ipc::testing::Bytes;
using kelv::ipc::testing::bytes_of;
using kelv::ipc::testing::peer_config;
using kelv::ipc::testing::socket_root;
using kelv::testing::wait_for;
using namespace std::chrono_literals;

namespace {

// Tracks the connection in use and how often each id opened and closed; sends from inside the
// events as an owner of the node may.
class busy_observer {
 public:
  explicit busy_observer(std::shared_ptr<ClientNode> node) : m_node(std::move(node)) {}

  std::shared_ptr<kelv::ipc::LambdaObserver> observer() {
    return std::make_shared<kelv::ipc::LambdaObserver>(
        [this](std::string_view id) {
          std::lock_guard<std::mutex> lock(m_mutex);
          m_current = id;
          ++m_opened[m_current];
        },
        [this](std::string_view id, const Bytes& data) {
          ++received;
          // Answers each message once; answers themselves are not answered.
          if (data != bytes_of("answer")) m_node->Send(id, bytes_of("answer"));
        },
        [](std::string_view) {},
        [this](std::string_view id) {
          std::lock_guard<std::mutex> lock(m_mutex);
          ++m_closed[std::string(id)];
          if (id == m_current) m_current.clear();
        },
        [this](std::string_view, kelv::ipc::LogLevel, const std::string&) {
          if (m_log_sends.fetch_sub(1) > 0) m_node->Send(current(), bytes_of("from a log line"));
        });
  }

  std::string current() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_current;
  }
  std::map<std::string, int> opened() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_opened;
  }
  std::map<std::string, int> closed() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_closed;
  }

  std::atomic<long> received{0};

 private:
  std::shared_ptr<ClientNode> m_node;
  std::mutex m_mutex;
  std::string m_current;
  std::map<std::string, int> m_opened;
  std::map<std::string, int> m_closed;
  std::atomic<long> m_log_sends{2000};
};

constexpr int kThreads = 8;
constexpr int kMessages = 1000;

// Each thread sends its messages to whatever connection is current; the number that were taken.
long send_from_threads(ClientNode& node, busy_observer& observer) {
  std::atomic<long> taken{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      const Bytes payload(64, std::uint8_t('a' + t));
      for (int i = 0; i < kMessages; ++i) taken += node.Send(observer.current(), payload);
    });
  }
  for (auto& s : senders) s.join();
  return taken;
}

}  // namespace

TEST(IpcClientNodeStressTest, SendersObserversRestartsAndPeerRestartsRace) {
  socket_root root;
  std::optional<kelv::testing::server_process> peer;
  peer.emplace(KELV_IPC_PEER, std::vector<std::string>{"ipc_peer", "stress"});
  ASSERT_EQ(peer->first_line(), "ready");
  auto config = peer_config("stress");
  config.pollingInterval = 5;
  auto node = ClientNode::Create();
  busy_observer observing(node);
  auto observer = observing.observer();
  ASSERT_TRUE(node->AddObserver("busy", observer));

  // Steady traffic: every message and every answer comes back.
  ASSERT_TRUE(node->Start(config));
  ASSERT_TRUE(wait_for([&] { return !observing.current().empty(); }));
  const long taken = send_from_threads(*node, observing);
  EXPECT_EQ(taken, kThreads * kMessages);
  EXPECT_TRUE(wait_for([&] { return observing.received >= 2 * taken; }, 60s)) << observing.received;

  // The same while the node restarts and the peer goes away and comes back.
  std::thread racer([&] {
    for (int round = 0; round < 6; ++round) {
      std::this_thread::sleep_for(2ms);
      if (round % 3 == 1) {
        peer.reset();
        peer.emplace(KELV_IPC_PEER, std::vector<std::string>{"ipc_peer", "stress"});
      }
      node->Stop();
      node->Start(config);
    }
  });
  send_from_threads(*node, observing);
  racer.join();
  EXPECT_FALSE(node->Start(config));
  EXPECT_TRUE(node->Stop());

  const auto opened = observing.opened();
  const auto closed = observing.closed();
  EXPECT_GE(opened.size(), 1u);
  for (const auto& [id, times] : opened) {
    EXPECT_EQ(times, 1) << id;
    EXPECT_EQ(closed.count(id) ? closed.at(id) : 0, 1) << id;
  }
  // Anything else closed is the node's own id, after a failed attempt.
  std::set<std::string> others;
  for (const auto& [id, times] : closed) {
    if (!opened.count(id)) others.insert(id);
  }
  EXPECT_LE(others.size(), 1u);
}
