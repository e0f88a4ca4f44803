// The websocket proxy against a python websocket peer on the middle port of a three-port range:
// subscriptions, holding until the hello, per-proxy message ids, replies, and the peer closing.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "../routing/routing_fixture.h"
#include "concurrent/dp_queue.h"
#include "router/endpoint_websocket_proxy.h"
#include "router/send.h"
#include "support/files.h"
#include "support/scratch.h"
#include "support/server_process.h"
#include "support/wait.h"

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

using namespace routing_test;  // NOLINT
using std::chrono::milliseconds;

request::status answer_ok(std::shared_ptr<request> r) { return r->complete_with_success(); }

// GET "/u/a", GET "/u/b" and BROADCAST "/u/ev".
class socket_served : public router::endpoint_base {
 public:
  socket_served() : endpoint_base("served", nullptr) {}
  void on_register() override {
    register_get_handler("/u/a", answer_ok, nullptr);
    register_get_handler("/u/b", answer_ok, nullptr);
    register_broadcast("/u/ev", nullptr);
  }
};

std::vector<std::string> lines_of(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class WebsocketProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    kelv::concurrent::dpInitialize();
    kelv::util::singleton<router::router>::create_singleton("routing");
    router::router::s_instance->set_endpoint_waits(milliseconds(5000), milliseconds(2000));
  }
  void TearDown() override {
    if (router::router::s_instance->get_state() == "active") {
      router::router::s_instance->perform_shutdown();
    }
    router::router::s_instance.reset();
    kelv::concurrent::dpShutdown(false);
  }
};

TEST_F(WebsocketProxy, HoldsUntilTheHelloCountsFromOneAndFailsPendingOnClose) {
  kelv::testing::scratch_dir scratch;
  const std::string folder = scratch.path();
  kelv::testing::server_process peer("/usr/bin/python3", {"python3", KELV_WEBSOCKET_PEER, folder});
  const std::string said = peer.first_line();
  ASSERT_EQ(said.rfind("listening ", 0), 0u) << said;
  const auto port = static_cast<std::uint16_t>(std::stoi(said.substr(10)));

  captured_log log(spdlog::level::debug);
  auto& routing = *router::router::s_instance;
  auto proxy = router::endpoint_websocket_proxy::create(static_cast<std::uint16_t>(port - 1),
                                                        static_cast<std::uint16_t>(port + 1),
                                                        {milliseconds(60000), milliseconds(100)});
  proxy->proxy_endpoint(std::make_unique<socket_served>());
  routing.register_endpoint(std::move(proxy));
  routing.perform_startup();

  const std::string received = folder + "/received";
  ASSERT_TRUE(kelv::testing::wait_for([&] { return lines_of(received).size() == 1; }));
  EXPECT_EQ(lines_of(received), std::vector<std::string>{"SUBSCRIBE /u/ev "});
  auto held = router::post_get("/u/a");
  ASSERT_TRUE(kelv::testing::wait_for([&] {
    return log->text().find("Queueing up message (proxy not connected yet): [") !=
           std::string::npos;
  }));
  kelv::testing::write_file(folder + "/hello", "");
  ASSERT_TRUE(held->wait_for(milliseconds(10000)));
  EXPECT_EQ(held->result()->message().result().what(), "/u/a#1");

  // The peer closes on "/u/b": the request waiting for its reply is answered at once.
  auto dropped = router::post_get("/u/b");
  ASSERT_TRUE(dropped->wait_for(milliseconds(10000)));
  EXPECT_EQ(dropped->result()->message().result().code(), codes::Result_Code_UNREACHABLE);
  EXPECT_EQ(dropped->result()->message().result().what(), "");
  EXPECT_EQ(lines_of(received)[2], "GET /u/b 2");

  // The client reconnects by itself and subscribes again.
  ASSERT_TRUE(kelv::testing::wait_for([&] { return lines_of(received).size() == 4; }));
  EXPECT_EQ(lines_of(received)[3], "SUBSCRIBE /u/ev ");
}

}  // namespace
