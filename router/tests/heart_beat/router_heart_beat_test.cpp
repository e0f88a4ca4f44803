/*
 * Runs a router whose endpoints count the heart beats they are asked for, once with the endpoint
 * heart beat flag on and once with it off. The flag, the listener and the router are created
 * first; the test then registers endpoints, starts the router and lastly the listener. The
 * counters belong to the test, and the endpoints only hold pointers to them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "diagnostic/heart_beat_listener.h"
#include "feature_flags/features.h"
#include "router/endpoint_base.h"
#include "router/router.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace {

namespace diagnostic = kelv::diagnostic;
using namespace std::chrono_literals;
using features = kelv::util::feature_flags::features;

// An endpoint counting the heart beats it is asked for.
class counted : public kelv::router::endpoint_base {
 public:
  counted(const std::string& name, std::atomic<int>* asked, bool on_power_event)
      : endpoint_base(name, nullptr), m_asked(asked) {
    check_on_power_event = on_power_event;
  }
  bool on_heart_beat(diagnostic::heart_beat_check_type) override {
    ++*m_asked;
    return true;
  }

 private:
  std::atomic<int>* m_asked;
};

class router_heart_beat_test : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    diagnostic::heart_beat_timings scaled;
    scaled.initial_delay = 50ms;
    // Far longer than the test should take: after the first sweep at 50 ms, a count can then
    // change only through a power event.
    scaled.check_period = 60s;
    scaled.answer_timeout = 20s;
    diagnostic::heart_beat_listener::set_timings(scaled);
    features::create_singleton();
    features::s_instance->add_feature_definition("endpoint_heart_beat_enabled", GetParam());
    diagnostic::heart_beat_listener::create_singleton("backend");
    kelv::router::router::create_singleton("backend");
  }
  void TearDown() override {
    diagnostic::heart_beat_listener::s_instance.reset();
    kelv::router::router::s_instance.reset();
    features::s_instance.reset();
    diagnostic::heart_beat_listener::set_timings({});
  }
  // Keeps the router's many lines out of the test output; never read.
  kelv::testing::log_capture quiet;

  void add(const std::string& name, std::atomic<int>* asked, bool on_power_event) {
    kelv::router::router::s_instance->register_endpoint(
        std::make_unique<counted>(name, asked, on_power_event));
  }
};

TEST_P(router_heart_beat_test, EndpointsAreSweptWhileTheRouterRunsWithTheFlag) {
  const bool enabled = GetParam();
  std::atomic<int> first{0};
  std::atomic<int> second{0};
  std::atomic<int> solo{0};
  // Two endpoints of one name (as every proxy has): both are checked.
  add("twin", &first, false);
  add("twin", &second, true);
  add("solo", &solo, false);
  auto& router = *kelv::router::router::s_instance;
  router.perform_startup();
  diagnostic::start_heart_beat_listener();

  if (enabled) {
    EXPECT_TRUE(kelv::testing::wait_for([&] { return first && second && solo; }, 20s));
  } else {
    // Six times the initial delay, so a sweep that ignored the flag would have shown up.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(first + second + solo, 0);
  }
  const int before[] = {first, second, solo};
  diagnostic::on_power_event();
  // The counts are read with no wait, as on_power_event returns after the checks are done. With
  // the flag on, only the endpoint that asked for power events goes up, for example from 1 to 2.
  EXPECT_EQ(first, before[0]);
  EXPECT_EQ(second, before[1] + (enabled ? 1 : 0));
  EXPECT_EQ(solo, before[2]);

  // Shut down, the router's endpoints are no longer asked.
  router.perform_shutdown();
  diagnostic::on_power_event();
  // Same value as before the shut-down: this second power event reached no endpoint.
  EXPECT_EQ(second, before[1] + (enabled ? 1 : 0));
}

INSTANTIATE_TEST_SUITE_P(flag, router_heart_beat_test, ::testing::Bool());

}  // namespace
