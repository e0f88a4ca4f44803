/*
 * Drives router_watchdog with GET requests and checks what it reports on two channels, breadcrumbs
 * passed to the crash-reporting hook and error lines caught by the log capture. Two tests use a
 * one-hour period and call on_alarm by hand, so each alarm is a step of the test; the third lets a
 * 50 ms timer run. The hook may run on the timer's thread, so the fixture guards what it records
 * with a mutex.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "kelv/common_protocol/message.pb.h"
#include "router/request_impl.h"
#include "router/router_watchdog.h"
#include "sentry/src/sentry.h"
#include "support/host_root.h"
#include "support/log_capture.h"
#include "support/wait.h"
#include "utils/threading.h"

namespace {

using kelv::router::request_impl;
using kelv::router::router_watchdog;
using namespace std::chrono_literals;

std::shared_ptr<kelv::router::request> get_request(const std::string& path) {
  kelv::protocol::Message message;
  message.set_verb(kelv::protocol::Message_Verb_GET);
  message.set_path(path);
  return request_impl::create_request(nullptr, message, nullptr);
}

// A crash-reporting facade without a name whose hook keeps the breadcrumbs and the threads that
// recorded them.
class Watchdog : public ::testing::Test {
 protected:
  // The hook captures this fixture, so TearDown destroys the singleton while the mutex and the
  // vectors still exist.
  void SetUp() override {
    kelv::util::singleton<kelv::crash_reporting::sentry>::create_singleton(
        std::string(), [this](const char* text) {
          std::lock_guard lock(m_mutex);
          auto crumb = nlohmann::json::parse(text);
          // Breadcrumbs of other categories, or with none, are dropped before either push, so
          // entry i of m_crumbs and entry i of m_threads belong to the same breadcrumb.
          if (crumb.value("category", "") != "router_watchdog") return;
          m_crumbs.push_back(crumb);
          m_threads.push_back(utils::threading::GetThreadName());
        });
  }
  void TearDown() override { kelv::crash_reporting::sentry::s_instance.reset(); }

  // Returns a copy made under the lock, because the timer thread may append while a test reads.
  std::vector<nlohmann::json> crumbs() {
    std::lock_guard lock(m_mutex);
    return m_crumbs;
  }
  std::vector<std::string> threads() {
    std::lock_guard lock(m_mutex);
    return m_threads;
  }
  // The watchdog's own error lines.
  std::vector<std::string> reports() {
    std::vector<std::string> found;
    for (const auto& line : log.lines()) {
      if (line.rfind("error|", 0) == 0) found.push_back(line);
    }
    return found;
  }

  kelv::testing::host_root root;
  kelv::testing::log_capture log;

 private:
  std::mutex m_mutex;
  std::vector<nlohmann::json> m_crumbs;
  std::vector<std::string> m_threads;
};

TEST_F(Watchdog, ReportsOnceAtTheSecondAlarmAfterTheWatch) {
  router_watchdog watchdog(1h);  // alarms come from the test only
  auto open = get_request("/p");
  auto answered = get_request("/q");
  watchdog.watch(open);
  // The second watch of the same request must not add a second entry: the list below holds it
  // once.
  watchdog.watch(open);
  watchdog.watch(answered);
  watchdog.unwatch(answered);
  EXPECT_EQ(watchdog.get_active_requests(), std::vector<std::string>{open->description()});

  // The first alarm only ends the period in which the request was watched; it reports nothing.
  watchdog.on_alarm();
  EXPECT_TRUE(reports().empty());
  EXPECT_TRUE(watchdog.get_active_requests().empty());  // older ones wait in the other generation

  watchdog.on_alarm();
  const std::string description = open->description();
  EXPECT_EQ(reports(), std::vector<std::string>{"error|Request " + description +
                                                " has not completed in a looooong time!"});
  ASSERT_EQ(crumbs().size(), 1u);
  EXPECT_EQ(crumbs()[0]["level"], "warning");
  EXPECT_EQ(crumbs()[0]["message"], "Request " + description + " has not completed in a long time");

  // Two more alarms would bring out a request still held in either generation.
  watchdog.on_alarm();
  watchdog.on_alarm();
  EXPECT_EQ(reports().size(), 1u);
  EXPECT_EQ(open.use_count(), 1);  // forgotten once reported

  // Watched again in a later period while still open: reported again.
  watchdog.watch(open);
  // Reports add up over the test, so the expected 2 is the earlier one plus one for this second
  // watch.
  watchdog.on_alarm();
  watchdog.on_alarm();
  EXPECT_EQ(reports().size(), 2u);
}

TEST_F(Watchdog, DescriptionsWithFormatCharactersAreReportedAsTheyAre) {
  router_watchdog watchdog(1h);
  // The path holds printf conversions, which come out unchanged only if the description is never
  // used as a format string itself.
  auto odd = get_request("/%s%n%d");
  watchdog.watch(odd);
  watchdog.on_alarm();
  watchdog.on_alarm();
  ASSERT_EQ(crumbs().size(), 1u);
  EXPECT_EQ(crumbs()[0]["message"],
            "Request " + odd->description() + " has not completed in a long time");
}

TEST_F(Watchdog, PeriodicAlarmReportsOnItsOwnThreadAndStopsWithStopAll) {
  router_watchdog watchdog(50ms);
  auto briefly = get_request("/brief");
  watchdog.watch(briefly);
  watchdog.unwatch(briefly);
  auto open = get_request("/p");
  watchdog.watch(open);
  // An assertion rather than an expectation, since threads()[0] below needs at least one entry.
  ASSERT_TRUE(kelv::testing::wait_for([&] { return !crumbs().empty(); }));
  EXPECT_EQ(threads()[0], "(Periodic Timer) Router watchdog timer");

  watchdog.stop_all();
  EXPECT_TRUE(watchdog.get_active_requests().empty());
  const auto reported = reports();
  // The exact match also shows that the request unwatched at once was not reported.
  EXPECT_EQ(reported, std::vector<std::string>{"error|Request " + open->description() +
                                               " has not completed in a looooong time!"});

  // No alarm after stop_all: a request watched now is never reported.
  auto late = get_request("/late");
  watchdog.watch(late);
  // Four periods of 50 ms, where two alarms would be enough to report the request.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(reports(), reported);
}

}  // namespace
