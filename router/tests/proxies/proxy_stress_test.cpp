// Both proxies under pressure: alarms replaced while they fire, proxies destroyed right after they
// queued a job, and a storm of senders while links, proxies and the router come and go. Every
// request is answered exactly once.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "proxy_fixture.h"
#include "router/send.h"
#include "support/envelope_recorder.h"

namespace {

using namespace proxy_test;  // NOLINT

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitizer builds run slower, so the round counts are divided by this and the storm's pause
// between sends is multiplied by it, from 10 ms to 40 ms.
constexpr int k_scale_down = 4;
#else
constexpr int k_scale_down = 1;
#endif

using proxy_maker = std::function<std::unique_ptr<router::endpoint_base>(milliseconds hold)>;

// Proxies whose remote never answers: nothing listens on the socket or the port.
const struct {
  const char* name;
  proxy_maker make;
} k_unlinked[] = {
    {"updater",
     [](milliseconds hold) {
       auto proxy =
           router::endpoint_updater_proxy::create("nobody-storm", {hold, milliseconds(20)});
       proxy->proxy_endpoint(std::make_unique<served>());
       proxy->proxy_endpoint(std::make_unique<served>(true));
       return std::unique_ptr<router::endpoint_base>(std::move(proxy));
     }},
    {"websocket",
     [](milliseconds hold) {
       // First and last port are the same, so the proxy has a single port to try.
       const auto port = static_cast<std::uint16_t>(kelv::testing::envelope_recorder::free_port());
       auto proxy = router::endpoint_websocket_proxy::create(port, port, {hold, milliseconds(20)});
       proxy->proxy_endpoint(std::make_unique<ws_served>());
       return std::unique_ptr<router::endpoint_base>(std::move(proxy));
     }},
};

// Counts the answers each request got.
class tally {
 public:
  // Counts a request as sent when its callback is made, before any answer can arrive. A second
  // answer pushes m_answered past m_sent, so the equality checks catch duplicates as well as
  // losses. The callback keeps a plain pointer to the tally, which must outlive every request it
  // was given to.
  request::callback_type callback() {
    ++m_sent;
    return [this](std::shared_ptr<request> answer) {
      ++m_answered;
      if (answer->result_code() != codes::Result_Code_UNREACHABLE) ++m_reachable;
    };
  }
  // Conclusive only once the senders have stopped, since m_sent may still grow before that.
  bool all_answered(milliseconds deadline) {
    return kelv::testing::wait_for([this] { return m_answered == m_sent; }, deadline);
  }
  int sent() const { return m_sent; }
  int answered() const { return m_answered; }
  int reachable() const { return m_reachable; }

 private:
  std::atomic<int> m_sent{0}, m_answered{0}, m_reachable{0};
};

class ProxyStress : public UpdaterProxy {
 protected:
  // A started router with no endpoint of ours, for add_endpoint.
  void restart_router() {
    // The old router is shut down and released before its replacement is created under the same
    // name.
    if (routing().get_state() == "active") routing().perform_shutdown();
    router::router::s_instance.reset();
    kelv::util::singleton<router::router>::create_singleton("routing");
    routing().set_endpoint_waits(milliseconds(5000), milliseconds(5000));
    routing().perform_startup();
  }
};

TEST_F(ProxyStress, AlarmsReplacedWhileTheyFireAnswerEveryHeldRequestOnce) {
  // Split over four senders: 250 requests each, or 62 each when scaled down to 250 rounds. The
  // latter makes 248 in total, so the checks compare with answers.sent() and not with rounds.
  const int rounds = 1000 / k_scale_down;
  for (const auto& kind : k_unlinked) {
    SCOPED_TRACE(kind.name);
    captured_log log(spdlog::level::warn);
    restart_router();
    // Each request held for 1 ms replaces the alarm that an earlier one set, while alarms fire
    // and wait for the proxy's lock.
    routing().add_endpoint(kind.make(milliseconds(1)));
    tally answers;
    std::vector<std::thread> senders;
    for (int s = 0; s < 4; ++s) {
      senders.emplace_back([&] {
        for (int i = 0; i < rounds / 4; ++i) router::send_get("/u/a", answers.callback());
      });
    }
    for (auto& sender : senders) sender.join();
    // Waiting before the shutdown makes sure that it is not the shutdown that answers the held
    // requests.
    ASSERT_TRUE(answers.all_answered(milliseconds(40000)))
        << answers.answered() << " of " << answers.sent();
    EXPECT_EQ(answers.reachable(), 0);
    routing().perform_shutdown();
    // Checked again after the shutdown, which must not answer a request a second time.
    EXPECT_EQ(answers.answered(), answers.sent());
    EXPECT_EQ(count_containing(log.operator->(), "has completed already"), 0);
  }
}

TEST_F(ProxyStress, DestroyedRightAfterQueuingAJob) {
  // 14 rounds, or 5 when scaled down, so odd and even rounds both occur.
  const int rounds = 12 / k_scale_down + 2;
  for (const auto& kind : k_unlinked) {
    SCOPED_TRACE(kind.name);
    captured_log log(spdlog::level::debug);
    restart_router();
    tally answers;
    for (int round = 0; round < rounds; ++round) {
      // Odd rounds: an alarm queues its re-arm job. Even rounds (updater): a failed attempt
      // queues the reconnect job.
      const bool alarm = round % 2 == 1 || std::string(kind.name) == "websocket";
      const std::string line = alarm ? "ProxyTimer:" : "Failed to establish";
      // The log keeps the lines of earlier rounds, so a new one shows only as a higher count. It
      // is taken before the proxy is added, because the first attempt may fail before add_endpoint
      // returns.
      const int before = count_containing(log.operator->(), line);
      routing().add_endpoint(kind.make(milliseconds(1)));
      // Only alarm rounds send: of 14 rounds that makes 7 requests for the updater and 14 for the
      // websocket.
      if (alarm) router::send_get("/u/a", answers.callback());
      ASSERT_TRUE(kelv::testing::wait_for(
          [&] { return count_containing(log.operator->(), line) > before; }));
      // Deletes the proxy as soon as the line is seen, while the job it queued may still be
      // waiting to run.
      routing().delete_endpoint("endpoint_proxy");
    }
    // Deleting a proxy must not lose the request it held.
    EXPECT_TRUE(answers.all_answered(milliseconds(10000)));
    EXPECT_EQ(count_containing(log.operator->(), "has completed already"), 0);
  }
}

class ProxyStorm : public UpdaterLink {};

TEST_F(ProxyStorm, EveryRequestIsAnsweredOnceWhileEverythingComesAndGoes) {
  captured_log log(spdlog::level::warn);
  // Declared before the peer, so the folder is removed only after the process using it has gone.
  kelv::testing::scratch_dir peer_folder;
  kelv::testing::server_process peer("/usr/bin/python3",
                                     {"python3", KELV_WEBSOCKET_PEER, peer_folder.path()});
  ASSERT_EQ(peer.first_line().rfind("listening ", 0), 0u);
  // "listening " is 10 characters long, so for "listening 40123" the rest is the port, 40123.
  const auto port = static_cast<std::uint16_t>(std::stoi(peer.first_line().substr(10)));
  kelv::testing::write_file(peer_folder / "hello", "");
  fake_updater fake(f, f.dir + "/fake");
  fake.start(socket("storm"));
  fake.say_hello();

  // Used for the first pair and for each replacement. The updater serves the "/u" paths and the
  // websocket proxy only "/w/a", so the two never compete for a request. The 300 ms hold is longer
  // than the 200 ms between two kills.
  const auto add_proxies = [&] {
    auto updater =
        router::endpoint_updater_proxy::create("storm", {milliseconds(300), milliseconds(50)});
    updater->proxy_endpoint(std::make_unique<served>());
    updater->proxy_endpoint(std::make_unique<served>(true));
    routing().add_endpoint(std::move(updater));
    auto websocket = router::endpoint_websocket_proxy::create(
        static_cast<std::uint16_t>(port - 1), static_cast<std::uint16_t>(port + 1),
        {milliseconds(300), milliseconds(50)});
    websocket->proxy_endpoint(std::make_unique<ws_served>(true));
    routing().add_endpoint(std::move(websocket));
  };
  routing().set_endpoint_waits(milliseconds(5000), milliseconds(5000));
  routing().perform_startup();
  add_proxies();

  tally answers;
  std::atomic<bool> storming{true};
  std::vector<std::thread> senders;
  for (int s = 0; s < 16; ++s) {
    // s is copied because the loop changes it while the threads run. Everything else is shared by
    // reference, so the threads must be joined before these locals go.
    senders.emplace_back([&, s] {
      const char* paths[] = {"/u/a", "/u/b", "/w/a"};
      for (int i = 0; storming; ++i) {
        // Each sender starts at another path and cycles: sender 1 goes "/u/b", "/w/a", "/u/a".
        router::send_get(paths[(s + i) % 3], answers.callback());
        std::this_thread::sleep_for(milliseconds(10 * k_scale_down));
      }
    });
  }
  const int steps = 8;
  // The updater is killed 200 ms after it listens again, the websocket peer drops the link.
  for (int step = 1; step <= steps; ++step) {
    std::this_thread::sleep_for(milliseconds(200));
    fake.kill();
    fake.start(socket("storm"));
    kelv::testing::write_file(peer_folder / "close", "");
    if (step == 3) {
      // Both proxies go by this name, hence two calls.
      routing().delete_endpoint("endpoint_proxy");
      routing().delete_endpoint("endpoint_proxy");
      add_proxies();
    }
    if (step == 6) {
      // The senders keep sending meanwhile, so the same router object is stopped and restarted
      // here, not replaced as in restart_router.
      routing().perform_shutdown();
      routing().perform_reset();
      routing().perform_startup();
      add_proxies();
    }
  }
  // The order matters: after the joins the sent count is final, and the shutdown then has to
  // settle whatever is still held.
  storming = false;
  for (auto& sender : senders) sender.join();
  routing().perform_shutdown();
  ASSERT_TRUE(answers.all_answered(milliseconds(30000)))
      << answers.answered() << " of " << answers.sent();
  // Some got through the links that were up.
  EXPECT_GT(answers.reachable(), 0);
  // Leaves time for a late second answer, which the next check would show as a surplus.
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(answers.answered(), answers.sent());
  EXPECT_EQ(count_containing(log.operator->(), "has completed already"), 0);
}

}  // namespace
