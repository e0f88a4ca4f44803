// The websocket proxy's link over time: message ids of two proxies, held requests across a close
// and failed attempts, and the stop answering what waits for a reply once, in message-id order.

#include <algorithm>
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

TEST_F(WebsocketProxy, HeldRequestsOutliveACloseAndStopAnswersPendingOnceInIdOrder) {
  captured_log log(spdlog::level::debug);
  routing().register_endpoint(harvested({milliseconds(2000), milliseconds(100)}));
  routing().perform_startup();
  ASSERT_TRUE(kelv::testing::wait_for([&] { return received().size() == 1; }));

  const auto queued = [&] {
    return count_containing(log.operator->(), "Queueing up message (proxy not connected yet)");
  };
  const auto sent = std::chrono::steady_clock::now();
  std::vector<std::shared_ptr<router::future_result>> held;
  for (const char* path : {"/u/c", "/u/a", "/u/b"}) {
    held.push_back(router::post_get(path));
    ASSERT_TRUE(kelv::testing::wait_for([&] { return queued() == static_cast<int>(held.size()); }));
  }
  // The peer closes; the client fails on the other ports of the range before it is back.
  touch("close");
  ASSERT_TRUE(kelv::testing::wait_for([&] { return received().size() == 2; }));
  EXPECT_EQ(received()[1], "SUBSCRIBE /u/ev ");
  EXPECT_GE(count_containing(log.operator->(), "on_fail()"), 1);
  EXPECT_FALSE(held.front()->wait_for(milliseconds(0)));
  // Held, they keep their deadlines. (An alarm's run completes those it expired after letting the
  // next alarm in, so requests expired by different runs may complete in either order.)
  for (const auto& answer : held) {
    ASSERT_TRUE(answer->wait_for(milliseconds(10000)));
    EXPECT_EQ(answer->result()->message().result().code(), codes::Result_Code_UNREACHABLE);
    EXPECT_EQ(answer->result()->message().result().what(), "");
  }
  EXPECT_GE(std::chrono::steady_clock::now() - sent, milliseconds(2000));
  auto expired = unreachable_in_order(log.operator->());
  std::sort(expired.begin(), expired.end());
  auto expected = descriptions(held);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(expired, expected);

  touch("hello");
  ASSERT_TRUE(kelv::testing::wait_for(
      [&] { return log->count("info|We are now clear to send messages...\n") == 1; }));
  std::vector<std::shared_ptr<router::future_result>> pending;
  for (std::size_t i = 1; i <= 3; ++i) {
    pending.push_back(router::post_get("/u/c"));
    ASSERT_TRUE(kelv::testing::wait_for([&] { return received().size() == 2 + i; }));
    EXPECT_EQ(received().back(), "GET /u/c " + std::to_string(i));
  }
  const int closes = log->count("info|endpoint_websocket_proxy::on_close()\n");
  routing().perform_shutdown();
  for (const auto& answer : pending) {
    ASSERT_TRUE(answer->wait_for(milliseconds(10000)));
    EXPECT_EQ(answer->result()->message().result().code(), codes::Result_Code_UNREACHABLE);
  }
  // After the held ones, those waiting for a reply, once each and in message-id order.
  const auto completed = unreachable_in_order(log.operator->());
  ASSERT_EQ(completed.size(), held.size() + pending.size());
  EXPECT_EQ(std::vector<std::string>(completed.begin() + held.size(), completed.end()),
            descriptions(pending));
  EXPECT_EQ(count_containing(log.operator->(), "has completed already"), 0);
  EXPECT_GE(log->count("info|endpoint_websocket_proxy::on_close()\n"), closes + 1);
}

}  // namespace
