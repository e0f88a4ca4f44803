/*
 * Tests the journal that watches for actions running past their time limit. A test adds records,
 * moves a fake clock forward and lets the watch routine find what hangs, then reads the outcome
 * from the captured log, the logged crash events and the dump folder. The flag has to be on and
 * the journal created before records are kept. Clock, look interval and traced check are static
 * settings, so TearDown puts them back for the next test.
 */
#include "router/actions_journal_watchdog.h"

#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "../routing/routing_fixture.h"
#include "compat/libsystem/sysctl.h"
#include "dalvo/paths.h"
#include "diagnostic/process_restarter.h"
#include "feature_flags/features.h"
#include "sentry/src/sentry.h"
#include "support/host_root.h"
#include "support/wait.h"

namespace {

using kelv::router::actions_journal_watchdog;
using kelv::router::scoped_record;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using features = kelv::util::feature_flags::features;

class journal_test : public ::testing::Test {
 protected:
  void SetUp() override {
    // A client that is never started keeps its events and logs each one.
    kelv::crash_reporting::sentry::create_singleton(
        "https://0123456789abcdef0123456789abcdef@127.0.0.1:9/1");
    // The clock decides when a record is overdue, while the routine still wakes in real time every
    // 50 ms. The lambda holds `this`, so TearDown removes it before the fixture is gone.
    actions_journal_watchdog::set_clock([this] { return m_now.load(); });
    actions_journal_watchdog::set_look_interval(50ms);
  }
  void TearDown() override {
    // The journal goes first, since its routine may still be using the clock and the crash client
    // that are taken down after it.
    actions_journal_watchdog::s_instance.reset();
    features::s_instance.reset();
    kelv::crash_reporting::sentry::s_instance.reset();
    actions_journal_watchdog::set_clock(nullptr);
    actions_journal_watchdog::set_look_interval(10s);
    actions_journal_watchdog::set_traced_check(nullptr);
  }

  static void enable_journal() {
    features::create_singleton();
    features::s_instance->add_feature_definition("requests_journaling_enabled", true);
  }
  // The events sent, as the client logs them.
  std::vector<std::string> events() {
    std::vector<std::string> found;
    for (const auto& line : log->records()) {
      if (line.rfind("info|Sentry simple event ", 0) == 0) found.push_back(line);
    }
    return found;
  }
  // How often `text` was logged.
  std::size_t logged(const std::string& text) {
    std::size_t count = 0;
    for (const auto& line : log->records()) {
      // Counts repeats inside one record too, going on one character after each match. Many
      // callers use the result just as found or not found.
      for (auto at = line.find(text); at != std::string::npos; at = line.find(text, at + 1)) {
        ++count;
      }
    }
    return count;
  }
  static std::vector<fs::path> dumps() {
    std::vector<fs::path> found;
    std::error_code error;
    for (const auto& entry :
         fs::directory_iterator(kelv::configuration::paths::dump_folder(), error)) {
      found.push_back(entry.path().filename());
    }
    return found;
  }

  kelv::testing::host_root root;
  routing_test::captured_log log;
  // Atomic because the tests move it while the watch routine reads it. The fixed start makes
  // record ids predictable.
  std::atomic<std::time_t> m_now{1700000000};
};

TEST_F(journal_test, FlagOffRecordsNothing) {
  {
    // No journal exists at this point, and the record must cope with that: its id stays empty.
    scoped_record nothing("/p", 1s);
    EXPECT_EQ(nothing.id(), "");
  }
  actions_journal_watchdog::create_singleton("backend");
  auto& journal = *actions_journal_watchdog::s_instance;
  EXPECT_EQ(journal.add_record("/p", 1s), "");
  journal.start_watching();
  scoped_record recorded("/p", 1s);
  EXPECT_EQ(recorded.id(), "");
  // Four look intervals, enough for a routine started despite the flag to log its first line.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(logged("watch_routine started"));
}

TEST_F(journal_test, RecordsOfOnePathInOneSecondStaySeparate) {
  enable_journal();
  actions_journal_watchdog::create_singleton("backend");
  auto& journal = *actions_journal_watchdog::s_instance;
  const std::string first = journal.add_record("/p", 1s);
  const std::string second = journal.add_record("/p", 1s);
  EXPECT_NE(first, second);
  // An id is the path, the clock's second and, after "#", a part that differs. Without that part
  // both records would share "/p1700000000", and removing the first would drop the second as well.
  EXPECT_EQ(first.rfind("/p1700000000#", 0), 0u);
  journal.remove_record(first);
  m_now += 2;
  journal.start_watching();
  // The second action is still recorded, so its hang is seen.
  ASSERT_TRUE(kelv::testing::wait_for([&] { return !events().empty(); }, 20s));
}

TEST_F(journal_test, HungRecordIsDumpedReportedAndDropped) {
  enable_journal();
  actions_journal_watchdog::create_singleton("backend");
  auto& journal = *actions_journal_watchdog::s_instance;
  journal.add_record("/p", 1s);
  const std::string in_time = journal.add_record("/q", 60s);
  journal.start_watching();
  // Several looks go by in real time while the fake clock stands still, so nothing may be overdue
  // yet.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(logged("Found hanged action"));

  // "/p" is now 2 s old with a limit of 1 s and is hung; "/q" is 2 s into its 60 s and is not.
  m_now += 2;
  ASSERT_TRUE(kelv::testing::wait_for([&] { return !events().empty(); }, 20s));
  EXPECT_TRUE(
      logged("error|Found hanged action which is in progress more than 1 seconds, path /p"));
  const std::string dump = "kelvpilvex_" + std::to_string(getpid()) + "_purple_screen_log.zip";
  EXPECT_EQ(dumps(), std::vector<fs::path>{dump});
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0],
            "info|Sentry simple event error purple_screen - Found hanged action which is in "
            "progress more than 1, action name /p\n");

  // A 60 s record is not hung at +60 s, it is at +61 s; the routine is still on.
  m_now += 58;
  // About six looks at exactly +60 s. The count staying at 1 also shows that "/p" was dropped
  // after its report, or it would be reported at each look.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(events().size(), 1u);
  m_now += 1;
  ASSERT_TRUE(kelv::testing::wait_for([&] { return events().size() == 2; }, 20s));
  EXPECT_TRUE(logged("more than 60 seconds, path /q"));
  journal.remove_record(in_time);
  EXPECT_FALSE(logged("watch_routine ended"));
}

TEST_F(journal_test, TracedProcessIsReportedEachLookWithoutDump) {
  enable_journal();
  actions_journal_watchdog::set_traced_check([] { return true; });
  actions_journal_watchdog::create_singleton("backend");
  auto& journal = *actions_journal_watchdog::s_instance;
  journal.add_record("/p", 1s);
  m_now += 2;
  journal.start_watching();
  const std::string line =
      "error|Found hanged action which is in progress for more than 1 seconds, path /p, not "
      "firing restart due debug";
  // Three lines from a single record: while the process is traced, the record is kept and reported
  // again at each look, with no event and no dump.
  ASSERT_TRUE(kelv::testing::wait_for([&] { return logged(line) >= 3; }, 10s));
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(dumps().empty());
}

TEST_F(journal_test, TracerIsSeenInTheProcessRecord) {
  EXPECT_FALSE(kelv::compat::libsystem::process_is_traced(getpid()));
  EXPECT_FALSE(kelv::compat::libsystem::process_is_traced(-1));
  // The child has itself traced, so the test process is left as it was. It leaves through _exit,
  // which skips the exit handlers and buffers copied from the parent. Its status is 0 if the
  // tracer was seen, 1 if not and 2 if ptrace was refused.
  const pid_t child = fork();
  if (child == 0) {
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(2);
    _exit(kelv::compat::libsystem::process_is_traced(getpid()) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // 2: tracing is not allowed here (a sandbox); nothing to check then.
  if (WEXITSTATUS(status) != 2) {
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

TEST_F(journal_test, HungRecordWithRestarterEndsTheWatch) {
  enable_journal();
  // With a restarter present, a hung record leads to a restart request and the routine ends by
  // itself. That has its own log line, so the usual "ended" line must not appear.
  kelv::diagnostic::ProcessRestarter::create_singleton(kelv::diagnostic::ProcessRestarter::backend);
  actions_journal_watchdog::create_singleton("voice");
  auto& journal = *actions_journal_watchdog::s_instance;
  journal.add_record("/p", 1s);
  m_now += 2;
  journal.start_watching();
  ASSERT_TRUE(kelv::testing::wait_for(
      [&] {
        return logged("debug|Requested restart, ending router_journal_watchdog::watch_routine");
      },
      20s));
  EXPECT_FALSE(logged("watch_routine ended"));
  // The journal is dropped before the restarter it may call. TearDown does not reset the
  // restarter, so it has to be done here.
  actions_journal_watchdog::s_instance.reset();
  kelv::diagnostic::ProcessRestarter::s_instance.reset();
}

TEST_F(journal_test, StopEndsTheWaitingRoutine) {
  enable_journal();
  // A look interval far beyond the wait below: the routine ends only if the stop wakes it.
  actions_journal_watchdog::set_look_interval(std::chrono::hours(1));
  actions_journal_watchdog::create_singleton("backend");
  auto& journal = *actions_journal_watchdog::s_instance;
  journal.start_watching();
  // Waits for the routine to be running, so that the stop has to wake it and does not merely come
  // before it.
  ASSERT_TRUE(kelv::testing::wait_for([&] { return logged("watch_routine started"); }, 60s));
  journal.stop_watching();
  EXPECT_TRUE(kelv::testing::wait_for(
      [&] { return logged("debug|router_journal_watchdog::watch_routine ended"); }, 60s));
}

}  // namespace
