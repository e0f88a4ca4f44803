/*
 * Runs a router whose actions journal reads a clock the test moves by hand, and checks which
 * routed requests get reported as hanged. One request is completed inside its handler, the other
 * is parked in a mutex-guarded vector and completed at the very end. Once the clock passes the
 * limit, the log must hold one error for the parked path and none for the finished one. The
 * fixture creates the journal before the router and destroys it after.
 */
#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>
#include <vector>

#include "../routing/routing_fixture.h"
#include "feature_flags/features.h"
#include "router/actions_journal_watchdog.h"
#include "router/router.h"
#include "support/host_root.h"

namespace routing_test {
namespace {

using kelv::router::actions_journal_watchdog;
using features = kelv::util::feature_flags::features;
using namespace std::chrono_literals;

// A router started while the actions journal exists, with a test clock and a 1 s limit per
// routed message.
class JournaledRouting : public ::testing::Test {
 protected:
  void SetUp() override {
    features::create_singleton();
    features::s_instance->add_feature_definition("requests_journaling_enabled", true);
    // The lambda reads this fixture's m_now, so TearDown has to unset it before the fixture goes
    // away.
    actions_journal_watchdog::set_clock([this] { return m_now.load(); });
    actions_journal_watchdog::set_look_interval(50ms);
    actions_journal_watchdog::set_router_record_limit(1s);
    actions_journal_watchdog::create_singleton("router test");
    kelv::util::singleton<router::router>::create_singleton("journaled");
    router::router::s_instance->perform_startup();
  }
  void TearDown() override {
    // Reverse order of creation. The clock, interval and limit are static settings that would
    // carry over into later tests in the same process, so they are put back.
    router::router::s_instance->perform_shutdown();
    router::router::s_instance.reset();
    actions_journal_watchdog::s_instance.reset();
    features::s_instance.reset();
    actions_journal_watchdog::set_clock(nullptr);
    actions_journal_watchdog::set_look_interval(10s);
    actions_journal_watchdog::set_router_record_limit(actions_journal_watchdog::record_expires);
  }

  kelv::testing::host_root root;
  captured_log log;
  std::atomic<std::time_t> m_now{1700000000};
};

TEST_F(JournaledRouting, AnOpenRequestPastTheLimitIsReportedACompletedOneIsNot) {
  auto& routing = *router::router::s_instance;
  auto queue =
      std::dynamic_pointer_cast<router::message_queue_impl>(routing.create_message_queue("q"));
  std::mutex held_lock;
  std::vector<std::shared_ptr<request>> held;
  ASSERT_NE(
      queue->register_handler(
          codes::Message_Verb_GET, "/done",
          [](std::shared_ptr<request> served) { return served->complete_with_success(); }, nullptr),
      0u);
  ASSERT_NE(queue->register_handler(
                codes::Message_Verb_GET, "/open",
                [&](std::shared_ptr<request> served) {
                  std::lock_guard<std::mutex> guard(held_lock);
                  held.push_back(served);
                  return request::status::complete_later_process_next;
                },
                nullptr),
            0u);

  answers done;
  routing.send_message(message(codes::Message_Verb_GET, "/done"), done.callback());
  ASSERT_EQ(done.wait(1).size(), 1u);
  answers open;
  routing.send_message(message(codes::Message_Verb_GET, "/open"), open.callback());
  // The clock may move only after the handler has parked the request. Moved earlier, the request
  // could be journaled at 1700000002 and have age 0 instead of 2 s, which is what exceeds the 1 s
  // limit.
  ASSERT_TRUE(kelv::testing::wait_for([&] {
    std::lock_guard<std::mutex> guard(held_lock);
    return held.size() == 1;
  }));

  actions_journal_watchdog::s_instance->start_watching();
  m_now += 2;
  ASSERT_TRUE(kelv::testing::wait_for([&] {
    return log->count(
               "error|Found hanged action which is in progress more than 1 seconds, path "
               "/open") == 1;
  }));
  // Four look intervals of 50 ms, time enough for a wrong report about the completed request to
  // appear.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(log->text().find("path /done"), std::string::npos);
  // The callback of the completed request ran once, through the journal's wrapper.
  EXPECT_EQ(done.size(), 1u);
  {
    std::lock_guard<std::mutex> guard(held_lock);
    held.front()->complete_with_success();
  }
  EXPECT_EQ(open.wait(1).size(), 1u);
}

}  // namespace
}  // namespace routing_test
