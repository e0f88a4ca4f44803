#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dalvo/paths.h"
#include "diagnostic/heart_beat_listener.h"
#include "feature_flags/features.h"
#include "router/actions_journal_watchdog.h"
#include "router/endpoint_base.h"
#include "router/message_queue_impl.h"
#include "router/router.h"
#include "router/send.h"
#include "support/host_root.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace {

namespace diagnostic = kelv::diagnostic;
namespace router = kelv::router;
using namespace std::chrono_literals;
using features = kelv::util::feature_flags::features;
using router::actions_journal_watchdog;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int k_per_sender = 40;
#else
constexpr int k_per_sender = 200;
#endif

// An endpoint whose heart beat waits at `held` while it is closed.
class gated : public router::endpoint_base {
 public:
  explicit gated(const std::string& name) : endpoint_base(name, nullptr) {}
  bool on_heart_beat(diagnostic::heart_beat_check_type) override {
    std::unique_lock lock(m_mutex);
    ++m_asked;
    m_changed.notify_all();
    m_changed.wait(lock, [this] { return m_open; });
    return true;
  }
  void open() {
    std::lock_guard lock(m_mutex);
    m_open = true;
    m_changed.notify_all();
  }
  void close() {
    std::lock_guard lock(m_mutex);
    m_open = false;
  }
  bool asked_within(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, limit, [this] { return m_asked > 0; });
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_open = true;
  int m_asked = 0;
};

class healthy final : public diagnostic::heart_beat_source {
 public:
  bool heart_beat(diagnostic::heart_beat_check_type) override { return true; }
};

// A started router with journaling and endpoint heart beats on, a listener sweeping every few
// milliseconds and a watching journal.
class heart_beat_storm : public ::testing::Test {
 protected:
  void SetUp() override {
    diagnostic::heart_beat_timings scaled;
    scaled.initial_delay = 10ms;
    scaled.check_period = 20ms;
    scaled.answer_timeout = 20s;
    diagnostic::heart_beat_listener::set_timings(scaled);
    actions_journal_watchdog::set_look_interval(20ms);
    features::create_singleton();
    features::s_instance->add_feature_definition("endpoint_heart_beat_enabled", true);
    features::s_instance->add_feature_definition("requests_journaling_enabled", true);
    diagnostic::heart_beat_listener::create_singleton("backend");
    actions_journal_watchdog::create_singleton("backend");
    router::router::create_singleton("backend");
  }
  void TearDown() override {
    if (router::router::s_instance) router::router::s_instance->perform_shutdown();
    diagnostic::heart_beat_listener::s_instance.reset();
    actions_journal_watchdog::s_instance.reset();
    router::router::s_instance.reset();
    features::s_instance.reset();
    diagnostic::heart_beat_listener::set_timings({});
    actions_journal_watchdog::set_look_interval(10s);
  }
  static bool no_dumps() {
    std::error_code error;
    return std::filesystem::is_empty(kelv::configuration::paths::dump_folder(), error) || error;
  }

  kelv::testing::host_root root;
  // Keeps the many lines out of the test output; never read.
  kelv::testing::log_capture quiet;
};

TEST_F(heart_beat_storm, DeletingEndpointsDuringAnEndpointSweepReturns) {
  // "other" sorts after "held", so the sweep has its entry when "held" keeps it waiting. (A hung
  // heart beat holds its own endpoint's lock: that endpoint itself cannot stop until it returns.)
  auto slow = std::make_unique<gated>("held");
  gated* held = slow.get();
  held->close();
  router::router::s_instance->register_endpoint(std::move(slow));
  router::router::s_instance->register_endpoint(std::make_unique<gated>("other"));
  router::router::s_instance->perform_startup();
  diagnostic::start_heart_beat_listener();
  ASSERT_TRUE(held->asked_within(20s));

  auto deleted =
      std::async(std::launch::async, [] { router::router::s_instance->delete_endpoint("other"); });
  const bool returned = deleted.wait_for(20s) == std::future_status::ready;
  held->open();
  EXPECT_TRUE(returned);
  deleted.wait();
  // The sweep goes on to the deleted endpoint's copy of its entry: nothing is left to lock.
  router::router::s_instance->delete_endpoint("held");
  EXPECT_TRUE(no_dumps());
}

TEST_F(heart_beat_storm, EveryRequestCompletesOnceWhileEverythingChanges) {
  auto& routing = *router::router::s_instance;
  auto queue =
      std::dynamic_pointer_cast<router::message_queue_impl>(routing.create_message_queue("q"));
  ASSERT_NE(
      queue->register_handler(
          kelv::protocol::Message_Verb_GET, "/storm",
          [](std::shared_ptr<router::request> served) { return served->complete_with_success(); },
          nullptr),
      0u);
  routing.register_endpoint(std::make_unique<gated>("endpoint_proxy"));
  routing.register_endpoint(std::make_unique<gated>("endpoint_proxy"));
  routing.perform_startup();
  diagnostic::start_heart_beat_listener();
  actions_journal_watchdog::s_instance->start_watching();

  std::mutex answers_lock;
  std::map<std::uint64_t, int> answers;
  auto count = [&](std::shared_ptr<router::request> answer) {
    std::lock_guard lock(answers_lock);
    ++answers[answer->id()];
  };

  std::atomic<bool> done{false};
  std::vector<std::thread> churn;
  churn.emplace_back([&] {  // registered sources come and go
    auto source = std::make_shared<healthy>();
    for (int n = 0; !done; ++n) {
      const std::string name = "s" + std::to_string(n % 4);
      diagnostic::add_heart_beat_source(name, source);
      diagnostic::set_heart_beat_source_meta(name, "meta");
      diagnostic::remove_heart_beat_source(name);
    }
  });
  churn.emplace_back([&] {  // on-demand checks
    auto source = std::make_shared<healthy>();
    while (!done) {
      diagnostic::on_power_event();
      diagnostic::measure_heart_beat_and_wait({{"m", source, false}}, 1s);
    }
  });
  churn.emplace_back([&] {  // listener and journal stop and start
    while (!done) {
      diagnostic::stop_heart_beat_listener();
      diagnostic::start_heart_beat_listener();
      actions_journal_watchdog::s_instance->stop_watching();
      actions_journal_watchdog::s_instance->start_watching();
      std::this_thread::sleep_for(5ms);
    }
  });
  churn.emplace_back([&] {  // endpoints added and deleted while swept
    for (int n = 0; !done; ++n) {
      const std::string name = "added" + std::to_string(n);
      routing.add_endpoint(std::make_unique<gated>(name));
      routing.delete_endpoint(name);
    }
  });

  std::vector<std::thread> senders;
  for (int i = 0; i < 16; ++i) {
    senders.emplace_back([&] {
      for (int n = 0; n < k_per_sender; ++n) router::send_get("/storm", count);
    });
  }
  for (auto& sender : senders) sender.join();
  const std::size_t sent = 16 * k_per_sender;
  EXPECT_TRUE(kelv::testing::wait_for(
      [&] {
        std::lock_guard lock(answers_lock);
        return answers.size() >= sent;
      },
      60s));
  done = true;
  for (auto& each : churn) each.join();

  std::this_thread::sleep_for(100ms);  // a few more looks of the journal and sweeps
  std::lock_guard lock(answers_lock);
  EXPECT_EQ(answers.size(), sent);
  for (const auto& [id, times] : answers) EXPECT_EQ(times, 1) << id;
  // Nothing was found hung: neither a journal record nor a heart beat wrote a dump.
  EXPECT_TRUE(no_dumps());
}

}  // namespace
