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

request::status succeed(std::shared_ptr<request> r) { return r->complete_with_success(); }

class sub_server : public router::subpoint_base {
 public:
  explicit sub_server(int index) : m_index(index) {}
  void on_register() override {
    register_get_handler("/sub" + std::to_string(m_index), succeed, nullptr);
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
    register_get_handler("/g" + i, succeed, nullptr);
    register_set_handler("/s" + i, succeed, nullptr);
    register_subscription("/ev", succeed);
  }

 private:
  int m_index;
};

// Every callback, by request id.
class tally {
 public:
  request::callback_type callback() {
    return [this](std::shared_ptr<request> answer) {
      std::lock_guard lock(m_mutex);
      ++m_by_id[answer->id()];
      if (!answer->is_broadcast()) ++m_single;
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

 private:
  std::mutex m_mutex;
  std::map<std::uint64_t, int> m_by_id;
  int m_single = 0;
};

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
  anchor->register_get_handler("/anchor", succeed, nullptr);

  std::vector<std::thread> threads;
  for (int s = 0; s < 16; ++s) {
    threads.emplace_back([&, s] {
      std::mt19937 random(static_cast<unsigned>(s));
      while (sending) {
        const auto i = std::to_string(random() % 8);  // 6 and 7 are mostly missing
        switch (random() % 4) {
          case 0:
            ++single_sent;
            router::send_get("/g" + i, answered.callback());
            break;
          case 1:
            ++single_sent;
            router::send_set("/s" + i, nullptr, answered.callback());
            break;
          case 2:
            ++single_sent;
            router::send_get("/sub" + i, answered.callback());
            break;
          default:
            router::send_broadcast("/ev", nullptr, answered.callback());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  for (int c = 0; c < 2; ++c) {
    threads.emplace_back([&, c] {
      int made = 0;
      while (churning) {
        const std::string name = "dyn" + std::to_string(c);
        if (c == 0) {
          routing.add_endpoint(std::make_unique<stormer>(name, 6, &queues, &queues_mutex));
          ++made;
        } else {
          routing.delete_endpoint("dyn0");
        }
        std::this_thread::sleep_for(milliseconds(5));
      }
    });
  }
  threads.emplace_back([&] {
    while (sending) {
      anchor->synchronous_get("/anchor", codes::Message());
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });

  for (int cycle = 0; cycle < 20; ++cycle) {
    if (cycle > 0) routing.perform_reset();
    for (int e = 0; e < 6; ++e) {
      routing.register_endpoint(
          std::make_unique<stormer>("e" + std::to_string(e), e, &queues, &queues_mutex));
    }
    routing.perform_startup();
    std::this_thread::sleep_for(milliseconds(20));
    if (cycle == 19) {
      churning = false;
      threads[16].join();
      threads[17].join();
    }
    routing.perform_shutdown();
  }
  sending = false;
  for (size_t t = 0; t < threads.size(); ++t) {
    if (t != 16 && t != 17) threads[t].join();
  }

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
  void on_will_start() override { register_get_handler("/w", succeed, nullptr); }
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
