// The websocket proxy's link over time: message ids of two proxies, held requests across a close
// and failed attempts, and the stop answering what waits for a reply once.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "proxy_fixture.h"
#include "router/send.h"

namespace {

using namespace proxy_test;  // NOLINT

TEST_F(WebsocketProxy, TwoProxiesEachCountFromOne) {
  captured_log log(spdlog::level::info);
  touch("hello");
  routing().register_endpoint(harvested({milliseconds(60000), milliseconds(100)}));
  routing().register_endpoint(harvested({milliseconds(60000), milliseconds(100)}, true));
  routing().perform_startup();

  auto first = router::post_get("/u/a");
  auto other = router::post_get("/w/a");
  ASSERT_TRUE(first->wait_for(milliseconds(10000)));
  ASSERT_TRUE(other->wait_for(milliseconds(10000)));
  EXPECT_EQ(first->result()->message().result().what(), "/u/a#1");
  EXPECT_EQ(other->result()->message().result().what(), "/w/a#1");
  auto second = router::post_get("/u/a");
  ASSERT_TRUE(second->wait_for(milliseconds(10000)));
  EXPECT_EQ(second->result()->message().result().what(), "/u/a#2");
}

TEST_F(WebsocketProxy, HeldRequestsOutliveACloseAndStopAnswersPendingOnce) {
  captured_log log(spdlog::level::debug);
  routing().register_endpoint(harvested({milliseconds(2000), milliseconds(100)}));
  routing().perform_startup();
  ASSERT_TRUE(kelv::testing::wait_for([&] { return received().size() == 1; }));

  const auto sent = std::chrono::steady_clock::now();
  auto held = router::post_get("/u/a");
  ASSERT_TRUE(kelv::testing::wait_for([&] {
    return count_containing(log.operator->(), "Queueing up message (proxy not connected yet)") == 1;
  }));
  // The peer closes; the client fails on the other ports of the range before it is back.
  touch("close");
  ASSERT_TRUE(kelv::testing::wait_for([&] { return received().size() == 2; }));
  EXPECT_EQ(received()[1], "SUBSCRIBE /u/ev ");
  EXPECT_GE(count_containing(log.operator->(), "on_fail()"), 1);
  EXPECT_FALSE(held->wait_for(milliseconds(0)));
  // Held, it keeps its deadline.
  ASSERT_TRUE(held->wait_for(milliseconds(10000)));
  EXPECT_GE(std::chrono::steady_clock::now() - sent, milliseconds(2000));
  EXPECT_EQ(held->result()->message().result().code(), codes::Result_Code_UNREACHABLE);

  touch("hello");
  ASSERT_TRUE(kelv::testing::wait_for(
      [&] { return log->count("info|We are now clear to send messages...\n") == 1; }));
  auto pending = router::post_get("/u/c");
  ASSERT_TRUE(kelv::testing::wait_for([&] { return received().size() == 3; }));
  EXPECT_EQ(received()[2], "GET /u/c 1");
  const int closes = log->count("info|endpoint_websocket_proxy::on_close()\n");
  routing().perform_shutdown();
  ASSERT_TRUE(pending->wait_for(milliseconds(10000)));
  EXPECT_EQ(pending->result()->message().result().code(), codes::Result_Code_UNREACHABLE);
  EXPECT_EQ(count_containing(log.operator->(), "UNREACHABLE: ["), 2);
  EXPECT_EQ(count_containing(log.operator->(), "has completed already"), 0);
  EXPECT_GE(log->count("info|endpoint_websocket_proxy::on_close()\n"), closes + 1);
}

}  // namespace
