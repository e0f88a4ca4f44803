// Endpoints under churn: senders, endpoints added and deleted, synchronous calls and whole router
// restarts at once; and two re-entrant cases that must not deadlock.

#include <map>
#include <random>

#include "endpoint_fixture.h"
#include "router/endpoint_lifecycler.h"
#include "router/send.h"

namespace endpoint_test {
namespace {

using std::chrono::milliseconds;

request::status storm_succeed(std::shared_ptr<request> r) { return r->complete_with_success(); }

class sub_server final : public router::subpoint_base {
 public:
  explicit sub_server(int index) : m_index(index) {}
  void on_register() override {
    register_get_handler("/sub" + std::to_string(m_index), storm_succeed, nullptr);
  }

 private:
  int m_index;
};

// Serves GET "/g<i>", SET "/s<i>", the subscription "/ev", and through a subpoint GET "/sub<i>".
class stormer : public probe {
 public:
  stormer(const std::string& name, int index,
          std::vector<std::weak_ptr<router::message_queue>>* queues, std::mutex* queues_mutex)
      : probe(name), m_index(index) {
    add_subpoint(std::make_shared<sub_server>(index));
    std::lock_guard lock(*queues_mutex);
    queues->push_back(message_queue());
  }
  void on_register() override {
    const auto i = std::to_string(m_index);
    register_get_handler("/g" + i, storm_succeed, nullptr);
    register_set_handler("/s" + i, storm_succeed, nullptr);
    register_subscription("/ev", storm_succeed);
  }

 private:
  int m_index;
};

// Every callback, by request id; `in_flight` counts the GET and SET requests not answered yet.
class tally {
 public:
  request::callback_type callback() {
    return [this](std::shared_ptr<request> answer) {
      std::lock_guard lock(m_mutex);
      ++m_by_id[answer->id()];
      if (!answer->is_broadcast()) {
        ++m_single;
        --in_flight;
      }
    };
  }
  int single() {
    std::lock_guard lock(m_mutex);
    return m_single;
  }
  int duplicates() {
    std::lock_guard lock(m_mutex);
    int found = 0;
    for (const auto& [id, count] : m_by_id) found += count != 1 ? 1 : 0;
    return found;
  }

  std::atomic<int> in_flight{0};

 private:
  std::mutex m_mutex;
  std::map<std::uint64_t, int> m_by_id;
  int m_single = 0;
};

// Sanitizers make each request, and each subscriber thread, many times dearer: fewer rounds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int k_cycles = 8;
#else
constexpr int k_cycles = 20;
#endif
constexpr int k_senders = 16;
// Senders wait while this many GET and SET requests are unanswered. Broadcasts share the queues,
// so a backlog of them holds the senders too: queues stay short, and a stop request pushed behind
// them is served within the endpoint wait on a slow machine as well.
constexpr int k_in_flight_limit = 64;

TEST(Storm, SendersChurnAndRestartsAnswerEveryRequestOnce) {
  captured_log quiet(spdlog::level::warn);  // the per-push listings would swamp the run
  kelv::util::singleton<router::router>::create_singleton("storm");
  auto& routing = *router::router::s_instance;
  routing.set_endpoint_waits(milliseconds(5000), milliseconds(2000));
  std::mutex queues_mutex;
  std::vector<std::weak_ptr<router::message_queue>> queues;
  tally answered;
  std::atomic<int> single_sent{0};
  std::atomic<bool> sending{true}, churning{true};

  auto anchor = make<probe>("anchor");
  anchor->register_get_handler("/anchor", storm_succeed, nullptr);

  std::vector<std::thread> senders;
  for (int s = 0; s < k_senders; ++s) {
    senders.emplace_back([&, s] {
      std::mt19937 random(static_cast<unsigned>(s));
      const auto single = [&] {
        ++single_sent;
        ++answered.in_flight;
      };
      while (sending) {
        if (answered.in_flight >= k_in_flight_limit) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          continue;
        }
        const auto i = std::to_string(random() % 8);  // 6 and 7 are mostly missing
        switch (random() % 4) {
          case 0:
            single();
            router::send_get("/g" + i, answered.callback());
            break;
          case 1:
            single();
            router::send_set("/s" + i, nullptr, answered.callback());
            break;
          case 2:
            single();
            router::send_get("/sub" + i, answered.callback());
            break;
          default:
            router::send_broadcast("/ev", nullptr, answered.callback());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  std::vector<std::thread> churners;
  churners.emplace_back([&] {
    while (churning) {
      routing.add_endpoint(std::make_unique<stormer>("dyn0", 6, &queues, &queues_mutex));
      std::this_thread::sleep_for(milliseconds(5));
    }
  });
  churners.emplace_back([&] {
    while (churning) {
      routing.delete_endpoint("dyn0");
      std::this_thread::sleep_for(milliseconds(5));
    }
  });
  senders.emplace_back([&] {
    while (sending) {
      anchor->synchronous_get("/anchor", codes::Message());
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });

  for (int cycle = 0; cycle < k_cycles; ++cycle) {
    if (cycle > 0) routing.perform_reset();
    for (int e = 0; e < 6; ++e) {
      routing.register_endpoint(
          std::make_unique<stormer>("e" + std::to_string(e), e, &queues, &queues_mutex));
    }
    routing.perform_startup();
    std::this_thread::sleep_for(milliseconds(20));
    if (cycle == k_cycles - 1) {
      churning = false;
      for (auto& each : churners) each.join();
    }
    routing.perform_shutdown();
  }
  sending = false;
  for (auto& each : senders) each.join();

  EXPECT_TRUE(kelv::testing::wait_for([&] { return answered.single() == single_sent; }))
      << answered.single() << " of " << single_sent;
  EXPECT_EQ(answered.duplicates(), 0);
  anchor.reset();
  EXPECT_TRUE(kelv::testing::wait_for([&] {
    std::lock_guard lock(queues_mutex);
    for (const auto& each : queues)
      if (!each.expired()) return false;
    return true;
  }));
  EXPECT_EQ(routing.get_state(), "down");
  router::router::s_instance.reset();
}

class Reentrant : public Routing {};

// Registers a handler on itself while it starts.
class self_registering : public probe {
 public:
  using probe::probe;
  void on_will_start() override { register_get_handler("/w", storm_succeed, nullptr); }
};

TEST_F(Reentrant, HookRegistersOnItsOwnEndpointDuringStart) {
  auto endpoint = std::make_unique<self_registering>("self");
  routing().add_endpoint(std::move(endpoint));
  EXPECT_TRUE(router::post_get("/w")->result()->is_success());
}

TEST_F(Reentrant, HandlerDeletesAnotherEndpoint) {
  std::atomic<bool> victim_gone{false};
  auto victim = std::make_unique<probe>("victim");
  victim->m_destroyed = &victim_gone;
  routing().add_endpoint(std::move(victim));
  auto killer = std::make_unique<probe>("killer");
  auto* raw = killer.get();
  routing().add_endpoint(std::move(killer));
  raw->register_get_handler(
      "/kill",
      [&](std::shared_ptr<request> r) {
        routing().delete_endpoint("victim");
        return r->complete_with_success();
      },
      nullptr);
  EXPECT_TRUE(router::post_get("/kill")->result()->is_success());
  EXPECT_TRUE(kelv::testing::wait_for([&] { return victim_gone.load(); }));
}

}  // namespace
}  // namespace endpoint_test
