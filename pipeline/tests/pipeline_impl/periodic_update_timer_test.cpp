/*
 * Tests the timer that decides when the next update check is due, using real settings files under
 * the test's host root. Settings are written with put, loaded into a timer by set_storage and read
 * back with stored, which opens the store anew and so shows what reached the disk rather than the
 * timer's own copy. Due times are whole seconds of the system clock, while set_tick_unit changes
 * the length of a tick alone, so a test can tick fast or not at all. Reading the log empties it,
 * so a take before a step limits the search to that step's lines.
 */
#include "periodic_update_timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "kelv/common_protocol/updates.pb.h"
#include "pipeline_configuration.h"
#include "storage/pipeline_storage.h"
#include "support/host_root.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace kelv::pipeline {
namespace {

using PeriodicCheck = kelv::protocol::updates::PeriodicCheck;
using namespace std::chrono_literals;

// Cut to whole seconds like the stored due times, so two readings in the same second are equal.
// The tests use that to tell whether a second has passed.
std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class PeriodicUpdateTimer : public ::testing::Test {
 protected:
  // Builds and prepares a new storage object over the same folder at each call, so nothing cached
  // in an earlier one can hide what the file holds.
  std::shared_ptr<pipeline_storage> store() {
    auto made = pipeline_storage::build_default_storage(std::make_shared<pipeline_configuration>(
        folder, "app", "https://default.example", "public", "", "12.0.0", "", "",
        std::vector<std::string>{"https://default.example"}, pipeline_feature_flags{},
        std::weak_ptr<ireporting_handler>{}, false, nullptr));
    made->prepare();
    return made;
  }
  // What "periodic_check.json" holds now.
  PeriodicCheck stored() { return store()->get_periodic_check_configuration(); }
  void put(const PeriodicCheck& settings) { store()->set_periodic_check_configuration(settings); }
  // Empties the capture, so a second call finds just the lines written since the first.
  bool logged(const std::string& text) { return log.take().find(text) != std::string::npos; }

  kelv::testing::host_root root;
  kelv::testing::log_capture log;
  // Built from root and therefore declared after it, since members are initialised in the order of
  // their declaration.
  const std::string folder = root.path() + "/var/root/store";
};

// The settings as stored, loaded into a timer, and the first due check.
TEST_F(PeriodicUpdateTimer, LoadsSettingsAndChecksTheDueTime) {
  struct row {
    const char* name;
    std::uint32_t interval;
    bool from_config;
    std::optional<PeriodicCheck> settings;  // none: no file
    std::uint32_t real_interval;
    std::uint32_t stored_interval;  // in the timer's settings after loading
    bool due;
    // The due time afterwards: "same" as stored, "next" now plus the interval.
    const char* due_after;
    const char* log;  // a line the check writes, or ""
  };
  const auto settings = [](std::uint32_t interval, const std::string& due, bool periodically = true,
                           const std::string& old_date = "") {
    PeriodicCheck check;
    check.set_check_periodically(periodically);
    check.set_download_automatically(true);
    check.set_interval_in_seconds(interval);
    check.set_next_check_due_timestamp(due);
    check.set_next_check_due_date(old_date);
    return check;
  };
  // Due texts relative to the moment the row runs.
  const std::string now = "{now}";
  const std::string past = "{past}";
  const std::string later = "{later}";
  // Replaces the placeholders when the row runs. Stamps fixed while the table is built would age
  // with each row, and "{now}" would soon lie in the past.
  const auto at_run = [](PeriodicCheck check) {
    const std::string text = check.next_check_due_timestamp();
    const std::int64_t second = unix_now();
    if (text == "{now}") check.set_next_check_due_timestamp(std::to_string(second));
    if (text == "{past}") check.set_next_check_due_timestamp(std::to_string(second - 1));
    if (text == "{later}") check.set_next_check_due_timestamp(std::to_string(second + 3600));
    return check;
  };
  // A check is due when the clock is past the stamp, not when it equals it. " -5" is read as -5
  // and is due, "12ab" is refused despite its leading digits, and the twenty nines exceed 64 bits.
  // A stored interval of 600 wins if the timer may take it from the settings; a stored 0 falls
  // back to the given 2.
  const row rows[] = {
      {"no file", 86400, false, std::nullopt, 86400, 86400, false, "next", ""},
      {"due a second ago", 2, false, settings(2, past), 2, 2, true, "same", ""},
      {"due this second", 2, false, settings(2, now), 2, 2, false, "same", ""},
      {"due later", 2, false, settings(2, later), 2, 2, false, "same", ""},
      {"signed and padded", 2, false, settings(2, " -5"), 2, 2, true, "same", ""},
      {"unreadable", 2, false, settings(2, "12ab"), 2, 2, false, "next",
       "Failed to parse last check value '12ab' due to error: "},
      {"out of range", 2, false, settings(2, "99999999999999999999"), 2, 2, false, "next",
       "Failed to parse last check value '99999999999999999999' due to error: "},
      {"checks off", 2, false, settings(2, past, false), 2, 2, false, "same", ""},
      {"stored interval wins", 2, true, settings(600, later), 600, 600, false, "same", ""},
      {"stored interval 0", 2, true, settings(0, later), 2, 2, false, "same", ""},
      {"given interval wins", 2, false, settings(600, later), 2, 2, false, "same", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::filesystem::remove_all(folder);
    // Taken before the placeholders are filled in. If it equals the reading after the check, the
    // whole row ran within one second and "due this second" can be judged.
    const std::int64_t start = unix_now();
    const auto settings_now = r.settings ? std::optional(at_run(*r.settings)) : std::nullopt;
    if (settings_now) put(*settings_now);
    periodic_update_timer timer(r.interval, r.from_config);
    timer.set_storage(store());
    EXPECT_EQ(r.real_interval, timer.get_real_interval());
    EXPECT_EQ(r.stored_interval, timer.get_configuration().interval_in_seconds());
    if (!r.settings) {
      EXPECT_TRUE(timer.get_configuration().check_periodically());
      EXPECT_TRUE(timer.get_configuration().download_automatically());
    }
    // Drops what loading wrote, so the line looked for below has to come from the check itself.
    log.take();
    const std::int64_t before = unix_now();
    const bool due = timer.is_update_check_due();
    const std::int64_t after = unix_now();
    // A second that ends during the check makes "this second" due: that is not the case here.
    if (std::string(r.name) != "due this second" || start == after) {
      EXPECT_EQ(r.due, due);
    }
    // Asking whether a check is due moves the due time just where there was none to read. A check
    // that is due keeps its stamp here; a tick is what moves it on.
    const std::string stamp = stored().next_check_due_timestamp();
    if (std::string(r.due_after) == "same") {
      EXPECT_EQ(settings_now ? settings_now->next_check_due_timestamp() : "", stamp);
    } else {
      // The clock was read somewhere between before and after, so the new stamp lies between both
      // plus the interval: with no file, 86400 seconds after the check.
      const std::int64_t value = std::stoll(stamp);
      EXPECT_GE(value, before + r.stored_interval);
      EXPECT_LE(value, after + r.stored_interval);
    }
    if (*r.log) {
      EXPECT_TRUE(logged(r.log));
    }
  }
}

// Loading alone has to clear the old field and write the settings back; the test makes no other
// call that would store them.
TEST_F(PeriodicUpdateTimer, OldDueDateIsEmptiedAndStoredWhenLoaded) {
  PeriodicCheck check;
  check.set_check_periodically(true);
  check.set_interval_in_seconds(2);
  check.set_next_check_due_date("2020-01-01 00:00:00");
  put(check);
  periodic_update_timer timer(2, false);
  timer.set_storage(store());
  EXPECT_EQ("", timer.get_configuration().next_check_due_date());
  EXPECT_EQ("", stored().next_check_due_date());
}

// A tick is the smaller of the interval and 60 seconds: 30 stays 30, 86400 becomes 60. The log
// line names seconds even though the tick unit is an hour here.
TEST_F(PeriodicUpdateTimer, TickIsTheIntervalUpToAMinute) {
  for (const auto& [interval, tick] : {std::pair{30u, 30}, {60u, 60}, {86400u, 60}, {2u, 2}}) {
    periodic_update_timer timer(interval, false);
    timer.set_tick_unit(1h);  // no tick during the test
    log.take();
    timer.start_timer();
    EXPECT_TRUE(logged("_start_timer : Starting a periodic timer that expires every " +
                       std::to_string(tick) + " seconds"))
        << interval;
    timer.stop();
  }
}

TEST_F(PeriodicUpdateTimer, DueTickMovesTheDueTimeAndCallsBackOnce) {
  PeriodicCheck check;
  check.set_check_periodically(true);
  check.set_interval_in_seconds(2);
  check.set_next_check_due_timestamp(std::to_string(unix_now() - 1));
  put(check);
  periodic_update_timer timer(2, false);
  timer.set_storage(store());
  timer.set_tick_unit(100ms);  // the first tick at 200 ms; the due time stays in seconds
  std::atomic<int> calls{0};
  timer.set_update_callback([&] { ++calls; });
  const std::int64_t before = unix_now();
  timer.start_timer();
  // The due tick moves the stamp about 2 s ahead, so the ticks that follow every 200 ms find
  // nothing due and the count stays at 1 until the stop.
  ASSERT_TRUE(kelv::testing::wait_for([&] { return calls > 0; }, 10s));
  const std::int64_t due = std::stoll(stored().next_check_due_timestamp());
  // Stopped before the count is compared, so no callback can still be running.
  timer.stop();
  EXPECT_EQ(1, calls.load());
  EXPECT_GE(due, before + 2);
  EXPECT_LE(due, unix_now() + 2);
  EXPECT_TRUE(logged("Update Due : Checking for Updates"));
}

TEST_F(PeriodicUpdateTimer, DisabledChecksStartNoTimerAndAStoppedTimerRestarts) {
  PeriodicCheck off;
  off.set_check_periodically(false);
  off.set_interval_in_seconds(2);
  put(off);
  periodic_update_timer timer(2, false);
  timer.set_storage(store());
  timer.start_timer();
  EXPECT_FALSE(logged("Starting a periodic timer"));

  timer.reset_configuration();  // checks on again
  EXPECT_TRUE(stored().check_periodically());
  timer.set_tick_unit(10ms);
  std::atomic<int> ticks{0};
  timer.set_update_callback([&] { ++ticks; });
  timer.set_configuration([&] {
    PeriodicCheck due = timer.get_configuration();
    due.set_interval_in_seconds(0);  // each tick finds the check due again
    due.set_next_check_due_timestamp("0");
    return due;
  }());
  timer.start_timer();
  ASSERT_TRUE(kelv::testing::wait_for([&] { return ticks > 0; }, 10s));
  timer.stop();
  // Read after stop has returned. The pause that follows is ten tick units long, so a timer that
  // was still alive would show up as a higher count.
  const int stopped_at = ticks;
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(stopped_at, ticks.load());
  EXPECT_TRUE(timer.stop_requested());
  log.take();
  timer.start_timer();  // the same timer thread object, started again
  EXPECT_FALSE(logged("Starting a periodic timer"));
  // Starting again has to clear the stop request, or the restarted timer would end at once.
  EXPECT_FALSE(timer.stop_requested());
  // The restarted timer is given a due time of 0, the start of the epoch, so its next tick calls
  // back and shows that it really runs.
  timer.set_configuration([&] {
    PeriodicCheck due = timer.get_configuration();
    due.set_next_check_due_timestamp("0");
    return due;
  }());
  ASSERT_TRUE(kelv::testing::wait_for([&] { return ticks > stopped_at; }, 10s));
  timer.stop();
}

}  // namespace
}  // namespace kelv::pipeline
