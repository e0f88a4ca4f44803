/*
 * Tests the restarter on two levels. The restarter_test cases drive it inside the test process
 * against sleeping programs that carry the suite's process names, with a replaced clock where the
 * window matters. The restarter_processes cases run signed copies of a helper program as separate
 * processes, one listening and one in need of a restart, and follow them through their log files
 * and the signal that ends them. Kills go by process name, so named_sleeper copies a program under
 * the wanted name before starting it, and its ended_by tells whether a kill arrived.
 */
#include "diagnostic/process_restarter.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>

#include "compat/corefoundation/run_loop.h"
#include "compat/foundation/distributed_notifications.h"
#include "dalvo/paths.h"
#include "support/host_root.h"
#include "support/log_capture.h"
#include "support/notifications.h"
#include "support/scratch.h"
#include "support/signing.h"
#include "support/wait.h"

namespace {

using kelv::diagnostic::ProcessRestarter;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A program (`sleep` unless given) started under another executable name, from a fresh folder
// of its own; `prepare` sees the copy before it starts; the output goes to `output` when given.
// Reaped by the destructor.
class named_sleeper {
 public:
  named_sleeper(const fs::path& folder, const std::string& name,
                const fs::path& program = "/bin/sleep", const std::string& argument = "30",
                const std::function<void(const fs::path&)>& prepare = nullptr,
                const fs::path& output = {}) {
    // Numbers the folders, so that two programs of one name can run side by side, as
    // <folder>/1/kelvpilvex_agent and <folder>/2/kelvpilvex_agent.
    static int made = 0;
    const fs::path own = folder / std::to_string(++made);
    fs::create_directories(own);
    const fs::path copy = own / name;
    fs::copy_file(program, copy);
    // Runs before the fork, so that a signature or a settings file is in place when the program
    // starts.
    if (prepare) prepare(copy);
    m_pid = fork();
    if (m_pid == 0) {
      if (!output.empty()) {
        // Both output streams go to one file, so positions in its text can be compared across
        // them.
        const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(out, 1);
        ::dup2(out, 2);
      }
      execl(copy.c_str(), name.c_str(), argument.c_str(), static_cast<char*>(nullptr));
      // Reached only when execl fails. _exit skips the exit handlers and stream flushing that the
      // child has inherited from the test program.
      _exit(127);
    }
    // Wait until the kernel shows the copy's executable.
    kelv::testing::wait_for(
        [&] {
          std::error_code error;
          // Until execl has taken effect the link still names the test program, and a kill by name
          // sent that early could miss the child.
          return fs::read_symlink("/proc/" + std::to_string(m_pid) + "/exe", error) == copy;
        },
        5s);
  }
  ~named_sleeper() {
    // Once the child is reaped its number may belong to another process, so it is signalled only
    // while no status has been taken.
    if (!m_status) {
      ::kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
  }
  pid_t pid() const { return m_pid; }
  // The signal that ended it within `deadline`; nothing while it runs.
  std::optional<int> ended_by(std::chrono::milliseconds deadline) {
    kelv::testing::wait_for(
        [&] {
          int status = 0;
          // A child can be reaped only once. The status is kept, so a later call still gives the
          // answer although waitpid then fails.
          if (waitpid(m_pid, &status, WNOHANG) == m_pid) m_status = status;
          return m_status.has_value();
        },
        deadline);
    // A program that exited by itself also gives nothing, so comparing with SIGKILL fails for it
    // as well.
    if (!m_status || !WIFSIGNALED(*m_status)) return std::nullopt;
    return WTERMSIG(*m_status);
  }

 private:
  pid_t m_pid = -1;
  // Set once the child has been reaped; from then on the destructor leaves the pid alone.
  std::optional<int> m_status;
};

class restarter_test : public ::testing::Test {
 protected:
  // Clock and window are static and would otherwise carry over into the tests that follow. The
  // value is the default of 3 hours.
  void TearDown() override {
    ProcessRestarter::set_clock(nullptr);
    ProcessRestarter::set_restart_window(std::chrono::microseconds(10800000000LL));
  }
  kelv::testing::host_root root;
  kelv::testing::scratch_dir scratch;
};

TEST_F(restarter_test, KillsByNameAtMostThreeTimesPerWindow) {
  auto now = std::chrono::system_clock::now();
  // The clock captures `now` by reference, so adding to the variable moves the restarter's time
  // without any waiting.
  ProcessRestarter::set_clock([&] { return now; });
  ProcessRestarter restarter(ProcessRestarter::updater);
  kelv::testing::log_capture log;

  {
    // Two victims of one name show that a single request kills every match, not just the first.
    named_sleeper first(scratch.path(), "kelvpilvex_agent");
    named_sleeper second(scratch.path(), "kelvpilvex_agent");
    EXPECT_TRUE(restarter.kill_process(ProcessRestarter::backend));
    EXPECT_EQ(first.ended_by(2s), SIGKILL);
    EXPECT_EQ(second.ended_by(2s), SIGKILL);
  }
  EXPECT_NE(log.take().find("debug|Restart of process 0 returned 1"), std::string::npos);

  // Nobody of that name: counted, nothing killed.
  EXPECT_FALSE(restarter.kill_process(ProcessRestarter::backend));
  EXPECT_NE(log.take().find("debug|Restart of process 0 returned 0"), std::string::npos);
  // A type without process name is counted too: this is the third.
  EXPECT_FALSE(restarter.kill_process(static_cast<ProcessRestarter::ProcessType>(7)));
  EXPECT_NE(log.take().find("error|Failed to restart 7"), std::string::npos);

  named_sleeper survivor(scratch.path(), "kelvpilvex_agent");
  // The window began with the first kill and its three grants are used up, so 2:59:59 later the
  // request is still refused.
  now += 3h - 1s;
  EXPECT_FALSE(restarter.kill_process(ProcessRestarter::backend));
  EXPECT_NE(log.take().find("warning|Current process can't restart 0"), std::string::npos);
  // Nothing within 100 ms means that the refused request sent no signal.
  EXPECT_FALSE(survivor.ended_by(100ms));

  // Now exactly 3 hours have passed. The comparison is a strict "less than", so this request
  // already opens a new window and is its first grant.
  now += 1s;
  EXPECT_TRUE(restarter.kill_process(ProcessRestarter::backend));
  EXPECT_EQ(survivor.ended_by(2s), SIGKILL);
  // A new window: two more are granted, then refused again.
  EXPECT_TRUE(restarter.is_restart_possible());
  EXPECT_TRUE(restarter.is_restart_possible());
  EXPECT_FALSE(restarter.is_restart_possible());
}

TEST_F(restarter_test, NamesAndPartners) {
  EXPECT_EQ(ProcessRestarter::get_process_name(ProcessRestarter::backend), "kelvpilvex_agent");
  EXPECT_EQ(ProcessRestarter::get_process_name(ProcessRestarter::updater), "kelvpilvex_updater");
  EXPECT_EQ(ProcessRestarter::get_process_name(ProcessRestarter::app_broker),
            "kelvpilvex_appbroker");
  // 3 is the first number after the enum's last value and falls through the switch to the empty
  // name.
  EXPECT_EQ(ProcessRestarter::get_process_name(static_cast<ProcessRestarter::ProcessType>(3)), "");
  EXPECT_EQ(ProcessRestarter::form_observable_name(ProcessRestarter::updater),
            "kelvora.pilvex.component_1");
  EXPECT_EQ(ProcessRestarter(ProcessRestarter::backend).resolve_restarter(),
            ProcessRestarter::updater);
  EXPECT_EQ(ProcessRestarter(ProcessRestarter::updater).resolve_restarter(),
            ProcessRestarter::backend);
  ProcessRestarter broker(ProcessRestarter::app_broker);
  // The partner is looked up before posting, so the exception leaves no notification behind.
  EXPECT_THROW(broker.request_restart(), std::out_of_range);
}

// Observes the updater's name, because the updater is the partner of backend. The observer is
// bound to this thread's run loop, so the loop has to be run below for the callback to be called.
TEST_F(restarter_test, RequestPostsThePartnersNotification) {
  std::string received;
  auto observer =
      kelv::compat::foundation::DistributedNotificationCenter::default_center().add_observer(
          "kelvora.pilvex.component_1", "",
          [&](const kelv::compat::foundation::DistributedNotification& notification) {
            received = notification.user_info_json;
          },
          kelv::compat::cf::RunLoop::current());
  ASSERT_TRUE(observer);
  ProcessRestarter backend(ProcessRestarter::backend);
  EXPECT_TRUE(backend.request_restart());
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // Runs the loop in slices of 50 ms until the payload is there or 5 seconds are over. If nothing
  // came, parsing the empty text throws and the test fails.
  while (received.empty() && std::chrono::steady_clock::now() < deadline) {
    kelv::compat::cf::RunLoop::current()->run_in_mode(kelv::compat::cf::kDefaultMode, 50ms, true);
  }
  EXPECT_EQ(nlohmann::json::parse(received), nlohmann::json({{"componend_id", 0}}));
}

// The test program is not signed with the suite's identity, so its requests must be ignored.
TEST_F(restarter_test, IgnoresRequestsOfUnsignedSenders) {
  // The process that would be killed if the request were honoured.
  named_sleeper agent(scratch.path(), "kelvpilvex_agent");
  kelv::testing::log_capture log;
  {
    ProcessRestarter updater(ProcessRestarter::updater);
    ASSERT_TRUE(updater.listen_channel());
    ProcessRestarter backend(ProcessRestarter::backend);
    EXPECT_TRUE(backend.request_restart());
    // A full second gives the listening thread time to act on the request before survival is taken
    // as the result.
    EXPECT_FALSE(agent.ended_by(1s));
    // Stopping joins the listening thread, so the unlocked restart count can then be used from
    // this one.
    updater.stop_listening();
    // Nothing was counted: three restarts are still possible.
    EXPECT_TRUE(updater.is_restart_possible());
    EXPECT_TRUE(updater.is_restart_possible());
    EXPECT_TRUE(updater.is_restart_possible());
  }
  const std::string text = log.take();
  // Shows that the request did arrive: the agent lived because the sender was refused, not because
  // the notification was lost.
  EXPECT_NE(text.find("warning|Ignored a restart request from process " + std::to_string(getpid())),
            std::string::npos);
  // kill_process logs this text before anything else, so its absence shows that it was never
  // entered.
  EXPECT_EQ(text.find("Received request to restart"), std::string::npos);
}

// A file that cannot be opened reads as empty text, so polling a log may begin before its program
// has created it.
std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Copies of the helper signed with one identity; the updater's listens from the start.
struct suite_processes {
  bool listening() {
    return kelv::testing::wait_for(
        [&] { return read_text(listener_log).find("listening") != std::string::npos; }, 20s);
  }

  kelv::testing::signing_fixture f{KELV_CODESIGN};
  // Made before the listener's copy is signed (members start in this order).
  const bool leaf_made = (f.make_leaf("suite", "Developer: Kelvora Test (T1)"), true);
  // The function holds `this`, so the struct must stay where it was built while `sign` is in use.
  const std::function<void(const fs::path&)> sign = [this](const fs::path& copy) {
    f.codesign(copy.string(), "suite");
  };
  const fs::path listener_log = f.dir + "/listener.log";
  // Declared last because its constructor already uses the folder, the leaf, `sign` and the log
  // path.
  named_sleeper listener{f.dir, "kelvpilvex_updater", KELV_RESTARTER_HELPER, "listen",
                         sign,  listener_log};
};

// Two suite programs signed with one identity: the updater listens, the agent asks to be
// restarted and is killed with every other process of its name.
TEST(restarter_processes, SignedRequesterIsKilledByItsPartner) {
  suite_processes suite;
  ASSERT_TRUE(suite.listening());
  const auto& sign = suite.sign;
  auto& f = suite.f;
  const fs::path& listener_log = suite.listener_log;

  kelv::compat::testing::Child watcher({KELV_NOTIFY_WATCH, "kelvora.pilvex.component_1"});
  // The watcher has to be connected before the requester starts, or it could miss the only
  // notification.
  ASSERT_TRUE(watcher.wait_for_socket());
  // A plain sleeping program that asks for nothing; it must die too, because the partner kills by
  // name and not by the sender's pid.
  named_sleeper bystander(f.dir, "kelvpilvex_agent");
  named_sleeper requester(f.dir, "kelvpilvex_agent", KELV_RESTARTER_HELPER, "request", sign,
                          f.dir + "/requester.log");
  const auto posted = nlohmann::json::parse(watcher.read_line(10s), nullptr, false);
  EXPECT_EQ(posted.value("user_info", nlohmann::json()), nlohmann::json({{"componend_id", 0}}));
  // The notification carries the pid of the process that posted it, which is what the listener
  // uses to find the executable to check.
  EXPECT_EQ(posted.value("pid", 0), requester.pid());
  EXPECT_EQ(requester.ended_by(10s), SIGKILL);
  EXPECT_EQ(bystander.ended_by(10s), SIGKILL);
  EXPECT_TRUE(kelv::testing::wait_for(
      [&] {
        return read_text(listener_log).find("Restart of process 0 returned 1") != std::string::npos;
      },
      10s))
      << read_text(listener_log);
}

// The agent's hung endpoint is reported first, then its request that never completes: the
// journal dumps, reports and asks the updater, which kills the agent.
TEST(restarter_processes, HungAgentIsDumpedReportedAndKilled) {
  suite_processes suite;
  ASSERT_TRUE(suite.listening());
  const auto& sign = suite.sign;
  auto& f = suite.f;
  const fs::path& listener_log = suite.listener_log;

  const fs::path agent_log = f.dir + "/agent.log";
  // The flags file goes into the copy's own folder, beside the program, so it affects this agent
  // alone.
  const auto prepare = [&](const fs::path& copy) {
    sign(copy);
    std::ofstream(copy.parent_path() / "features.cfg")
        << "requests_journaling_enabled=true\nendpoint_heart_beat_enabled=true\n";
  };
  named_sleeper agent(f.dir, "kelvpilvex_agent", KELV_RESTARTER_HELPER, "agent", prepare,
                      agent_log);
  // The helper would end by itself with _exit(0) after its sleep, which ended_by does not report
  // as a signal, so only a real kill passes.
  EXPECT_EQ(agent.ended_by(60s), SIGKILL);
  const std::string text = read_text(agent_log);
  const auto dead = text.find(
      "Sentry simple event error heart_beat_check - Source \"hung\" failed to respond within the "
      "timeout, marked as DEAD");
  const auto hung = text.find(
      "Sentry simple event error purple_screen - Found hanged action which is in progress more "
      "than 1, action name /never");
  EXPECT_NE(dead, std::string::npos) << text;
  EXPECT_NE(hung, std::string::npos) << text;
  // Both lines are in one log, so the smaller position is the earlier event. The helper waits for
  // the heart beat's dump before it sends the request that hangs.
  EXPECT_LT(dead, hung);
  EXPECT_NE(text.find("sent"), std::string::npos);
  // The helper prints this line when the dump has not appeared within 20 seconds.
  EXPECT_EQ(text.find("no heart beat dump"), std::string::npos);

  const std::string pid = std::to_string(agent.pid());
  std::error_code error;
  const fs::path folder = kelv::configuration::paths::dump_folder();
  EXPECT_TRUE(fs::exists(folder / ("kelvpilvex_" + pid + "__log.zip"), error));
  EXPECT_TRUE(fs::exists(folder / ("kelvpilvex_" + pid + "_purple_screen_log.zip"), error));
  // The partner writes its line after the kill: the agent's end can be seen first.
  EXPECT_TRUE(kelv::testing::wait_for(
      [&] {
        return read_text(listener_log).find("Restart of process 0 returned 1") != std::string::npos;
      },
      10s))
      << read_text(listener_log);
}

TEST_F(restarter_test, ListenAndStopTwice) {
  kelv::testing::log_capture log;
  {
    ProcessRestarter restarter(ProcessRestarter::updater);
    EXPECT_TRUE(restarter.listen_channel());
    EXPECT_FALSE(restarter.listen_channel());
    restarter.stop_listening();
    restarter.stop_listening();
    // Listening again after a stop works.
    EXPECT_TRUE(restarter.listen_channel());
  }
  // Read after the block, so the destructor's stop and join of the second listening thread are
  // already over.
  const std::string text = log.take();
  EXPECT_NE(text.find("warning|ProcessRestarter::listen_channel is already listening!"),
            std::string::npos);
  EXPECT_NE(text.find("warning|ProcessRestarter::stop_listening is not working!"),
            std::string::npos);
  EXPECT_NE(text.find("debug|Finished ProcessRestarter run_loop thread"), std::string::npos);
}

// The stop can come after the thread has signalled that it is ready but before it has entered the
// loop's run(). A stop lost in that gap would leave stop_listening waiting in its join, and the
// test would hang. The gap is short, hence the 200 rounds.
TEST_F(restarter_test, StopRightAfterListenEndsTheThread) {
  ProcessRestarter restarter(ProcessRestarter::updater);
  for (int round = 0; round < 200; ++round) {
    ASSERT_TRUE(restarter.listen_channel());
    restarter.stop_listening();
  }
}

}  // namespace
