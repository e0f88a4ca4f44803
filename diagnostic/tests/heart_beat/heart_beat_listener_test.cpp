/*
 * Drives the listener through its free functions and judges it by log records, events and how
 * often each probe was asked. Checks start in one of three ways: measure_heart_beat_and_wait runs
 * a given list and blocks for it, registered sources are asked by the sweep after the initial
 * delay, and on_power_event asks flagged endpoints. Where order matters, a gate holds one question
 * open while the test removes, stops or destroys something. Waits for the listener's thread poll
 * with a generous limit, so a slow machine delays a test rather than failing it.
 */
#include <unistd.h>

#include <future>
#include <stdexcept>
#include <thread>

#include "compat/utilkit/exception.h"
#include "heart_beat_fixture.h"
#include "router/request_impl.h"
#include "router/router.h"
#include "router/send.h"

namespace heart_beat_test {
namespace {

// Opens the gate when the test body ends, also after a failed assertion, so that the listener's
// worker is free before the listener goes.
struct open_at_end {
  // Shared with the hanging probe's answer, so the gate exists as long as a question may be
  // waiting in it.
  std::shared_ptr<gate> held;
  // Runs when the body's scope ends, before TearDown resets the listener. Opening a gate twice
  // does no harm.
  ~open_at_end() { held->open(); }
};

// The answer holds its own reference to the gate and returns true once released, so a late answer
// is a healthy one.
std::shared_ptr<probe> hanging_on(const std::shared_ptr<gate>& held) {
  auto made = std::make_shared<probe>();
  made->answer([held] {
    held->pass();
    return true;
  });
  return made;
}

// Walks one source through healthy, DEAD, healthy and DEAD again; an event belongs to a change of
// state, not to each check.
TEST_F(listener_test, FailingSourceIsReportedOnceAndRecoversOnce) {
  started_listener();
  auto src = std::make_shared<probe>();
  src->answer_always(false);
  const auto list = entries({{"src", src}});

  ASSERT_TRUE(diagnostic::measure_heart_beat_and_wait(list, 5s));
  EXPECT_EQ(log()->count("warning|src: not responding or something is wrong\n"), 1);
  const std::string dump = "kelvpilvex_" + std::to_string(getpid()) + "__log.zip";
  // Comparing the whole folder also proves that the failure left exactly one dump.
  EXPECT_EQ(dumps(), std::vector<std::filesystem::path>{dump});
  const std::vector<std::string> dead{
      "info|Sentry simple event error heart_beat_check - Source \"src\" failed to respond within "
      "the timeout, marked as DEAD\n"};
  EXPECT_EQ(log()->events(), dead);

  // Still failing: already DEAD, nothing new.
  ASSERT_TRUE(diagnostic::measure_heart_beat_and_wait(list, 5s));
  // Two questions but one event: the silence comes from the remembered state, not from a check
  // left out.
  EXPECT_EQ(src->asked, 2);
  EXPECT_EQ(log()->events(), dead);

  src->answer_always(true);
  ASSERT_TRUE(diagnostic::measure_heart_beat_and_wait(list, 5s));
  // The second healthy round must add nothing; the recovery was already reported by the first.
  ASSERT_TRUE(diagnostic::measure_heart_beat_and_wait(list, 5s));
  EXPECT_EQ(log()->count("warning|src: is back operational after marking as unresponsive\n"), 1);
  auto events = log()->events();
  // One DEAD event and one recovery.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1],
            "info|Sentry simple event info heart_beat_check - Source \"src\" has been recovered "
            "from hang and marked as operational\n");

  // Failing again is reported again, as fatal while the devices are under test.
  set_flag("test_device_state", true);
  src->answer_always(false);
  // The recovery cleared the DEAD state, so this failure is a new change. The flag was set with
  // the listener already running, so it takes effect without a restart.
  ASSERT_TRUE(diagnostic::measure_heart_beat_and_wait(list, 5s));
  events = log()->events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2].rfind("info|Sentry simple event fatal heart_beat_check - Source \"src\"", 0),
            0u);
}

// Checks how the reason in a DEAD event is put together for the two kinds of exception, and that
// the metadata and the watched requests are added to it.
TEST_F(listener_test, ThrowingSourcesAreDeadWithTheirReasons) {
  // Two requests the router watches.
  kelv::router::router::create_singleton("backend");
  // Kept so that the same requests can be handed to stop_watching at the end.
  std::vector<std::shared_ptr<kelv::router::request>> requests;
  for (const char* path : {"/r1", "/r2"}) {
    requests.push_back(kelv::router::request_impl::create_direct_request(path, {}, {}));
    kelv::router::router::s_instance->start_watching(requests.back());
  }
  // The expected text uses the names and the order the router gives, rather than assuming them.
  const auto watched = kelv::router::get_active_requests();
  ASSERT_EQ(watched.size(), 2u);

  auto kit = std::make_shared<probe>();
  kit->answer([]() -> bool { throw kelv::compat::utilkit::Exception("E"); });
  auto other = std::make_shared<probe>();
  other->answer([]() -> bool { throw std::runtime_error("X"); });
  diagnostic::heart_beat_listener::create_singleton("backend");
  diagnostic::add_heart_beat_source("kit", kit);
  diagnostic::add_heart_beat_source("other", other);
  // Set before the start, so the first sweep already finds the metadata.
  diagnostic::set_heart_beat_source_meta("kit", "M");
  diagnostic::start_heart_beat_listener();  // the first sweep follows the initial delay

  ASSERT_TRUE(kelv::testing::wait_for([&] { return log()->events().size() == 2; }, 20s));
  const auto events = log()->events();
  // The reason is built from three parts: the exception's text E, the metadata M in brackets, then
  // the two watched requests joined by a comma.
  EXPECT_EQ(events[0],
            "info|Sentry simple event error heart_beat_check - Source \"kit\" failed to respond "
            "within the timeout, marked as DEAD, reason: E (M) (" +
                watched[0] + "," + watched[1] + ")\n");
  // An exception of another type gives a fixed reason: its own text X does not appear, and neither
  // metadata nor requests follow.
  EXPECT_EQ(events[1],
            "info|Sentry simple event error heart_beat_check - Source \"other\" failed to respond "
            "within the timeout, marked as DEAD, reason: Heart beat callback threw an unexpected "
            "exception\n");
  // One record for two throwing sources: the utilkit exception is not treated as unexpected.
  EXPECT_EQ(
      log()->count("error|An unexpected exception has been caught during the heart beat check\n"),
      1);

  // The listener's reports read the active requests, so it goes before the router does.
  diagnostic::heart_beat_listener::s_instance.reset();
  for (const auto& request : requests) kelv::router::router::s_instance->stop_watching(request);
  kelv::router::router::s_instance.reset();
}

// First calls each function with no listener, then checks the rules for starting, stopping and
// registering on a real one.
TEST_F(listener_test, RegistrationRulesAndMissingListener) {
  using call = std::pair<std::function<void()>, std::string>;
  // Pairs each call with the prefix it logs, which can differ from the function's name:
  // start_heart_beat_listener logs start_heart_beat_listening.
  const std::vector<call> calls{
      {[] { diagnostic::start_heart_beat_listener(); }, "start_heart_beat_listening"},
      {[] { diagnostic::stop_heart_beat_listener(); }, "stop_heart_beat_listening"},
      {[] { EXPECT_FALSE(diagnostic::measure_heart_beat_and_wait({}, 1s)); },
       "measure_heart_beat_and_wait"},
      {[] { diagnostic::add_heart_beat_source("a", {}); }, "add_heart_beat_source"},
      {[] { diagnostic::remove_heart_beat_source("a"); }, "remove_heart_beat_source"},
      {[] { diagnostic::set_heart_beat_source_meta("a", "m"); }, "set_heart_beat_source_meta"},
      {[] { diagnostic::set_heart_beat_endpoints_callback([] { return entries({}); }); },
       "set_heart_beat_endpoints_callback"},
      {[] { diagnostic::clear_heart_beat_endpoints_callback(true); },
       "clear_heart_beat_endpoints_list_callback"},
      {[] { diagnostic::on_power_event(); }, "on_power_event"},
  };
  for (const auto& [function, prefix] : calls) {
    function();
    // The level and the colon enclose the prefix, so one call's record cannot be counted for
    // another.
    EXPECT_EQ(log()->count("error|" + prefix + ": heart beat listener is not created\n"), 1)
        << prefix;
  }

  // Created but not started, which is a state of its own: measuring is refused and the source is
  // not asked.
  diagnostic::heart_beat_listener::create_singleton("backend");
  auto src = std::make_shared<probe>();
  auto twin = std::make_shared<probe>();
  // Not listening yet: nothing is checked.
  EXPECT_FALSE(diagnostic::measure_heart_beat_and_wait(entries({{"src", src}}), 1s));
  EXPECT_EQ(src->asked, 0);

  diagnostic::start_heart_beat_listener();
  diagnostic::start_heart_beat_listener();
  EXPECT_EQ(log()->count("The heart beat listener is already running, ignoring the start"), 1);
  // A name twice in one list: the first entry alone is checked.
  ASSERT_TRUE(diagnostic::measure_heart_beat_and_wait(entries({{"src", src}, {"src", twin}}), 1s));
  // Read before src is registered, so a sweep cannot have added to the count.
  EXPECT_EQ(src->asked, 1);
  EXPECT_EQ(twin->asked, 0);

  diagnostic::add_heart_beat_source("src", src);
  // The first src is still alive, so the name stays with it and twin is turned away.
  diagnostic::add_heart_beat_source("src", twin);
  EXPECT_EQ(log()->count("warning|src is already scheduled for heart_beat check\n"), 1);
  {
    // The block ends the life of this probe, as registering it does not keep it alive. Its name
    // stays behind with no source, and the next add under that name may replace it.
    auto gone = std::make_shared<probe>();
    diagnostic::add_heart_beat_source("gone", gone);
  }
  diagnostic::add_heart_beat_source("gone", src);
  EXPECT_EQ(log()->count("Replacing invalid heart beat source entry with a new one for gone\n"), 1);
  diagnostic::remove_heart_beat_source("nobody");
  EXPECT_EQ(log()->count("warning|nobody was not scheduled for heart_beat check\n"), 1);
  diagnostic::set_heart_beat_source_meta("nobody", "m");
  EXPECT_EQ(log()->count("warning|nobody is missing, skipping meta data assignment...\n"), 1);
  diagnostic::set_heart_beat_endpoints_callback(nullptr);
  EXPECT_EQ(log()->count("error|An invalid endpoints callback has been provided\n"), 1);

  diagnostic::stop_heart_beat_listener();
  // The first stop ended the listening, so this one finds nothing to stop and just logs.
  diagnostic::stop_heart_beat_listener();
  EXPECT_EQ(log()->count("Cannot stop the heart beat listener, because it was not started yet\n"),
            1);
}

// Removal must also count for a sweep that has already begun.
TEST_F(listener_test, SourceRemovedDuringASweepIsSkipped) {
  auto held = std::make_shared<gate>();
  open_at_end opener{held};
  auto first = hanging_on(held);
  auto second = std::make_shared<probe>();
  diagnostic::heart_beat_listener::create_singleton("backend");
  diagnostic::add_heart_beat_source("a", first);
  diagnostic::add_heart_beat_source("b", second);
  diagnostic::start_heart_beat_listener();

  // Once "a" has arrived in the gate, the sweep is under way and "b" is still to come.
  ASSERT_TRUE(kelv::testing::wait_for([&] { return held->arrived() == 1; }, 20s));
  diagnostic::remove_heart_beat_source("b");
  held->open();
  ASSERT_TRUE(kelv::testing::wait_for(
      [&] { return log()->count("debug|b source has been removed, skipping it...\n") == 1; }, 20s));
  // Skipped means not asked and not judged: a removed source gives no DEAD event.
  EXPECT_EQ(second->asked, 0);
  EXPECT_TRUE(log()->events().empty());
}

TEST_F(listener_test, SweepsFollowTheInitialDelayThenThePeriod) {
  set_timings([](auto& timings) {
    timings.initial_delay = 300ms;
    timings.test_check_period = 100ms;
  });
  auto src = std::make_shared<probe>();
  // Read before the start, so the measured time cannot come out shorter than the real delay.
  const auto started = std::chrono::steady_clock::now();
  started_listener();
  diagnostic::add_heart_beat_source("src", src);
  ASSERT_TRUE(kelv::testing::wait_for([&] { return src->asked == 1; }, 20s));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  // The next sweep is a (60 s) period away.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(src->asked, 1);

  // With devices under test the period is the short one, from the first sweep on.
  diagnostic::heart_beat_listener::s_instance.reset();
  set_flag("test_device_state", true);
  // A new listener has no sources, so src is registered again below.
  started_listener();
  diagnostic::add_heart_beat_source("src", src);
  // The count goes on from 1, so 4 means three more sweeps, due after about 300, 400 and 500 ms.
  // With the 60 s period only one would fit into the 20 s wait.
  EXPECT_TRUE(kelv::testing::wait_for([&] { return src->asked >= 4; }, 20s));
}

// A stop during an open question must return early and leave both sources unjudged.
TEST_F(listener_test, StopWhileASweepWaitsForAHungSourceGivesNoVerdict) {
  auto held = std::make_shared<gate>();
  open_at_end opener{held};
  auto hung = hanging_on(held);
  auto behind = std::make_shared<probe>();
  started_listener();
  diagnostic::add_heart_beat_source("a", hung);
  diagnostic::add_heart_beat_source("b", behind);
  // Without this wait the stop could come before the sweep, and nothing would be interrupted.
  ASSERT_TRUE(kelv::testing::wait_for([&] { return held->arrived() == 1; }, 20s));

  const auto stopping = std::chrono::steady_clock::now();
  diagnostic::stop_heart_beat_listener();
  // The answer timeout is 20 s: the stop did not wait for it.
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 10s);
  EXPECT_EQ(log()->count("info|The heart beat listener has been stopped\n"), 1);
  EXPECT_EQ(log()->count("Skipping the sources heart beat check due to the stop event\n"), 1);
  // The hung source is not called dead just because the listener stopped waiting for it.
  EXPECT_EQ(log()->count("not responding"), 0);
  EXPECT_EQ(behind->asked, 0);
}

TEST_F(listener_test, HungQuestionHoldsBackLaterOnesAndDestruction) {
  // Short enough for "a" to time out while the gate is still closed, and well inside the 5 s given
  // to the measurement.
  set_timings([](auto& timings) { timings.answer_timeout = 200ms; });
  auto held = std::make_shared<gate>();
  open_at_end opener{held};
  auto hung = hanging_on(held);
  auto behind = std::make_shared<probe>();
  started_listener();

  ASSERT_TRUE(diagnostic::measure_heart_beat_and_wait(entries({{"a", hung}, {"b", behind}}), 5s));
  // The one event belongs to "a"; "b" was held back behind it and is not blamed.
  ASSERT_EQ(log()->events().size(), 1u);
  EXPECT_NE(log()->events()[0].find("Source \"a\" failed to respond within the timeout"),
            std::string::npos);
  // The question of "b" never started: no verdict, and it is not asked late.
  EXPECT_EQ(log()->count("debug|b: no verdict"), 1);

  // Destruction waits for the open question, so it runs on a thread of its own and the test stays
  // free to open the gate.
  auto destroyed =
      std::async(std::launch::async, [] { diagnostic::heart_beat_listener::s_instance.reset(); });
  // Keep this an EXPECT: leaving the test here would destroy the future first, which waits for its
  // task, while the gate is opened only after that by opener.
  EXPECT_EQ(destroyed.wait_for(300ms), std::future_status::timeout);
  held->open();
  ASSERT_EQ(destroyed.wait_for(20s), std::future_status::ready);
  // Read after the listener is gone, so no late question to "b" can still follow.
  EXPECT_EQ(behind->asked, 0);
}

TEST_F(listener_test, PowerEventChecksOnlyFlaggedEndpoints) {
  auto flagged = std::make_shared<probe>();
  flagged->check_on_power_event = true;
  auto plain = std::make_shared<probe>();
  auto registered = std::make_shared<probe>();
  // Flagged like the endpoint below, so that being registered is the one reason for it not to be
  // asked.
  registered->check_on_power_event = true;
  started_listener();
  diagnostic::add_heart_beat_source("registered", registered);
  // The callback holds copies of the shared pointers and builds a fresh list on each call.
  diagnostic::set_heart_beat_endpoints_callback([=] {
    return entries({{"flagged", flagged}, {"plain", plain}});
  });

  diagnostic::on_power_event();
  // Checked without polling: on_power_event has already waited for the answer when it returns.
  EXPECT_EQ(flagged->asked, 1);
  EXPECT_EQ(plain->asked, 0);
  EXPECT_EQ(registered->asked, 0);

  diagnostic::clear_heart_beat_endpoints_callback(true);
  diagnostic::on_power_event();
  // Still 1: with the callback cleared, a power event finds no endpoints to ask.
  EXPECT_EQ(flagged->asked, 1);
}

}  // namespace
}  // namespace heart_beat_test
