/*
 * Checks the controller that limits user logging to a total time, keeps the seconds used in a JSON
 * state file and calls back when the time is up. Enabling writes the state and starts a countdown
 * and a periodic save, each on its own thread; a later process continues from the file. The tests
 * therefore cover exact file contents, damaged state, a kill in the middle of a save, and
 * switching or destroying while a timer fires. The two numbers passed to the constructor are the
 * total duration and the save period, in seconds. InitInternals must run before the other calls.
 */
#include "controller_impl_agent/controller_impl_agent.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <latch>
#include <mutex>
#include <random>
#include <thread>

#include "../common/controller_fixture.h"
#include "support/wait.h"
#include "utils/threading.h"

namespace kelv::logging {
namespace {

namespace stdfs = std::filesystem;
using namespace test;
using Clock = std::chrono::steady_clock;

// Counts expiry callbacks and remembers when and on which thread the first one ran.
struct Expiries {
  // Guards the three values below, which the callback sets on a timer thread while the test waits
  // on its own.
  std::mutex mutex;
  std::condition_variable changed;
  int count = 0;
  Clock::time_point first;
  std::string thread;

  // The returned function keeps a pointer to this object, so an Expiries must be declared before
  // the controller that calls it and so outlive it.
  std::function<void()> callback() {
    return [this] {
      std::lock_guard<std::mutex> lock(mutex);
      // The old value is tested: only the first expiry records time and thread, and later ones
      // merely raise the count.
      if (count++ == 0) {
        first = Clock::now();
        thread = utils::threading::GetThreadName();
      }
      changed.notify_all();
    };
  }
  bool waitFor(int n, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate is checked before waiting, so an expiry that came earlier is not missed; the
    // result is false if the limit passes first.
    return changed.wait_for(lock, limit, [&] { return count >= n; });
  }
};

// The state path lies in a folder that does not exist yet, so the first save has to create it.
// `extra` lists the paths to copy into the log folder at switch-off.
Config agentConfig(const Scratch& scratch, std::uint32_t flags = 0x02,
                   std::vector<std::string> extra = {}) {
  Config cfg("installer", "pilvex", ConfigFlags{flags}, scratch / "logs/agent.log",
             scratch / "state/sub/user.json", extra, LogLevel(2),
             Config::s_default_log_message_pattern);
  cfg.addMessageFilterFunctions({stripOneLineFeed()});
  return cfg;
}

// Whether this process has no thread whose name starts with `prefix` (thread names are cut to
// 15 characters).
bool no_thread_named(const std::string& prefix) {
  // Linux lists each thread as a folder here, with its name in comm. Threads may end during the
  // walk, so failures go into `error` instead of being thrown.
  std::error_code error;
  for (auto it = stdfs::directory_iterator("/proc/self/task", error);
       !error && it != stdfs::directory_iterator(); it.increment(error)) {
    if (read_file((it->path() / "comm").string()).starts_with(prefix)) return false;
  }
  return true;
}

// Whether this process has no countdown thread left: one that ran out has left its run.
bool no_countdown_thread() { return no_thread_named("(Single Shot"); }

// Flushes first, if a default logger exists, because ordinary lines may still sit in the sink's
// buffer.
std::string logText(const Scratch& scratch) {
  if (auto logger = spdlog::default_logger()) logger->flush();
  return read_file(scratch / "logs/agent.log");
}

TEST(Agent, EnableWritesTheStateAndTheCountdownRunsOutOnce) {
  Scratch scratch;
  Expiries expiries;
  ControllerImplAgent agent(agentConfig(scratch), 3, 2, expiries.callback());
  agent.InitInternals();
  EXPECT_FALSE(agent.IsUserLoggingEnabled());
  const auto start = Clock::now();
  agent.EnableUserLogging();
  const std::string state = scratch / "state/sub/user.json";
  // cmp compares byte by byte, so the spacing and the missing final line feed of the state file
  // are part of the check. The file must be there as soon as EnableUserLogging returns.
  EXPECT_EQ(run("printf '{\\n  \"elapsedTime\": 0\\n}' | cmp - " + quote(state)).status, 0);
  EXPECT_NE(logText(scratch).find(
                "User logs enabled for 0 seconds; 3 seconds left; total duration is 3 seconds"),
            std::string::npos);

  ASSERT_TRUE(expiries.waitFor(1, std::chrono::seconds(8)));
  const auto at = std::chrono::duration_cast<std::chrono::milliseconds>(expiries.first - start);
  // The countdown takes 3 seconds; the bounds tolerate 100 ms less and 1.5 seconds more on a
  // loaded machine.
  EXPECT_GE(at.count(), 2900);
  EXPECT_LE(at.count(), 4500);
  EXPECT_EQ(expiries.thread, "(Single Shot Timer) UserLogTimer");
  // The save that counts the last second stops the save timer; with both timers' threads gone
  // nothing can expire again.
  ASSERT_TRUE(kelv::testing::wait_for(
      [] { return no_countdown_thread() && no_thread_named("(Periodic Time"); },
      std::chrono::seconds(60)));
  // Both timer threads are gone, so the count can be read without the mutex.
  EXPECT_EQ(expiries.count, 1);
  // Saves come every 2 seconds, so the last one falls after the end of the countdown; the file
  // must still show the total of 3, not 4.
  EXPECT_EQ(read_file(state), "{\n  \"elapsedTime\": 3\n}");
  EXPECT_NE(logText(scratch).find("User logs enabled for 3 seconds; 0 seconds left"),
            std::string::npos);
}

TEST(Agent, ARunOutCountdownIsCountedOnceBySavesThatComeLate) {
  Scratch scratch;
  Expiries expiries;
  // With an hour between periodic saves, the calls to SaveState below are the only ones after the
  // countdown ends.
  ControllerImplAgent agent(agentConfig(scratch), 1, 3600, expiries.callback());
  agent.InitInternals();
  agent.EnableUserLogging();
  ASSERT_TRUE(expiries.waitFor(1, std::chrono::seconds(60)));
  ASSERT_TRUE(kelv::testing::wait_for(no_countdown_thread, std::chrono::seconds(60)));
  // Saves after the countdown ran out, as on a machine too busy for the save period.
  const std::string state = scratch / "state/sub/user.json";
  // The second pass matters: if the finished countdown were added at each save, the file would
  // then say 2.
  for (int save = 0; save < 2; ++save) {
    SCOPED_TRACE(save);
    agent.SaveState();
    EXPECT_EQ(read_file(state), "{\n  \"elapsedTime\": 1\n}");
  }
  EXPECT_EQ(expiries.count, 1);
}

// Restores from a state file holding `content`; returns the log written during InitInternals
// and the first second after it.
class Restore : public ::testing::Test {
 protected:
  void start(const std::string& content) {
    write_file(scratch / "state/sub/user.json", content);
    FdCapture out(1, scratch / "stdout.txt");  // spdlog's initial logger writes to stdout
    agent =
        std::make_unique<ControllerImplAgent>(agentConfig(scratch), 100, 1, expiries.callback());
    // The state is restored in this call, before a log file is attached, so errors about the state
    // go to the captured standard output.
    agent->InitInternals();
    early = out.text();
  }
  Scratch scratch;
  Expiries expiries;
  // Declared after scratch and expiries and thus destroyed before them, while the folder and the
  // callback's target still exist.
  std::unique_ptr<ControllerImplAgent> agent;
  std::string early;
};

TEST_F(Restore, SavedSecondsContinueAtTheNextSave) {
  start(R"({"elapsedTime":40})");
  EXPECT_TRUE(agent->IsUserLoggingEnabled());
  // 40 saved seconds plus one save period of 1 second make 41, which leaves 100 - 41 = 59.
  const std::string line =
      "User logs enabled for 41 seconds; 59 seconds left; total duration is 100 seconds";
  const auto deadline = Clock::now() + std::chrono::seconds(3);
  while (logText(scratch).find(line) == std::string::npos && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_NE(logText(scratch).find(line), std::string::npos) << logText(scratch);
}

TEST_F(Restore, FractionalSecondsAreTruncated) {
  start(R"({"elapsedTime":12.9})");
  EXPECT_TRUE(agent->IsUserLoggingEnabled());
  // Saved at once, before the first full second: 12.9 has become 12, and 100 - 12 = 88 seconds are
  // left.
  agent->SaveState();
  EXPECT_NE(logText(scratch).find("User logs enabled for 12 seconds; 88 seconds left"),
            std::string::npos);
}

TEST_F(Restore, TextInsteadOfANumberGrantsTheFullDuration) {
  // The quotes make this a JSON string. It must not be read as 10 seconds: the error is logged,
  // user logging stays on, and counting starts at 0.
  start(R"({"elapsedTime":"10"})");
  EXPECT_NE(early.find("Error getting saved state: Elapsed time in user logs is not a number."),
            std::string::npos)
      << early;
  EXPECT_TRUE(agent->IsUserLoggingEnabled());
  agent->SaveState();
  EXPECT_NE(logText(scratch).find("User logs enabled for 0 seconds; 100 seconds left"),
            std::string::npos);
}

// One state file per case; each case runs in a process of its own, so the library's initial
// default logger (on standard output) receives the restore's error line.
struct BadState {
  const char* name;
  const char* content;
  // Part of the line that the restore must print to the captured standard output.
  const char* logged;
  bool userLogging;
};

class RestoreBadState : public Restore, public ::testing::WithParamInterface<BadState> {};

TEST_P(RestoreBadState, IsReported) {
  start(GetParam().content);
  EXPECT_NE(early.find(GetParam().logged), std::string::npos) << early;
  EXPECT_EQ(agent->IsUserLoggingEnabled(), GetParam().userLogging);
  // The first periodic save is a second away, so the file still has to hold exactly what the test
  // wrote; restoring must not rewrite it.
  EXPECT_EQ(read_file(scratch / "state/sub/user.json"), GetParam().content);
}

// The first two cases parse as JSON but hold no elapsed time, and logging stays on. The last two
// do not parse at all, and logging stays off.
INSTANTIATE_TEST_SUITE_P(
    Cases, RestoreBadState,
    ::testing::Values(
        BadState{"EmptyObject", "{}",
                 "Error getting saved state: Could not find elapsed time in user logs.", true},
        BadState{"Array", "[]",
                 "Error getting saved state: Could not find elapsed time in user logs.", true},
        BadState{"Garbage", "garbage", "Error message: '", false},
        BadState{"EmptyFile", "", "Error message: '", false}),
    [](const ::testing::TestParamInfo<BadState>& info) { return std::string(info.param.name); });

TEST_F(Restore, NegativeSecondsUseUpTheTimeAtOnce) {
  start(R"({"elapsedTime":-1})");
  // The total is 100 seconds, so an expiry within 2 shows that -1 counts as time used up and not
  // as 101 seconds left.
  EXPECT_TRUE(expiries.waitFor(1, std::chrono::seconds(2)));
}

// Forks a child that saves without pause, kills it at a random moment and keeps a copy of the
// state file. After 50 rounds each copy must still be complete JSON with a whole number, which
// holds only if a save never exposes a half-written file.
TEST(Agent, KilledSavesAlwaysLeaveAWholeStateFile) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "50 forked children are too slow under a sanitizer; the normal build runs this";
#endif
  Scratch scratch;
  const std::string state = scratch / "state/sub/user.json";
  std::mt19937 random(std::random_device{}());
  std::vector<std::string> snapshots;
  for (int round = 0; round < 50; ++round) {
    // Through this pipe the child reports that its first save is done; before that there might be
    // no state file to copy.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      ControllerImplAgent agent(agentConfig(scratch), 86400, 600, {});
      agent.InitInternals();
      agent.EnableUserLogging();  // the first save
      (void)!::write(ready[1], "r", 1);
      // The child stays in this loop until it is killed, so it never returns into the test
      // framework it inherited from the fork.
      for (;;) agent.SaveState();
    }
    ::close(ready[1]);
    char byte = 0;
    // The parent has closed its own write end, so a child that dies early gives end of file and
    // false here instead of blocking the read.
    const bool saving = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    // A delay of 0 to 4,999 microseconds makes the kill hit different points of a save from round
    // to round.
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 5000));
    ::kill(child, SIGKILL);
    // Waiting for the child to end makes sure that it no longer writes while the file is copied.
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(saving);
    snapshots.push_back(scratch / ("snapshot-" + std::to_string(round)));
    stdfs::copy_file(state, snapshots.back());
  }
  std::string files;
  for (const auto& snapshot : snapshots) files += " " + quote(snapshot);
  // One Python process checks all the snapshots; a parse error or a failed assert ends it with a
  // nonzero status and a message in the output.
  const auto check = run(python() +
                         " -c 'import json,sys\nfor f in sys.argv[1:]:\n"
                         "  v = json.load(open(f))[\"elapsedTime\"]\n"
                         "  assert isinstance(v, int), f'" +
                         files);
  EXPECT_EQ(check.status, 0) << check.output;
}

TEST(Agent, ExpiryCallbackAndOwnerSwitchOffTogether) {
  Scratch scratch;
  std::latch inCallback(1);
  // Declared empty first, because the callback reaches the agent through this variable.
  std::unique_ptr<ControllerImplAgent> agent;
  std::atomic<bool> callbackDone{false};
  agent = std::make_unique<ControllerImplAgent>(agentConfig(scratch), 1, 5, [&] {
    inCallback.count_down();
    // Gives the owner time to enter its own DisableUserLogging, so that both calls overlap: one on
    // the timer's thread, one on the test's.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    agent->DisableUserLogging();
    callbackDone = true;
  });
  agent->InitInternals();
  agent->EnableUserLogging();
  inCallback.wait();
  agent->DisableUserLogging();
  // The owner's call must not return while the callback is still running, and neither side may
  // block the other for good.
  EXPECT_TRUE(callbackDone.load());
  EXPECT_FALSE(agent->IsUserLoggingEnabled());
  EXPECT_FALSE(stdfs::exists(scratch / "state/sub/user.json"));
}

// A save tick that waits for the lock while the test holds it, with a switch that starts either
// before the tick (it then waits for the lock too) or after it.
TEST(Agent, SaveTickWhileSwitchingWaitsForTheLock) {
  Scratch scratch;
  ControllerImplAgent agent(agentConfig(scratch), 100, 1, {});
  agent.InitInternals();
  for (int round = 0; round < 4; ++round) {
    // Rounds 0 and 2 disable, 1 and 3 enable; in rounds 0 and 1 the tick queues for the lock
    // first, in 2 and 3 the switch does.
    const bool disable = round % 2 == 0;
    const bool switchFirst = round >= 2;
    agent.EnableUserLogging();  // the next tick comes one second from now
    // Counted from the enable, the lock is taken at 0.5 s, the tick fires at about 1.0 s, and the
    // lock is released at about 1.4 s.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::thread switcher;
    {
      utils::threading::WriterLockGuard hold(agent);
      auto startSwitch = [&] {
        switcher = std::thread([&] {
          if (disable) {
            agent.DisableUserLogging();
          } else {
            agent.EnableUserLogging();
          }
        });
      };
      if (switchFirst) startSwitch();
      std::this_thread::sleep_for(std::chrono::milliseconds(700));  // the tick fires meanwhile
      if (!switchFirst) startSwitch();
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // Joined only after the block has released the lock; inside it, the switcher would wait for
    // the lock and the test for the switcher.
    switcher.join();
    EXPECT_EQ(agent.IsUserLoggingEnabled(), !disable) << "round " << round;
  }
  agent.DisableUserLogging();
  EXPECT_FALSE(agent.IsUserLoggingEnabled());
}

TEST(Agent, DestroyedAtASaveTick) {
  Scratch scratch;
  for (int round = 0; round < 4; ++round) {
    auto agent = std::make_unique<ControllerImplAgent>(agentConfig(scratch), 100, 1,
                                                       std::function<void()>{});
    agent->InitInternals();
    agent->EnableUserLogging();
    // Waits of 980, 990, 1,000 and 1,010 ms place the destruction just before, at and just after
    // the tick due at one second.
    std::this_thread::sleep_for(std::chrono::milliseconds(980 + 10 * round));
    agent.reset();
  }
  // Getting here is the result: no destruction hung or crashed.
  SUCCEED();
}

TEST(Agent, SwitchOffCopiesExtrasAndSurvivesALinkLoop) {
  Scratch scratch;
  write_file(scratch / "extra/one.txt", "1");
  write_file(scratch / "folder/two.txt", "2");
  write_file(scratch / "folder/three.txt", "3");
  write_file(scratch / "folder/sub/four.txt", "4");
  // The link points to itself, so resolving it fails. It comes before after.txt in the list, whose
  // copy then proves that one bad path does not stop the rest.
  stdfs::create_symlink("loop", scratch / "loop");
  write_file(scratch / "extra/after.txt", "after");
  ControllerImplAgent agent(agentConfig(scratch, 0x02,
                                        {scratch / "extra/one.txt", scratch / "folder",
                                         scratch / "loop", scratch / "extra/after.txt"}),
                            100, 50, {});
  agent.InitInternals();
  agent.EnableUserLogging();
  EXPECT_NO_THROW(agent.DisableUserLogging());
  std::vector<std::string> names;
  for (const auto& entry : stdfs::directory_iterator(scratch / "logs")) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  // Copies land directly in the log folder, and only the files at the top of `folder` are taken:
  // sub/four.txt is missing.
  EXPECT_EQ(names, (std::vector<std::string>{"after.txt", "agent.log", "one.txt", "three.txt",
                                             "two.txt"}));
  EXPECT_FALSE(stdfs::exists(scratch / "state/sub/user.json"));
  const auto lines = test::lines(read_file(scratch / "logs/agent.log"));
  ASSERT_FALSE(lines.empty());
  // The disabling message must be the last line, so the copying may not log anything after it.
  EXPECT_NE(lines.back().find("Logging disabled by user"), std::string::npos) << lines.back();
}

TEST(Agent, EmptyUserLogsPathIsReportedAtEachSave) {
  Scratch scratch;
  Config cfg("installer", "pilvex", ConfigFlags{0x02}, scratch / "logs/agent.log", "", {},
             LogLevel(2), Config::s_default_log_message_pattern);
  ControllerImplAgent agent(cfg, 100, 50, {});
  agent.InitInternals();
  agent.EnableUserLogging();
  agent.SaveState();
  // Enabling saves once and SaveState once more; the 50-second period keeps a timer save from
  // adding a third report.
  EXPECT_EQ(countOf(logText(scratch), "User logs path is empty."), 2u);
}

}  // namespace
}  // namespace kelv::logging
