/*
 * Floods one client connection with frames from several threads while a peer process sends them
 * back, once letting the traffic finish and once stopping the client in the middle of it. The main
 * thread receives the connection through a promise, starts a chain of reads, and joins the writers
 * before it judges the counters. Both passes end by waiting for the reads to fail, because the
 * read callbacks refer to counters that live in the loop body.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "local_connection/local_client.h"
#include "peers.h"
#include "support/server_process.h"
#include "support/wait.h"

namespace lc = kelv::local_connection;
using kelv::testing::wait_for;
using namespace std::chrono_literals;

namespace {

// Reads frames until the connection fails, counting them.
void drain(const std::shared_ptr<lc::Connection>& connection, std::atomic<int>& frames,
           std::atomic<bool>& ended) {
  // A successful callback starts the next read, so the chain has one read outstanding at a time.
  // The captured pointer keeps the connection alive until an error ends the chain.
  connection->async_read(
      [connection, &frames, &ended](lc::ErrorCode code, const std::vector<std::uint8_t>&) {
        if (code != lc::Success) {
          ended = true;
          return;
        }
        ++frames;
        drain(connection, frames, ended);
      });
}

}  // namespace

TEST(TransportStressTest, ManyWritersThroughAnEchoingPeerWhileStopping) {
  lc::testing::socket_root root;
  kelv::testing::server_process peer(KELV_LOCAL_PEER, {"peer", "serve", "stress", "0"});
  ASSERT_EQ(peer.first_line(), "ready");
  for (const bool stop_early : {false, true}) {
    lc::ConnectionConfig config;
    config.name = "stress";
    config.securityLevel = lc::AnyPeer;
    lc::LocalClient client(config);
    std::promise<std::shared_ptr<lc::Connection>> handed;
    ASSERT_TRUE(client.start([&](std::shared_ptr<lc::Connection> c) { handed.set_value(c); }));
    auto future = handed.get_future();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    auto connection = future.get();
    std::atomic<int> echoed{0};
    std::atomic<int> written{0};
    std::atomic<bool> ended{false};
    drain(connection, echoed, ended);

    constexpr int kThreads = 8;
    constexpr int kFrames = 1000;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        const std::vector<std::uint8_t> payload(64, std::uint8_t(t));
        for (int i = 0; i < kFrames; ++i) {
          connection->async_write(payload, [&](lc::ErrorCode) { ++written; });
        }
      });
    }
    if (stop_early) {
      // The short pause lets writers get under way, so that the stop can meet writes in progress.
      std::this_thread::sleep_for(5ms);
      EXPECT_TRUE(client.stop());
    }
    for (auto& w : writers) w.join();
    // A full pass must bring back 8 * 1000 = 8000 frames. After an early stop the number depends
    // on timing, so no count is checked.
    if (!stop_early) {
      EXPECT_TRUE(wait_for([&] { return echoed == kThreads * kFrames; }, 60s)) << echoed;
      EXPECT_EQ(written, kThreads * kFrames);
      EXPECT_TRUE(client.stop());
    }
    EXPECT_TRUE(wait_for([&] { return ended.load(); }));
  }
}
