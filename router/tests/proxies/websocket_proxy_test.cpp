// The websocket proxy against a python websocket peer on the middle port of a three-port range:
// subscriptions, holding until the hello, a second hello, per-proxy message ids, replies, and the
// peer closing.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "proxy_fixture.h"
#include "router/send.h"

// The proxy sends under its own lock (proxy lock, then the client's shared lock), while the client
// delivers messages under its shared lock and the proxy then takes its own: the two shared holds
// never wait for each other on the reader-preferring lock, so the reported order is no deadlock.
// The library's own races are those the websocket client's tests suppress, and the byte-order
// flag its frame headers set lazily in a function-local static, which two clients (two proxies)
// sending at once both write with the same value.
extern "C" const char* __tsan_default_suppressions() {
  return "deadlock:kelv::util::websocket_client::send\n"
         "race:websocketpp::connection<*>::terminate\n"
         "race:websocketpp::connection<*>::send_close_frame\n"
         "race:websocketpp::lib::net::_htonll\n";
}

namespace {

using namespace proxy_test;  // NOLINT

TEST_F(WebsocketProxy, HoldsUntilTheHelloCountsFromOneAndFailsPendingOnCloseInIdOrder) {
  captured_log log(spdlog::level::debug);
  routing().register_endpoint(harvested({milliseconds(60000), milliseconds(100)}));
  routing().perform_startup();

  ASSERT_TRUE(kelv::testing::wait_for([&] { return received().size() == 1; }));
  EXPECT_EQ(received(), std::vector<std::string>{"SUBSCRIBE /u/ev "});
  auto held = router::post_get("/u/a");
  ASSERT_TRUE(kelv::testing::wait_for([&] {
    return log->text().find("Queueing up message (proxy not connected yet): [") !=
           std::string::npos;
  }));
  touch("hello");
  ASSERT_TRUE(held->wait_for(milliseconds(10000)));
  EXPECT_EQ(held->result()->message().result().what(), "/u/a#1");

  // Requests the peer leaves unanswered, forwarded one at a time; a second hello on the same
  // connection comes after the first of them. Nothing is held then: nothing is sent again, and
  // requests after it go on with the next ids.
  std::vector<std::shared_ptr<router::future_result>> pending;
  const auto forward = [&](const std::string& path, std::size_t lines) {
    pending.push_back(router::post_get(path));
    return kelv::testing::wait_for([&] { return received().size() == lines; });
  };
  ASSERT_TRUE(forward("/u/c", 3));
  touch("rehello");
  ASSERT_TRUE(kelv::testing::wait_for(
      [&] { return log->count("info|We are now clear to send messages...\n") == 2; }));
  auto answered = router::post_get("/u/a");
  ASSERT_TRUE(answered->wait_for(milliseconds(10000)));
  EXPECT_EQ(answered->result()->message().result().what(), "/u/a#3");
  ASSERT_TRUE(forward("/u/c", 5));
  ASSERT_TRUE(forward("/u/c", 6));

  // The peer closes on "/u/b": every request waiting for a reply is answered at once (well within
  // the hold time), in message-id order.
  pending.push_back(router::post_get("/u/b"));
  for (const auto& answer : pending) {
    ASSERT_TRUE(answer->wait_for(milliseconds(10000)));
    EXPECT_EQ(answer->result()->message().result().code(), codes::Result_Code_UNREACHABLE);
    EXPECT_EQ(answer->result()->message().result().what(), "");
  }
  EXPECT_EQ(unreachable_in_order(log.operator->()), descriptions(pending));
  const auto lines = received();
  ASSERT_GE(lines.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.begin() + 7),
            (std::vector<std::string>{"GET /u/a 1", "GET /u/c 2", "GET /u/a 3", "GET /u/c 4",
                                      "GET /u/c 5", "GET /u/b 6"}));

  // The client reconnects by itself and subscribes again.
  ASSERT_TRUE(kelv::testing::wait_for([&] { return received().size() == 8; }));
  EXPECT_EQ(received()[7], "SUBSCRIBE /u/ev ");
}

}  // namespace
