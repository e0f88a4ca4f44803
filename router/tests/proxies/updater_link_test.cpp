// The updater proxy's link over time: the reconnect rate, a restarted updater's hello, message ids
// shared by two proxies, local broadcasts sent on or stopped, a hello that beats the alarm, replies
// cut across frames, an oversized frame, a record of length 0, and a stop that comes while the
// proxy subscribes.

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "proxy_fixture.h"
#include "router/send.h"

namespace {

using namespace proxy_test;  // NOLINT

// Runs against a name nobody listens on, with the default timings of harvested(), so the count of
// failure lines gives the retry rate.
TEST_F(UpdaterProxy, ReconnectsAboutEveryHalfSecond) {
  captured_log log(spdlog::level::debug);
  routing().register_endpoint(harvested("nobody-at-all"));
  routing().perform_startup();
  const auto attempts = [&] { return count_containing(log.operator->(), "Failed to establish"); };
  ASSERT_TRUE(kelv::testing::wait_for([&] { return attempts() >= 1; }));
  // Counting starts at a failure already seen, which keeps startup time out of the window. Three
  // seconds at one attempt per half second give about 6 lines, and 4 to 8 leaves room for a slow
  // machine.
  const int first = attempts();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const int in_three_seconds = attempts() - first;
  EXPECT_GE(in_three_seconds, 4);
  EXPECT_LE(in_three_seconds, 8);
}

TEST_F(UpdaterLink, RestartedUpdaterGetsTheSubscriptionAndAfterItsHelloTheHeldRequests) {
  captured_log log(spdlog::level::debug);
  fake_updater fake(f, f.dir + "/fake");
  ASSERT_TRUE(link_up(fake, "updater-r", log.operator->()));

  fake.kill();
  // Without this the restarted fake could greet on its own, and the check that nothing goes out
  // before the hello would have no quiet period to look at.
  fake.keep_quiet();
  // The link is down once an attempt to reopen it failed.
  ASSERT_TRUE(kelv::testing::wait_for(
      [&] { return count_containing(log.operator->(), "Failed to establish") >= 1; }));
  // Posted only after a failed attempt, so the proxy already knows the link is gone and holds
  // them. A request forwarded before the loss would be answered UNREACHABLE instead.
  auto first = router::post_get("/u/a");
  auto second = router::post_get("/u/b");
  ASSERT_TRUE(kelv::testing::wait_for([&] {
    return count_containing(log.operator->(), "Queueing up message (proxy not connected yet)") == 2;
  }));

  // The fake's record of received lines outlives its restart, so later checks count from here:
  // index before is the new SUBSCRIBE, before + 1 and before + 2 are the two held requests.
  const auto before = fake.received().size();
  fake.start(socket("updater-r"));
  ASSERT_TRUE(kelv::testing::wait_for([&] { return fake.received().size() == before + 1; }));
  EXPECT_EQ(fake.received().back(), "SUBSCRIBE /u/ev ");
  // Nothing held goes before the hello.
  EXPECT_FALSE(first->wait_for(milliseconds(200)));
  // Checked after the 200 ms wait above, so a request sent too early would have had time to show
  // up as an extra line.
  EXPECT_EQ(fake.received().size(), before + 1);

  fake.say_hello();
  ASSERT_TRUE(first->wait_for(milliseconds(10000)));
  ASSERT_TRUE(second->wait_for(milliseconds(10000)));
  const auto lines = fake.received();
  ASSERT_EQ(lines.size(), before + 3);
  // The id is the text after the last space: "GET /u/a 12" gives "12".
  const auto id_of = [](const std::string& line) { return line.substr(line.rfind(' ') + 1); };
  EXPECT_EQ(lines[before + 1].rfind("GET /u/a ", 0), 0u);
  // The fake answers with the path, "#" and the id it was sent, so equality shows that this sender
  // got the reply to its own request and not the other one's.
  EXPECT_EQ(first->result()->message().result().what(), "/u/a#" + id_of(lines[before + 1]));
  EXPECT_EQ(second->result()->message().result().what(), "/u/b#" + id_of(lines[before + 2]));
  // One line from link_up and one from the restarted fake's hello.
  EXPECT_EQ(log->count("info|We are now clear to send messages...\n"), 2);
}

// GET "/v/a" and "/v/b".
class other_served : public router::endpoint_base {
 public:
  other_served() : endpoint_base("other_served", nullptr) {}
  void on_register() override {
    register_get_handler("/v/a", succeed, nullptr);
    register_get_handler("/v/b", succeed, nullptr);
  }
};

// The ids come from one counter for the whole process, so requests through two proxies to two
// fakes must still be numbered without a gap or a repeat.
TEST_F(UpdaterLink, TwoUpdaterProxiesShareOneRunOfMessageIds) {
  captured_log log(spdlog::level::info);
  fake_updater first_fake(f, f.dir + "/first");
  fake_updater second_fake(f, f.dir + "/second");
  first_fake.start(socket("updater-p1"));
  second_fake.start(socket("updater-p2"));
  // Both hellos are arranged before startup, so each proxy is cleared to send as soon as it
  // connects.
  first_fake.say_hello();
  second_fake.say_hello();
  routing().register_endpoint(harvested("updater-p1"));
  auto second = router::endpoint_updater_proxy::create("updater-p2");
  second->proxy_endpoint(std::make_unique<other_served>());
  routing().register_endpoint(std::move(second));
  routing().perform_startup();
  ASSERT_TRUE(kelv::testing::wait_for(
      [&] { return log->count("info|We are now clear to send messages...\n") == 2; }));

  std::vector<std::shared_ptr<router::future_result>> answers;
  for (const char* path : {"/u/a", "/u/b", "/v/a", "/v/b"}) {
    answers.push_back(router::post_get(path));
    // One at a time, so that the ids follow the order of the paths.
    if (answers.size() % 2 == 0) {
      ASSERT_TRUE(answers.back()->wait_for(milliseconds(10000)));
    } else {
      ASSERT_TRUE(kelv::testing::wait_for([&] {
        return count_containing(log.operator->(), "Forwarded via proxy") ==
               static_cast<int>(answers.size());
      }));
    }
  }
  // Reads the id back out of the reply: "/v/a#9" gives 9.
  const auto id_of = [](const std::shared_ptr<router::future_result>& answer) {
    const std::string what = answer->result()->message().result().what();
    return std::stoull(what.substr(what.find('#') + 1));
  };
  const auto first_id = id_of(answers[0]);
  // Only the distance from the first id is fixed, as earlier requests in the process may have used
  // up some. If the first is 7, the first proxy's requests carry 7 and 8 and the second's 9 and
  // 10.
  for (std::size_t i = 1; i < answers.size(); ++i) EXPECT_EQ(id_of(answers[i]), first_id + i);
}

// SUBSCRIBE "/u/sub": the proxy takes the router's broadcasts on that path.
class subscriber : public router::endpoint_base {
 public:
  subscriber() : endpoint_base("subscriber", nullptr) {}
  void on_register() override { register_subscription("/u/sub", succeed); }
};

// A broadcast whose origin is "updater" must not be sent back to the updater, while one without
// that origin must reach it. The served endpoint registers no broadcasts of its own, so no
// SUBSCRIBE line comes first in what the fake receives.
TEST_F(UpdaterLink, LocalBroadcastsGoToTheUpdaterUnlessTheyCameFromIt) {
  captured_log log(spdlog::level::info);
  fake_updater fake(f, f.dir + "/fake");
  fake.start(socket("updater-l"));
  fake.say_hello();
  auto proxy = router::endpoint_updater_proxy::create("updater-l");
  proxy->proxy_endpoint(std::make_unique<subscriber>());
  routing().register_endpoint(std::move(proxy));
  routing().perform_startup();
  ASSERT_TRUE(kelv::testing::wait_for(
      [&] { return log->count("info|We are now clear to send messages...\n") == 1; }));

  answers done;
  codes::Message echoed = message(codes::Message_Verb_BROADCAST, "/u/sub");
  echoed.set_origin("updater");
  routing().send_message(echoed, done.callback());
  // Waiting for the stop line before sending the second broadcast fixes the order: had the echoed
  // one gone out as well, it could not hide behind the other.
  ASSERT_TRUE(kelv::testing::wait_for(
      [&] { return count_containing(log.operator->(), "Stopping broadcast for [") == 1; }));
  routing().send_message(message(codes::Message_Verb_BROADCAST, "/u/sub"), done.callback());
  ASSERT_TRUE(kelv::testing::wait_for([&] { return fake.received().size() == 1; }));
  EXPECT_EQ(fake.received()[0].rfind("BROADCAST /u/sub ", 0), 0u);
  // Still 1: the second broadcast did not take the stopping path.
  EXPECT_EQ(count_containing(log.operator->(), "Stopping broadcast for ["), 1);
  // The forwarded one waits for a reply the fake never sends: the stop answers it.
  routing().perform_shutdown();
  // Both senders hear back, the one whose broadcast was stopped and the one whose broadcast was
  // still waiting at shutdown.
  EXPECT_EQ(done.wait(2).size(), 2u);
}

TEST_F(UpdaterLink, HeldPastTheirDeadlineAreStillSentAtAHelloThatBeatsTheAlarm) {
  captured_log log(spdlog::level::debug);
  // The alarm's thread waits in its first log line, before it looks at the held requests.
  auto pause = pausing_sink::install("ProxyTimer:");
  fake_updater fake(f, f.dir + "/fake");
  fake.start(socket("updater-h"));
  routing().register_endpoint(harvested("updater-h", {milliseconds(600), milliseconds(100)}));
  routing().perform_startup();
  // The SUBSCRIBE has arrived but no hello has been said, so the link is open and requests are
  // still held.
  ASSERT_TRUE(kelv::testing::wait_for([&] { return fake.received().size() == 1; }));

  // Taken before the first post, so the measured time cannot come out shorter than the real hold
  // of 600 ms.
  const auto sent = std::chrono::steady_clock::now();
  auto first = router::post_get("/u/a");
  auto second = router::post_get("/u/b");
  ASSERT_TRUE(pause->wait_until_paused());
  EXPECT_GE(std::chrono::steady_clock::now() - sent, milliseconds(600));

  fake.say_hello();
  // Forwarded at the hello. The node's thread then drops the alarm, which waits for the paused
  // callback: the bytes go out and the replies come in after the release.
  ASSERT_TRUE(kelv::testing::wait_for(
      [&] { return count_containing(log.operator->(), "Forwarded via proxy: GET") == 2; }));
  pause->release();
  ASSERT_TRUE(first->wait_for(milliseconds(10000)));
  ASSERT_TRUE(second->wait_for(milliseconds(10000)));
  EXPECT_EQ(first->result()->message().result().code(), codes::Result_Code_SUCCESS);
  EXPECT_EQ(second->result()->message().result().code(), codes::Result_Code_SUCCESS);
  // The late alarm finds itself replaced.
  ASSERT_TRUE(kelv::testing::wait_for([&] {
    return log->count("info|ProxyTimer: returning unsent messages as UNREACHABLE...\n") == 1;
  }));
  // Gives the late alarm time to log an expiry after its first line; the count of 0 below would
  // otherwise be read too soon.
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(count_containing(log.operator->(), "UNREACHABLE: ["), 0);
}

TEST_F(UpdaterLink, RepliesCutAcrossFramesAreHandledAsTheirBytesArrive) {
  captured_log log(spdlog::level::info);
  fake_updater fake(f, f.dir + "/fake");
  // In the "triples" mode the fake replies once three requests are in, which is why three are
  // posted below.
  ASSERT_TRUE(link_up(fake, "updater-t", log.operator->(), "triples"));

  auto first = router::post_get("/u/a");
  auto second = router::post_get("/u/b");
  auto third = router::post_set("/u/a");
  // One frame: two whole messages and the first half of the third.
  ASSERT_TRUE(first->wait_for(milliseconds(10000)));
  ASSERT_TRUE(second->wait_for(milliseconds(10000)));
  EXPECT_EQ(first->result()->message().result().what().rfind("/u/a#", 0), 0u);
  EXPECT_EQ(second->result()->message().result().what().rfind("/u/b#", 0), 0u);
  // Half a message must stay buffered: it neither completes the third request nor costs the link.
  EXPECT_FALSE(third->wait_for(milliseconds(200)));

  fake.touch("rest");
  ASSERT_TRUE(third->wait_for(milliseconds(10000)));
  EXPECT_EQ(third->result()->message().result().code(), codes::Result_Code_SUCCESS);
  EXPECT_EQ(third->result()->message().result().what().rfind("/u/a#", 0), 0u);
}

TEST_F(UpdaterLink, GigabyteFrameHeaderClosesTheLinkWithoutTheAllocation) {
  captured_log log(spdlog::level::debug);
  fake_updater fake(f, f.dir + "/fake");
  ASSERT_TRUE(link_up(fake, "updater-g", log.operator->()));
  // A single request stays unanswered because the fake waits for a pair, so it is still pending
  // when the link goes.
  auto pending = router::post_get("/u/a");
  ASSERT_TRUE(kelv::testing::wait_for([&] { return fake.received().size() == 2; }));

  // VmHWM is the peak resident size and does not fall when memory is freed, so a short-lived large
  // buffer would still show in the difference.
  const long peak_before = status_kib("VmHWM");
  fake.touch("huge");
  ASSERT_TRUE(pending->wait_for(milliseconds(10000)));
  EXPECT_EQ(pending->result()->message().result().code(), codes::Result_Code_UNREACHABLE);
  EXPECT_EQ(count_containing(log.operator->(),
                             "Buffer size (1073741824) exceeds maximum buffer size (67108864)"),
            1);
  // The limit is 256 MiB in KiB, 262144. A filled buffer of 1073741824 bytes would add 1048576 KiB
  // and fail the check.
  EXPECT_LT(status_kib("VmHWM") - peak_before, 256 * 1024);
  // The link is opened again.
  ASSERT_TRUE(kelv::testing::wait_for([&] { return fake.received().size() == 3; }));
  // The lines are now the first SUBSCRIBE, the GET and the new SUBSCRIBE. The lost GET was already
  // answered, so it is not sent again.
  EXPECT_EQ(fake.received().back(), "SUBSCRIBE /u/ev ");
  EXPECT_TRUE(kelv::testing::wait_for(
      [&] { return log->count("info|We are now clear to send messages...\n") == 2; }));
}

TEST_F(UpdaterLink, ARecordOfLengthZeroLosesTheLinkAndTheNextOneReadsAfresh) {
  captured_log log(spdlog::level::debug);
  fake_updater fake(f, f.dir + "/fake");
  ASSERT_TRUE(link_up(fake, "updater-z", log.operator->()));
  auto pending = router::post_get("/u/a");
  ASSERT_TRUE(kelv::testing::wait_for([&] { return fake.received().size() == 2; }));

  fake.touch("zero");
  ASSERT_TRUE(pending->wait_for(milliseconds(10000)));
  EXPECT_EQ(pending->result()->message().result().code(), codes::Result_Code_UNREACHABLE);
  EXPECT_EQ(count_containing(log.operator->(), "a record of length 0 from the updater"), 1);

  // The link is opened again and its replies are read.
  ASSERT_TRUE(kelv::testing::wait_for([&] { return fake.received().size() == 3; }));
  ASSERT_TRUE(kelv::testing::wait_for(
      [&] { return log->count("info|We are now clear to send messages...\n") == 2; }));
  // Two requests, so that the fake has a pair to answer. Their success shows that nothing left
  // from the bad record shifts the reading of the new connection.
  auto first = router::post_get("/u/a");
  auto second = router::post_get("/u/b");
  ASSERT_TRUE(first->wait_for(milliseconds(10000)));
  ASSERT_TRUE(second->wait_for(milliseconds(10000)));
  EXPECT_EQ(first->result()->message().result().code(), codes::Result_Code_SUCCESS);
  EXPECT_EQ(second->result()->message().result().code(), codes::Result_Code_SUCCESS);
}

// Registers ten broadcast paths.
class broadcaster : public router::endpoint_base {
 public:
  broadcaster() : endpoint_base("broadcaster", nullptr) {}
  void on_register() override {
    // Ten paths, "/b/0" to "/b/9", leave nine subscriptions to go when the node's thread is paused
    // after the first.
    for (int i = 0; i < 10; ++i) register_broadcast("/b/" + std::to_string(i), nullptr);
  }
};

TEST_F(UpdaterLink, StopWhileSubscribingEndsTheSubscriptions) {
  captured_log log(spdlog::level::info);
  // The node's thread waits after the first subscription until the stop has begun.
  auto pause = pausing_sink::install("Subscribed to broadcasts for");
  fake_updater fake(f, f.dir + "/fake");
  fake.start(socket("updater-s"));
  auto proxy = router::endpoint_updater_proxy::create("updater-s");
  proxy->proxy_endpoint(std::make_unique<broadcaster>());
  routing().register_endpoint(std::move(proxy));
  routing().perform_startup();
  ASSERT_TRUE(pause->wait_until_paused());

  // The shutdown needs its own thread: it waits for the node's thread, which stays paused until
  // the release below, so calling it here directly would never return.
  std::thread stopping([&] { routing().perform_shutdown(); });
  // on_stop marks the stop before it waits for the node's thread.
  std::this_thread::sleep_for(milliseconds(300));
  pause->release();
  stopping.join();
  EXPECT_EQ(log->count("info|Received the stop request during external broadcasts subscription\n"),
            1);
  // Only the subscription made before the pause is logged. Without the check for a stop inside the
  // loop the count would go on towards 10.
  EXPECT_EQ(count_containing(log.operator->(), "Subscribed to broadcasts for"), 1);
}

}  // namespace
