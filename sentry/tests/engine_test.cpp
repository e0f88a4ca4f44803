/*
 * Drives the crash reporter from its static calls to the envelopes that reach a local recorder,
 * through consent, queueing, sampling, system facts, attachments and teardown. The tests build the
 * one global reporter with the fixture's make(), and TearDown removes it again. Two kinds of
 * evidence are used: the recorder shows what left the process, and a hook, where one is given,
 * receives the JSON texts inside the process. Log text is read with take(), which also empties the
 * capture, so a call whose result is ignored just drops the lines of earlier steps.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "compat/crashclient/sentry.h"
#include "compat/crashclient/tuning.h"
#include "dalvo/paths.h"
#include "feature_flags/features.h"
#include "filesystem/operations.h"
#include "filesystem/path.h"
#include "host/machine.h"
#include "sentry/src/sentry.h"
#include "sentry/src/sentry_impl.h"
#include "support/envelope_recorder.h"
#include "support/files.h"
#include "support/host_root.h"
#include "support/log_capture.h"
#include "support/require.h"
#include "support/wait.h"
#include "sys_report/sys_report.h"

namespace {

using kelv::crash_reporting::sentry;
namespace levels = kelv::crash_reporting;

// A system report with a fixed hardware summary.
class fixture_report : public kelv::SysReport {
 public:
  // The hardware summary is the one input a test can choose; the other overrides return empty
  // results or false.
  explicit fixture_report(HardwareInfo info) : m_info(std::move(info)) {}
  HardwareInfo GetHardwareInfo() override { return m_info; }
  Item GetOsInfo() override { return {}; }
  Item GetSystemInfo() override { return {}; }
  Item GetBluetoothInfo() override { return {}; }
  Item GetDeviceInfo(const std::string&) override { return {}; }
  std::string GetBluetoothPermissions() override { return {}; }
  bool GetFileVaultStatus() override { return false; }

 private:
  HardwareInfo m_info;
};

// Every hook call, as parsed JSON.
struct hook_calls {
  // Guards calls, because the hook may run on a different thread from the test that reads the
  // results.
  std::mutex mutex;
  std::vector<nlohmann::json> calls;

  // The returned function keeps a bare pointer to this object, so it must not be called once the
  // object is gone.
  std::function<void(const char*)> hook() {
    return [this](const char* text) {
      std::lock_guard lock(mutex);
      // parse() throws on text that is not JSON, so a malformed hook text does not end up in the
      // list unnoticed.
      calls.push_back(nlohmann::json::parse(text));
    };
  }
  // The hook also receives documents that are not events, such as the system facts, and event_id
  // tells them apart. contains() is false for a JSON value that is not an object, so strings and
  // arrays are passed over. The result is a copy, which the caller can walk without the lock.
  std::vector<nlohmann::json> events() {
    std::lock_guard lock(mutex);
    std::vector<nlohmann::json> result;
    for (const auto& call : calls) {
      if (call.contains("event_id")) result.push_back(call);
    }
    return result;
  }
  std::vector<nlohmann::json> all() {
    std::lock_guard lock(mutex);
    return calls;
  }
};

class Engine : public ::testing::Test {
 protected:
  // Short retry delays keep tests with a recorder quick. set_tuning() returns the settings it
  // replaces, and TearDown puts those back.
  void SetUp() override {
    auto fast = kelv::compat::crashclient::current_tuning();
    fast.first_retry = std::chrono::milliseconds(50);
    fast.longest_retry = std::chrono::milliseconds(200);
    m_tuning = kelv::compat::crashclient::set_tuning(fast);
  }
  void TearDown() override {
    // The reporter goes first, while the flags and the client it may use still exist. Without the
    // resets, state such as the sentry_disabled flag would carry over into the next test.
    sentry::s_instance.reset();
    kelv::util::feature_flags::features::s_instance.reset();
    sentry_shutdown();
    kelv::compat::crashclient::set_tuning(m_tuning);
  }

  // The reference points into the global instance, so it dangles as soon as a test resets or
  // releases s_instance.
  sentry& make(const std::string& dsn = {}, std::function<void(const char*)> hook = {},
               kelv::SysReport* report = nullptr) {
    kelv::util::singleton<sentry>::create_singleton(dsn, std::move(hook), kelv::filesystem::path(),
                                                    "1.0", "", report);
    return *sentry::s_instance;
  }

  static std::string database() {
    return kelv::configuration::paths::current_user_storage_directory() + "/sentry_db_" +
           "sentry_tests";
  }

  // The os_version given here comes back as osVersion in the system facts test.
  kelv::testing::host_root root{R"({"console_user": "nobody", "os_version": "13.6.0"})"};
  kelv::testing::log_capture log;

 private:
  kelv::compat::crashclient::tuning m_tuning;
};

TEST_F(Engine, WithoutANameEventsAreDroppedAndBreadcrumbsQueue) {
  // The recorder's DSN is not passed to make(), so a connection seen at the end could come only
  // from a reporter that sends without being given a target.
  kelv::testing::envelope_recorder server;
  sentry& reporter = make();
  sentry::simple_event(levels::fatal, "settings", "lost %d", 1);
  EXPECT_EQ(reporter.engine().pending_events(), 0u);
  EXPECT_EQ(log.take(), "info|Sentry simple event fatal settings - lost 1\n");

  // The 0 in the expected log line is the number of the info level.
  sentry::breadcrumb(levels::info, "settings", "b");
  EXPECT_EQ(log.take(),
            "info|Registering new breadcrumb (0 - settings): b\n"
            "info|Breadcrumb pushed to queue (1)\n");
  // With the breadcrumb above this makes 150, of which 100 stay: the queue is capped and does not
  // grow with use.
  for (int i = 0; i < 149; ++i) sentry::breadcrumb(levels::info, "settings", "crumb %d", i);
  EXPECT_EQ(reporter.engine().pending_breadcrumbs(), 100u);

  reporter.startup();
  // Even consent has no effect without a DSN: the event that follows must not open a connection.
  reporter.on_opt_in_changed(true);
  sentry::simple_event(levels::fatal, "settings", "still nothing");
  reporter.on_opt_in_changed(false);
  EXPECT_EQ(server.connections(), 0);
}

TEST_F(Engine, ConsentSendsTheQueuedEventsWithScopeAndAttachment) {
  kelv::testing::envelope_recorder server;
  ASSERT_TRUE(server.running());
  // This file supplies the second envelope item, settings.db, that is checked for each request
  // below.
  kelv::testing::write_file(kelv::configuration::paths::settings_file(), "settings fixture");
  sentry& reporter = make(server.dsn());
  for (int i = 1; i <= 3; ++i) sentry::breadcrumb(levels::info, "settings", "crumb %d", i);
  // Two more than the queue holds. The oldest go, so events 3 to 12 are left.
  for (int i = 1; i <= 12; ++i) sentry::simple_event(levels::fatal, "settings", "event %d", i);
  EXPECT_EQ(reporter.engine().pending_events(), 10u);
  EXPECT_EQ(server.connections(), 0);

  log.take();
  reporter.on_opt_in_changed(true);
  EXPECT_NE(log.take().find("info|Opted in, starting Sentry.\n"), std::string::npos);
  ASSERT_TRUE(server.wait_for_requests(10));
  // Ten requests have arrived by now; the extra pause gives a surplus one time to show up, which
  // the exact count below would catch.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto requests = server.requests();
  // ASSERT, because the loop and the checks after it index into this list.
  ASSERT_EQ(requests.size(), 10u);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& items = requests[i]["envelope"]["items"];
    const auto& event = items[0]["json"];
    // Events 1 and 2 were dropped, so request 0 carries "event 3" and request 9 carries "event
    // 12". This also proves that the queue is sent in order.
    EXPECT_EQ(event["message"]["formatted"], "event " + std::to_string(i + 3));
    EXPECT_EQ(event["level"], "fatal");
    const auto& crumbs = event["breadcrumbs"]["values"];
    // The breadcrumbs were recorded before consent, yet each queued event carries all three,
    // oldest first.
    ASSERT_EQ(crumbs.size(), 3u);
    EXPECT_EQ(crumbs[0]["message"], "crumb 1");
    EXPECT_EQ(crumbs[2]["message"], "crumb 3");
    EXPECT_TRUE(event["tags"].contains("coreCount"));
    EXPECT_TRUE(event["tags"].contains("memoryMB"));
    // The exact size makes the test fail when a further tag is sent along, not just when one of
    // the two is missing.
    EXPECT_EQ(event["tags"].size(), 2u);
    EXPECT_EQ(event["user"]["id"], kelv::util::platform::get_machine_uuid());
    EXPECT_TRUE(event["extra"]["SystemInfo"].contains("applicationMemoryMB"));
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[1]["header"]["filename"], "settings.db");
  }

  // After an opt-out, events queue again (10 at most) and go with the next opt-in.
  reporter.on_opt_in_changed(false);
  for (int i = 1; i <= 11; ++i) sentry::simple_event(levels::fatal, "settings", "later %d", i);
  EXPECT_EQ(reporter.engine().pending_events(), 10u);
  reporter.on_opt_in_changed(true);
  ASSERT_TRUE(server.wait_for_requests(20));
  // Requests 0 to 9 belong to the first batch, so index 10 is the first of the second. Eleven
  // events went into a queue of ten, "later 1" was dropped, and "later 2" leads.
  EXPECT_EQ(server.requests()[10]["envelope"]["items"][0]["json"]["message"]["formatted"],
            "later 2");
}

TEST_F(Engine, SamplingByLevelSeenThroughTheHook) {
  KELV_REQUIRE(kelv::testing::needs::no_sanitizer());  // 6,000 events, two threads each
  hook_calls seen;
  kelv::testing::envelope_recorder server;
  sentry& reporter = make(server.dsn(), seen.hook());
  reporter.on_opt_in_changed(true);
  log.take();
  sentry::simple_event(levels::debug, "t", "never");
  EXPECT_NE(log.take().find("info|Sentry roll 1.000 > 0.100 - not sending.\n"), std::string::npos);

  // Counts by difference, because the hook's list keeps growing over the whole test. This needs
  // simple_event() to have called the hook by the time it returns.
  const auto passed = [&](levels::level_t level, int count) {
    const std::size_t before = seen.events().size();
    for (int i = 0; i < count; ++i) sentry::simple_event(level, "t", "sampled");
    return seen.events().size() - before;
  };
  // Fatal events are not sampled: all 50 must come through.
  EXPECT_EQ(passed(levels::fatal, 50), 50u);
  // Bounds about five standard deviations wide: a false failure is a one-in-a-million run.
  const auto errors = passed(levels::error, 3000);
  // The range is centred on 300 of 3000, a rate of one in ten. The standard deviation is then the
  // square root of 3000 * 0.1 * 0.9, about 16.4, so 80 to either side is 4.9 deviations.
  EXPECT_GE(errors, 220u);
  EXPECT_LE(errors, 380u);
  const auto infos = passed(levels::info, 3000);
  // Fits a rate near one in a hundred, which gives 30 of 3000 on average with a standard deviation
  // of about 5.4.
  EXPECT_GE(infos, 8u);
  EXPECT_LE(infos, 60u);

  // Fatal again, so that sampling cannot drop it and back() below is sure to be this event.
  sentry::exception_event(levels::fatal, "settings", "std::exception", "went %s", "wrong");
  const auto last = seen.events().back();
  EXPECT_EQ(last["exception"]["type"], "std::exception");
  EXPECT_EQ(last["exception"]["value"], "went wrong");
  EXPECT_EQ(last["exception"]["module"], "settings");
  reporter.on_opt_in_changed(false);
  // Consent was given and the DSN names the recorder, yet nothing connects: with a hook set, the
  // events go to the hook instead of the network.
  EXPECT_EQ(server.connections(), 0);
}

TEST_F(Engine, DisabledFlagLeavesOnlyTheConsent) {
  // The flag has to be in place before the consent change, which is where the reporter is expected
  // to consult it.
  kelv::util::feature_flags::features::create_singleton();
  kelv::util::feature_flags::features::s_instance->add_feature_definition("sentry_disabled", true);
  kelv::testing::envelope_recorder server;
  sentry& reporter = make(server.dsn());
  log.take();
  reporter.on_opt_in_changed(true);
  sentry::simple_event(levels::fatal, "t", "kept back");
  reporter.on_opt_in_changed(false);
  const std::string lines = log.take();
  EXPECT_NE(lines.find("info|Sentry disabled through feature flag, ignoring opt-in change.\n"),
            std::string::npos);
  // The start message must be absent as well: the ignored opt-in may not start the client halfway.
  EXPECT_EQ(lines.find("Opted in"), std::string::npos);
  // The event is held back, not lost; it waits in the queue as it would without consent.
  EXPECT_EQ(reporter.engine().pending_events(), 1u);
  EXPECT_EQ(server.connections(), 0);
}

TEST_F(Engine, NoRouterAndALinkOnTheDatabasePath) {
  kelv::testing::envelope_recorder server;
  sentry& reporter = make(server.dsn());
  reporter.startup();
  EXPECT_EQ(log.take(), "error|Router isn't valid. Path: /crash_reporting/status.\n");

  sentry::simple_event(levels::fatal, "t", "waiting");
  const std::string folder = kelv::configuration::paths::current_user_storage_directory();
  // The link gets a real folder as its target, so the refusal below cannot be put down to a
  // dangling link.
  kelv::testing::make_folders(root / "elsewhere");
  // symlink() does not create parent folders, so the one above the storage directory has to exist
  // first.
  kelv::testing::make_folders(std::filesystem::path(folder).parent_path().string());
  ASSERT_EQ(::symlink((root / "elsewhere").c_str(), folder.c_str()), 0);
  EXPECT_THROW(reporter.on_opt_in_changed(true), std::exception);
  // The failed start leaves the queue as it was, which lets a later opt-in still deliver the
  // event.
  EXPECT_EQ(reporter.engine().pending_events(), 1u);
  // The check looks at the link's target: no database folder may have been created through the
  // link before the exception.
  EXPECT_FALSE(std::filesystem::exists(root / "elsewhere/sentry_db_sentry_tests"));

  ASSERT_EQ(::unlink(folder.c_str()), 0);
  // The same call works once the link is gone, so the earlier failure does not stick to the
  // reporter.
  reporter.on_opt_in_changed(true);
  EXPECT_EQ(reporter.engine().pending_events(), 0u);
  ASSERT_TRUE(server.wait_for_requests(1));

  // Destruction does not wait for a consent answer that never comes.
  auto done = std::async(std::launch::async, [] { sentry::s_instance.reset(); });
  // The reset runs on a second thread so that the wait can have a limit; a destructor that blocks
  // is reported after ten seconds. TearDown later resets a pointer that is already empty, which
  // does nothing.
  EXPECT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST_F(Engine, SystemFactsFromTheReportAndPlatform) {
  hook_calls seen;
  kelv::SysReport::HardwareInfo info;
  // A record without a name, which must not show up in the facts.
  info.cpus.push_back({});
  // Just the name is expected in the facts; the numbers in this record do not appear there.
  info.cpus.push_back({0, 8, 6, "Brand CPU", ""});
  info.gpus.push_back({0, "First GPU", ""});
  // The expected list ends with the first GPU, so this second record must stay out although it has
  // more fields filled in.
  info.gpus.push_back({4096, "Second GPU", "vp"});
  sentry& reporter = make("http://key@127.0.0.1:9/1", seen.hook(), new fixture_report(info));
  reporter.on_opt_in_changed(true);
  sentry::simple_event(levels::fatal, "t", "facts");
  nlohmann::json facts;
  // Picks the system facts out of the hook's documents by their osName key; if there are several,
  // the last one wins.
  for (const auto& call : seen.all()) {
    if (call.contains("osName")) facts = call;
  }
  // A json variable starts as null, so this catches the case where no document matched before the
  // keys are read.
  ASSERT_FALSE(facts.is_null());
  EXPECT_EQ(facts["gpus"], nlohmann::json::parse(R"([{"gpuName": "First GPU"}])"));
  EXPECT_EQ(facts["cpus"], nlohmann::json::parse(R"([{"name": "Brand CPU"}])"));
  EXPECT_FALSE(facts.contains("motherboard"));
  EXPECT_EQ(facts["osName"], "Darwin");
  EXPECT_EQ(facts["osVersion"], "13.6.0");
  // Memory use differs from run to run, so the test asks for the key and not for a value.
  EXPECT_TRUE(facts.contains("applicationMemoryMB"));
}

TEST_F(Engine, EmptyHardwareRecordLeavesThePlatformFacts) {
  hook_calls seen;
  sentry& reporter = make("http://key@127.0.0.1:9/1", seen.hook(),
                          new fixture_report(kelv::SysReport::HardwareInfo{}));
  reporter.on_opt_in_changed(true);
  sentry::simple_event(levels::fatal, "t", "facts");
  nlohmann::json facts;
  for (const auto& call : seen.all()) {
    if (call.contains("osName")) facts = call;
  }
  // Removed so that the exact key list below covers just the platform facts.
  facts.erase("applicationMemoryMB");
  std::vector<std::string> keys;
  // The library keeps object keys sorted, so the list can be compared with a fixed order.
  for (const auto& [key, value] : facts.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"coreCount", "memoryMB", "osName", "osVersion"}));
}

TEST_F(Engine, ProvidersThatHangOrThrowBecomeFailureObjects) {
  hook_calls seen;
  sentry& reporter = make("http://key@127.0.0.1:9/1", seen.hook());
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  // The lambda holds its own copy of the shared future, so it stays valid if the provider outlives
  // this test body. Its wait of 3 seconds must stay longer than the 1500 ms allowed below, or a
  // reporter that simply waits would pass.
  reporter.engine().add_json_attachment("slow", [released] {
    released.wait_for(std::chrono::seconds(3));
    return nlohmann::json("late");
  });
  // The return type is written out because a body that only throws would be deduced as void.
  reporter.engine().add_json_attachment(
      "boom", []() -> nlohmann::json { throw std::runtime_error("boom"); });
  // An int is not a std::exception and has no what(), which is why its failure object says
  // "unknown".
  reporter.engine().add_json_attachment("odd", []() -> nlohmann::json { throw 42; });
  const auto begin = std::chrono::steady_clock::now();
  sentry::simple_event(levels::error, "t", "with providers");
  // Bounds the whole call: one hanging provider may delay the event, but not until the provider is
  // done.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(1500));
  // Lets the slow provider finish now instead of sitting out its 3 seconds.
  release->set_value();
  const auto calls = seen.all();
  // Compares whole documents, so a failure object with an additional key does not count. No
  // consent was given in this test, so the hook is served without it.
  const auto has = [&](const nlohmann::json& value) {
    return std::find(calls.begin(), calls.end(), value) != calls.end();
  };
  EXPECT_TRUE(has(nlohmann::json::parse(R"({"error": "timeout"})")));
  EXPECT_TRUE(has(nlohmann::json::parse(R"({"error": "exception", "what": "boom"})")));
  EXPECT_TRUE(has(nlohmann::json::parse(R"({"error": "exception", "what": "unknown"})")));
}

TEST_F(Engine, AttachmentsAndTheManualReport) {
  sentry& reporter = make();
  const std::string temp = kelv::filesystem::temp_directory_path().string();
  const std::string pid = std::to_string(::getpid());
  std::vector<std::string> expected;
  // The names contain the process id, and the comparison below also fixes their order.
  for (const char* ending : {"_log.zip", "_high_cpu_log.zip", "_purple_screen_log.zip"}) {
    expected.push_back(temp + "/com.kelv.xlog.temp/kelvpilvex_" + pid + ending);
  }
  std::vector<std::string> listed;
  for (const auto& file : reporter.engine().get_attachments()) listed.push_back(file.string());
  EXPECT_EQ(listed, expected);

  // Two of the files to copy exist from here on; the three zip logs do not, which leads to two
  // copies and three logged failures.
  kelv::testing::write_file(kelv::configuration::paths::settings_file(), "settings");
  kelv::testing::write_file(kelv::configuration::paths::pipeline_update_current_file(), "current");
  log.take();
  auto copies = reporter.manual_event_begin();
  ASSERT_EQ(copies.size(), 2u);
  const std::string folder = temp + "/kelv_error_report";
  EXPECT_EQ(copies.front().string(), folder + "/settings.db");
  EXPECT_EQ(copies.back().string(), folder + "/current.json");
  for (const auto& copy : copies) {
    struct stat status {};
    // lstat() describes the entry itself, so a link in place of a copy could not pass with the
    // mode of its target.
    ASSERT_EQ(::lstat(copy.string().c_str(), &status), 0);
    // The copies must be readable by their owner and closed to everything else, writing included.
    EXPECT_EQ(status.st_mode & 0777, 0400u);
  }
  int failures = 0;
  for (const auto& line : log.lines()) {
    // rfind() with position 0 is a prefix test; the rest of the line depends on the file and the
    // system.
    if (line.rfind("info|Sentry exception event error boost::filesystem::filesystem_error - "
                   "Unable to copy attachments to temp folder: ",
                   0) == 0) {
      ++failures;
    }
  }
  EXPECT_EQ(failures, 3);

  // The copy from the first run is still there with mode 0400, so the second run has to replace a
  // read-only file.
  kelv::testing::write_file(kelv::configuration::paths::settings_file(), "settings, second run");
  ASSERT_EQ(::unlink((folder + "/current.json").c_str()), 0);
  kelv::testing::write_file(root / "victim", "unchanged");
  // A link now sits where the second copy would go. Writing through it would change the victim
  // file; the expected result is one copy fewer and an unchanged victim.
  ASSERT_EQ(::symlink((root / "victim").c_str(), (folder + "/current.json").c_str()), 0);
  copies = reporter.manual_event_begin();
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(kelv::testing::read_file(folder + "/settings.db"), "settings, second run");
  EXPECT_EQ(kelv::testing::read_file(root / "victim"), "unchanged");
  reporter.manual_event_end(false);
}

TEST_F(Engine, FormattingFailureStillReportsAndTeardownUnderReporters) {
  const char* previous = std::setlocale(LC_ALL, nullptr);
  // setlocale() returns storage that a later call may overwrite, so the name is copied before the
  // locale changes.
  const std::string saved = previous != nullptr ? previous : "C";
  std::setlocale(LC_ALL, "C");
  make();
  log.take();
  // The "C" locale cannot encode U+20AC, so formatting %lc fails. The event must still be
  // reported, with a fixed text in place of the message.
  sentry::simple_event(levels::error, "t", "%lc", static_cast<wint_t>(0x20AC));
  EXPECT_EQ(log.take(),
            "info|Sentry simple event error t - Error occurred during format string!\n");
  std::setlocale(LC_ALL, saved.c_str());

  std::atomic<bool> stop{false};
  std::vector<std::thread> reporters;
  for (int t = 0; t < 8; ++t) {
    reporters.emplace_back([&stop, t] {
      while (!stop) {
        sentry::breadcrumb(levels::info, "settings", "thread %d", t);
        sentry::simple_event(levels::error, "t", "thread %d", t);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // release() empties the global pointer before the object is destroyed. The threads can thus meet
  // both cases: a call already inside the reporter, and a call that finds no instance.
  std::unique_ptr<sentry> owned(sentry::s_instance.release());
  owned.reset();
  // Keeps the threads reporting for a while with no instance present. The test has no expectation
  // here; it passes by neither crashing nor hanging.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stop = true;
  // The threads refer to the local stop flag, and destroying a thread that was not joined ends the
  // process.
  for (auto& thread : reporters) thread.join();
}

}  // namespace
