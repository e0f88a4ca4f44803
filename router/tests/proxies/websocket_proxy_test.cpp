// The websocket proxy against a python websocket peer on the middle port of a three-port range:
// subscriptions, holding until the hello, per-proxy message ids, replies, and the peer closing.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "proxy_fixture.h"
#include "router/send.h"

// The proxy sends under its own lock (proxy lock, then the client's shared lock), while the client
// delivers messages under its shared lock and the proxy then takes its own: the two shared holds
// never wait for each other on the reader-preferring lock, so the reported order is no deadlock.
// The library's own races are those the websocket client's tests suppress.
extern "C" const char* __tsan_default_suppressions() {
  return "deadlock:kelv::util::websocket_client::send\n"
         "race:websocketpp::connection<*>::terminate\n"
         "race:websocketpp::connection<*>::send_close_frame\n";
}

namespace {

using namespace proxy_test;  // NOLINT

TEST_F(WebsocketProxy, HoldsUntilTheHelloCountsFromOneAndFailsPendingOnClose) {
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

  // The peer closes on "/u/b": the request waiting for its reply is answered at once.
  auto dropped = router::post_get("/u/b");
  ASSERT_TRUE(dropped->wait_for(milliseconds(10000)));
  EXPECT_EQ(dropped->result()->message().result().code(), codes::Result_Code_UNREACHABLE);
  EXPECT_EQ(dropped->result()->message().result().what(), "");
  EXPECT_EQ(received()[2], "GET /u/b 2");

  // The client reconnects by itself and subscribes again.
  ASSERT_TRUE(kelv::testing::wait_for([&] { return received().size() == 4; }));
  EXPECT_EQ(received()[3], "SUBSCRIBE /u/ev ");
}

}  // namespace
