#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "server/echo_server.h"
#include "support/wait.h"
#include "websocket/websocket_client.h"
#include "websocket_test_support.h"

// websocketpp 0.8.2 changes a connection's state without the lock under which `send` reads it
// (when it fails or closes the connection): a send that races the end of a connection either
// queues its frame before the end or is refused, both of which the client's callers handle.
extern "C" const char* __tsan_default_suppressions() {
  return "race:websocketpp::connection<*>::terminate\n"
         "race:websocketpp::connection<*>::send_close_frame\n";
}

namespace {

using kelv::testing::recorded_client;
using kelv::testing::wait_for;

// Four threads send while the server keeps dropping the connection and the client's on-message
// callback answers pings with sends of its own: nothing may deadlock, and the race detector of
// the thread-sanitizer tree must stay quiet.
TEST(WebsocketConcurrencyTest, SendersRaceReconnectsAndSendsFromTheMessageCallback) {
  kelv::testing::websocket_echo_server server;
  recorded_client client;
  client.on_message_also([&client](const std::string& payload) {
    if (payload.rfind("ping", 0) == 0) client->send("pong" + payload.substr(4));
  });
  client->set_port(server.port());
  client->set_subprotocol("protobuf", kelv::util::websocket_client::opcode::binary);
  client->start();
  ASSERT_TRUE(wait_for([&] { return client.count("open") == 1; }));

  std::atomic<bool> done{false};
  std::atomic<int> sent{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; !done; ++i) {
        sent += client->send("ping " + std::to_string(t) + "/" + std::to_string(i));
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  const auto pongs = [&client] {
    std::size_t count = 0;
    for (const auto& m : client.messages()) count += m.rfind("pong", 0) == 0;
    return count;
  };
  for (std::size_t drop = 0; drop < 5; ++drop) {
    const auto opened = client.count("open");
    ASSERT_TRUE(wait_for([&] { return server.open_connections() == 1; }));
    server.drop_connections();
    ASSERT_TRUE(wait_for([&] { return client.count("open") > opened; }));
    ASSERT_TRUE(wait_for([&] { return client.messages().size() > 10 * (drop + 1); }));
  }
  // The answers from the callback come back as echoes too, on a loaded machine maybe only after
  // the senders' pings of the last round.
  EXPECT_TRUE(wait_for([&] { return pongs() > 0; }));
  done = true;
  for (auto& s : senders) s.join();
  client->stop();
  EXPECT_GT(sent.load(), 0);
}

}  // namespace
