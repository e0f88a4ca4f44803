// The updater proxy: harvesting and registering routes, and the link to a fake updater (a signed
// copy of python3 running fake_updater.py): subscriptions, holding until the hello, replies
// matched by message id, broadcasts from the remote, link loss and the hold deadline.

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ipc/message.h"
#include "proxy_fixture.h"
#include "router/router_endpoint.h"
#include "router/send.h"

namespace {

using namespace proxy_test;  // NOLINT

TEST_F(UpdaterProxy, RegistersTheHarvestedRoutesUnderItsOwnName) {
  captured_log log(spdlog::level::warn);
  routing().register_endpoint(harvested("unreached"));
  routing().perform_startup();

  auto answer = router::post_get(router::k_routes_path)->result();
  codes::Routes listed;
  ASSERT_TRUE(answer->unpack_payload(&listed));
  std::vector<std::string> proxied;
  for (const auto& route : listed.route()) {
    if (route.path().rfind("/u/", 0) != 0) continue;
    proxied.push_back(codes::Message_Verb_Name(route.verb()) + " " + route.path() + " " +
                      route.endpoint() + " " + route.payload());
  }
  std::sort(proxied.begin(), proxied.end());
  // The broadcast declares only a path without a template or handler: nothing to list.
  EXPECT_EQ(proxied,
            (std::vector<std::string>{"GET /u/a endpoint_proxy kelv.protocol.RegistrationTokens",
                                      "GET /u/b endpoint_proxy ", "SET /u/a endpoint_proxy "}));
  // Only the transport's own lines about the missing updater.
  for (const auto& record : log->records()) {
    if (record.rfind("error|", 0) == 0) {
      EXPECT_EQ(record.rfind("error|IPC connection ", 0), 0u) << record;
    }
  }
}

TEST_F(UpdaterProxy, RejectsBadRepliesWithTheirErrorLines) {
  auto proxy = harvested("unreached");
  codes::Message no_id = message(codes::Message_Verb_GET, "/u/a");
  codes::Message unknown = no_id;
  unknown.set_msg_id("999");
  codes::Message letters = no_id;
  letters.set_msg_id("abc");
  codes::Message too_big = no_id;
  too_big.set_msg_id("18446744073709551616");
  // Not the hello: matched as a reply by its msg_id.
  codes::Message options = message(codes::Message_Verb_OPTIONS, "/x");
  options.set_msg_id(" +7tail");
  const struct {
    std::string payload;
    std::string line;
  } cases[] = {
      {"", "error|The response is empty!\n"},
      {std::string("\x0a\xff\x01"
                   "bad",
                   6),
       "error|Failed to deserialize '\\x0A\\xFF\\x01bad'!\n"},
      {no_id.SerializeAsString(), "error|The message has no msg_id field!\n"},
      {unknown.SerializeAsString(),
       "error|Received message with id 999, but there's no request pending for it!\n"},
      {letters.SerializeAsString(),
       "error|Reply with msg_id 'abc' is not a 64-bit decimal number; dropped\n"},
      {too_big.SerializeAsString(),
       "error|Reply with msg_id '18446744073709551616' is not a 64-bit decimal number; dropped\n"},
      {options.SerializeAsString(),
       "error|Received message with id 7, but there's no request pending for it!\n"},
  };
  for (const auto& c : cases) {
    captured_log log(spdlog::level::warn);
    proxy->HandleResponse(kelv::ipc::Message("protobuf", c.payload));
    EXPECT_EQ(log->records(), std::vector<std::string>{c.line}) << c.line;
  }
}

TEST_F(UpdaterLink, HoldsUntilTheHelloThenMatchesRepliesById) {
  captured_log log(spdlog::level::debug);
  fake_updater fake(f, f.dir + "/fake");
  fake.start(socket("updater-a"));
  routing().register_endpoint(harvested("updater-a", {milliseconds(60000), milliseconds(100)}));
  routing().perform_startup();
  ASSERT_TRUE(kelv::testing::wait_for([&] { return fake.received().size() == 1; }));
  EXPECT_EQ(fake.received(), std::vector<std::string>{"SUBSCRIBE /u/ev "});

  auto first = router::post_get("/u/a");
  auto second = router::post_get("/u/b");
  ASSERT_TRUE(kelv::testing::wait_for([&] {
    return log->text().find("Queueing up message (proxy not connected yet): [") !=
               std::string::npos &&
           log->text().find("GET /u/b]") != std::string::npos;
  }));
  EXPECT_FALSE(first->wait_for(milliseconds(100)));

  fake.say_hello();
  ASSERT_TRUE(first->wait_for(milliseconds(10000)));
  ASSERT_TRUE(second->wait_for(milliseconds(10000)));
  const auto lines = fake.received();
  ASSERT_EQ(lines.size(), 3u);
  // Ids are process-wide and grow by one per forwarded request.
  const auto id_of = [](const std::string& line) { return line.substr(line.rfind(' ') + 1); };
  EXPECT_EQ(lines[1].rfind("GET /u/a ", 0), 0u);
  EXPECT_EQ(lines[2].rfind("GET /u/b ", 0), 0u);
  EXPECT_EQ(std::stoull(id_of(lines[2])), std::stoull(id_of(lines[1])) + 1);
  // The fake answered the later one first; each sender gets its own reply.
  EXPECT_EQ(first->result()->message().result().code(), codes::Result_Code_SUCCESS);
  EXPECT_EQ(first->result()->message().result().what(), "/u/a#" + id_of(lines[1]));
  EXPECT_EQ(second->result()->message().result().what(), "/u/b#" + id_of(lines[2]));

  // Broadcasts of the remote: the subscribed path goes on into the router, another is dropped.
  ASSERT_TRUE(kelv::testing::wait_for(
      [&] { return log->count("debug|Broadcast for /other not subscribed to; dropped\n") == 1; }));
  EXPECT_EQ(log->count("info|proxy received BROADCAST /u/ev\n"), 1);

  // A second hello on the same connection finds nothing held: the request waiting for its reply
  // is not sent again, and the next one completes the pair the fake answers.
  auto across = router::post_get("/u/a");
  ASSERT_TRUE(kelv::testing::wait_for([&] { return fake.received().size() == 4; }));
  fake.touch("rehello");
  ASSERT_TRUE(kelv::testing::wait_for(
      [&] { return log->count("info|We are now clear to send messages...\n") == 2; }));
  auto after = router::post_get("/u/b");
  ASSERT_TRUE(across->wait_for(milliseconds(10000)));
  ASSERT_TRUE(after->wait_for(milliseconds(10000)));
  const auto later = fake.received();
  ASSERT_EQ(later.size(), 5u);
  EXPECT_EQ(later[3].rfind("GET /u/a ", 0), 0u);
  EXPECT_EQ(later[4].rfind("GET /u/b ", 0), 0u);
  EXPECT_EQ(across->result()->message().result().what(), "/u/a#" + id_of(later[3]));
  EXPECT_EQ(after->result()->message().result().what(), "/u/b#" + id_of(later[4]));
}

TEST_F(UpdaterLink, LosingTheLinkAnswersPendingRequestsInIdOrderAndReconnects) {
  captured_log log(spdlog::level::debug);
  fake_updater fake(f, f.dir + "/fake");
  ASSERT_TRUE(link_up(fake, "updater-b", log.operator->(), "silent"));

  // Forwarded one at a time, so that their ids grow in this order; the fake answers none.
  std::vector<std::shared_ptr<router::future_result>> pending;
  for (const auto& post :
       {+[] { return router::post_get("/u/b"); }, +[] { return router::post_set("/u/a"); },
        +[] { return router::post_get("/u/a"); }}) {
    pending.push_back(post());
    ASSERT_TRUE(
        kelv::testing::wait_for([&] { return fake.received().size() == 1 + pending.size(); }));
  }
  const auto lines = fake.received();
  const auto id_of = [](const std::string& line) {
    return std::stoull(line.substr(line.rfind(' ') + 1));
  };
  ASSERT_LT(id_of(lines[1]), id_of(lines[2]));
  ASSERT_LT(id_of(lines[2]), id_of(lines[3]));

  // Well within the hold time: they are answered as the link goes, not held.
  fake.kill();
  for (const auto& answer : pending) {
    ASSERT_TRUE(answer->wait_for(milliseconds(10000)));
    EXPECT_EQ(answer->result()->message().result().code(), codes::Result_Code_UNREACHABLE);
    EXPECT_EQ(answer->result()->message().result().what(), "");
  }
  EXPECT_EQ(unreachable_in_order(log.operator->()), descriptions(pending));

  // Attempts go on while nobody listens; a restarted fake gets the subscription again.
  const auto before = fake.received().size();
  fake.start(socket("updater-b"));
  ASSERT_TRUE(kelv::testing::wait_for([&] { return fake.received().size() == before + 1; }));
  EXPECT_EQ(fake.received().back(), "SUBSCRIBE /u/ev ");
}

TEST_F(UpdaterLink, UnsignedPeerGetsNothingAndHeldRequestsExpire) {
  captured_log log(spdlog::level::debug);
  fake_updater fake(f, f.dir + "/fake", false);
  fake.start(socket("updater-c"));
  fake.say_hello();
  routing().register_endpoint(harvested("updater-c", {milliseconds(600), milliseconds(100)}));
  routing().perform_startup();

  const auto sent = std::chrono::steady_clock::now();
  auto held = router::post_get("/u/a");
  ASSERT_TRUE(held->wait_for(milliseconds(10000)));
  EXPECT_GE(std::chrono::steady_clock::now() - sent, milliseconds(600));
  EXPECT_EQ(held->result()->message().result().code(), codes::Result_Code_UNREACHABLE);
  EXPECT_EQ(held->result()->message().result().what(), "");
  EXPECT_NE(log->text().find("UNREACHABLE: ["), std::string::npos);
  EXPECT_TRUE(fake.received().empty());
}

}  // namespace

namespace {

TEST_F(UpdaterProxy, HeldRequestsExpireEachAtItsOwnDeadline) {
  captured_log log(spdlog::level::info);
  routing().register_endpoint(harvested("nobody-listens", {milliseconds(600), milliseconds(100)}));
  routing().perform_startup();

  const auto start = std::chrono::steady_clock::now();
  auto first = router::post_get("/u/a");
  std::this_thread::sleep_for(milliseconds(200));
  auto second = router::post_get("/u/b");
  ASSERT_TRUE(first->wait_for(milliseconds(10000)));
  const auto first_done = std::chrono::steady_clock::now();
  EXPECT_GE(first_done - start, milliseconds(600));
  ASSERT_TRUE(second->wait_for(milliseconds(10000)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(800));
  EXPECT_EQ(second->result()->message().result().code(), codes::Result_Code_UNREACHABLE);
  EXPECT_GE(log->count("info|ProxyTimer: returning unsent messages as UNREACHABLE...\n"), 2);
}

}  // namespace

namespace {

TEST_F(UpdaterProxy, RetriesWhileNobodyListensAndStopsRetryingAtStop) {
  captured_log log(spdlog::level::debug);
  routing().register_endpoint(harvested("nobody-here", {milliseconds(60000), milliseconds(50)}));
  routing().perform_startup();
  const auto attempts = [&] {
    int failed = 0;
    for (const auto& record : log->records()) {
      failed += record.find("Failed to establish the connection") != std::string::npos;
    }
    return failed;
  };
  ASSERT_TRUE(kelv::testing::wait_for([&] { return attempts() >= 3; }));
  routing().perform_shutdown();
  const int at_stop = attempts();
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(attempts(), at_stop);
}

}  // namespace
