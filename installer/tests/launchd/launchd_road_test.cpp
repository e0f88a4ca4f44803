/*
 * Runs the darwin service functions and the launchctl tool against a daemon serving inside the
 * test process, with jobs that are real processes. Apart from the last test, which has no daemon,
 * a test creates the host root, then the daemon on it, then a job script and its property list,
 * and only then acts. Results are read from the daemon's journal, from the captured log and from
 * the files the jobs write. The host root is declared before the daemon because the daemon fixture
 * keeps a reference to it and must be destroyed first.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "daemon_fixture.h"
#include "installer/src/service_installer.h"
#include "support/environment.h"
#include "support/log_capture.h"
#include "support/nobody.h"
#include "support/require.h"
#include "support/wait.h"

namespace {

using kelv::testing::host_root;
using kelv::testing::job_runs;
using kelv::testing::launchd_daemon;
using kelv::testing::log_capture;
using kelv::testing::quote;
using kelv::testing::wait_for;
using kelv::testing::write_job;
using kelv::testing::write_plist;
namespace darwin = kelv::darwin;

constexpr char kPlist[] = "/Library/LaunchDaemons/com.kelv.t.plist";
// Goes into write_plist's extra argument, which is pasted into the top dictionary after RunAtLoad,
// so it has to be whole key and value pairs.
constexpr char kEnvironment[] =
    "<key>EnvironmentVariables</key><dict><key>A</key><string>1</string></dict>\n";

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Counts lines, not occurrences: a line that holds the part twice adds one. Comparing with 1u
// therefore also catches a message that was logged twice.
std::size_t count_with(const std::vector<std::string>& lines, const std::string& part) {
  std::size_t n = 0;
  for (const auto& line : lines) n += has(line, part) ? 1 : 0;
  return n;
}

// Runs the launchctl tool with a shell; its standard error and status.
std::pair<std::string, int> launchctl(const std::string& arguments,
                                      const std::string& prefix = "") {
  int status = -1;
  // The order of the redirections matters: standard error first takes over the captured pipe, then
  // standard output is dropped. The other way round both would be lost. The prefix and the
  // arguments are pasted in as they are, so a prefix must end with a space and callers quote their
  // paths.
  const std::string err = kelv::testing::shell_output(
      prefix + quote(KELV_LAUNCHCTL) + " " + arguments + " 2>&1 >/dev/null", &status);
  return {err, status};
}

TEST(LaunchdRoad, DaemonIsStartedListedStoppedAndRemoved) {
  KELV_REQUIRE(kelv::testing::needs::root());
  host_root root;
  launchd_daemon daemon(root);
  ASSERT_TRUE(daemon.listening());
  write_job(root, "job");
  write_plist(root, "Library/LaunchDaemons/com.kelv.t.plist", "com.kelv.t", "/opt/t/job",
              kEnvironment);
  // The daemon lives in this process, so a job that simply inherited its environment would show
  // this variable. The check on the job's output below proves that it does not.
  kelv::testing::scoped_environment secret("KELV_TEST_ONLY_VARIABLE", "x");
  log_capture log;

  darwin::start_service(kPlist);
  // start_service unloads before it loads, so on a first start the failed unload is expected and
  // does not stop the load. The single list entry means the first poll already found the job.
  EXPECT_EQ(daemon.journal(), (std::vector<std::string>{"unload Could not find specified service",
                                                        "load ok", "list ok"}));
  EXPECT_EQ(count_with(log.lines(),
                       "info|Loaded LaunchDaemon: /Library/LaunchDaemons/"
                       "com.kelv.t.plist (\"/bin/launchctl\" load " +
                           root.path()),
            1u);
  EXPECT_EQ(count_with(log.lines(), std::string("info|") + kPlist + " service was started"), 1u);
  // The output file exists as soon as the job's shell opens it, before anything is written. The
  // second wait looks for PATH=, which comes from env, the last command to write, so the uid and
  // argument lines are there by then.
  ASSERT_TRUE(wait_for([&] { return job_runs(root, "job").size() == 1; }));
  ASSERT_TRUE(wait_for([&] { return has(job_runs(root, "job")[0], "PATH="); }));
  const std::string run = job_runs(root, "job")[0];
  EXPECT_TRUE(has(run, "uid=0\n")) << run;
  EXPECT_TRUE(has(run, "\nA=1\n")) << run;
  EXPECT_FALSE(has(run, "KELV_TEST_ONLY_VARIABLE")) << run;

  EXPECT_TRUE(darwin::is_service_running(kPlist));
  EXPECT_TRUE(darwin::is_service_running("com.kelv.t"));

  // Empties the log, so that the count of "launcnctl information" below leaves out the two
  // is_service_running calls above.
  log.take();
  darwin::uninstall_service(kPlist);
  // Read without waiting: by the time uninstall_service returns, the job must have handled SIGTERM
  // and written its line.
  EXPECT_TRUE(has(job_runs(root, "job")[0], "TERM\n"));
  EXPECT_EQ(count_with(log.lines(), std::string("info|") + kPlist + " service was stopped"), 1u);
  EXPECT_EQ(count_with(log.lines(), "launcnctl information"), 1u);

  // The label is already unloaded, so the daemon answers with an error, yet the "Removed" line is
  // logged all the same.
  darwin::remove_service("com.kelv.t");
  const auto journal = daemon.journal();
  EXPECT_EQ(journal.back(), "remove Could not find specified service");
  EXPECT_EQ(count_with(log.lines(),
                       "info|Removed LaunchDaemon com.kelv.t: \"/bin/launchctl\" "
                       "remove com.kelv.t"),
            1u);
}

TEST(LaunchdRoad, AgentRunsAsTheConsoleUser) {
  KELV_REQUIRE(kelv::testing::needs::root());
  host_root root(R"({"console_user": "nobody"})");
  launchd_daemon daemon(root);
  ASSERT_TRUE(daemon.listening());
  write_job(root, "agent");
  write_plist(root, "Library/LaunchAgents/com.kelv.a.plist", "com.kelv.a", "/opt/t/agent");

  darwin::install_agent("/Library/LaunchAgents/com.kelv.a.plist");
  // The journal() helper reduces an entry to its operation and outcome, so the target and the
  // plist path have to be looked up in the raw text.
  const auto lines = kelv::testing::read_file(root / "var/log/kelv-launchd.log");
  EXPECT_EQ(daemon.journal(), (std::vector<std::string>{"enable ok", "bootstrap ok"}));
  // The enabled label is a fixed one and not the com.kelv.a of the property list being installed.
  EXPECT_TRUE(has(lines, R"("target":"gui/65534/com.kelv.cp-dev-mgr")")) << lines;
  EXPECT_TRUE(has(lines, R"("domain":"gui/65534","plist":")" + root.path() +
                             "/Library/LaunchAgents/com.kelv.a.plist\""))
      << lines;
  // The size check comes first because runs[0] must not be read while the job has no output file
  // yet.
  ASSERT_TRUE(wait_for([&] {
    const auto runs = job_runs(root, "agent");
    return runs.size() == 1 && has(runs[0], "PATH=");
  }));
  EXPECT_TRUE(has(job_runs(root, "agent")[0], "uid=65534\n"));

  darwin::uninstall_agent("/Library/LaunchAgents/com.kelv.a.plist");
  EXPECT_EQ(daemon.journal().back(), "bootout ok");
  EXPECT_TRUE(has(job_runs(root, "agent")[0], "TERM\n"));
}

TEST(LaunchdRoad, WithoutConsoleUserTheUserDomainDoesNotExist) {
  KELV_REQUIRE(kelv::testing::needs::root());
  host_root root;
  launchd_daemon daemon(root);
  write_job(root, "agent");
  write_plist(root, "Library/LaunchAgents/com.kelv.a.plist", "com.kelv.a", "/opt/t/agent");
  darwin::install_agent("/Library/LaunchAgents/com.kelv.a.plist");
  darwin::uninstall_agent("/Library/LaunchAgents/com.kelv.a.plist");
  // Without a console user the two agent functions return before they reach the daemon.
  // start_user_service has no such check: it goes on with gui/0, and the daemon refuses both of
  // its requests.
  EXPECT_TRUE(daemon.journal().empty());
  darwin::start_user_service("/Library/LaunchAgents/com.kelv.a.plist");
  EXPECT_EQ(daemon.journal(), (std::vector<std::string>{"bootout Domain does not exist: gui/0",
                                                        "bootstrap Domain does not exist: gui/0"}));
  EXPECT_TRUE(job_runs(root, "agent").empty());
}

TEST(LaunchdRoad, UnsafePlistsAndPeersAreRefused) {
  KELV_REQUIRE(kelv::testing::needs::root());
  host_root root;
  launchd_daemon daemon(root);
  ASSERT_TRUE(daemon.listening());
  write_job(root, "job");
  const std::string dir = root / "Library/LaunchDaemons";
  write_plist(root, "Library/LaunchDaemons/good.plist", "com.kelv.t", "/opt/t/job");
  write_plist(root, "Library/LaunchDaemons/owned.plist", "com.kelv.t", "/opt/t/job");
  ::chown((dir + "/owned.plist").c_str(), 65534, 65534);
  write_plist(root, "Library/LaunchDaemons/writable.plist", "com.kelv.t", "/opt/t/job");
  ::chmod((dir + "/writable.plist").c_str(), 0664);
  // The link points at the good list, so a refusal can only be due to the link itself and not to
  // what it leads to.
  ASSERT_EQ(::symlink((dir + "/good.plist").c_str(), (dir + "/link.plist").c_str()), 0);
  // A plain open of a FIFO for reading blocks until a writer comes. The load below has to fail
  // instead of hanging the daemon.
  ASSERT_EQ(::mkfifo((dir + "/fifo.plist").c_str(), 0644), 0);

  for (const char* name : {"owned", "writable", "link", "fifo"}) {
    const auto [err, status] = launchctl("load " + quote(dir + "/" + name + ".plist"));
    EXPECT_NE(status, 0) << name;
    EXPECT_TRUE(has(err, "load failed: ")) << name << ": " << err;
  }
  // The list used here is the good one, so what gets this load refused is the caller's user id,
  // 65534, and not the file. The tool is started from a copy that this user can execute.
  kelv::testing::reachable_copies copies;
  const std::string tool = copies.add(KELV_LAUNCHCTL);
  int status = -1;
  kelv::testing::shell_output("setpriv --reuid=65534 --regid=65534 --clear-groups " + quote(tool) +
                                  " load " + quote(dir + "/good.plist") + " 2>/dev/null",
                              &status);
  EXPECT_EQ(status, 1);
  const auto journal = daemon.journal();
  // Refused loads are journaled too: four bad lists plus one foreign caller make five entries.
  ASSERT_EQ(journal.size(), 5u);
  EXPECT_EQ(count_with(journal, "load ok"), 0u);
  EXPECT_EQ(journal.back(), "load Operation not permitted");
  EXPECT_TRUE(job_runs(root, "job").empty());

  // A bare label is a usage error; the service target restarts the job.
  ASSERT_EQ(launchctl("load " + quote(dir + "/good.plist")).second, 0);
  // Waits for the first run before restarting the job. A run writes to a file named after its
  // process id, so a second file proves that kickstart brought up a new process.
  ASSERT_TRUE(wait_for([&] { return job_runs(root, "job").size() == 1; }));
  EXPECT_EQ(launchctl("kickstart -k com.kelv.t").second, 64);
  EXPECT_EQ(launchctl("kickstart -k system/com.kelv.t").second, 0);
  ASSERT_TRUE(wait_for([&] { return job_runs(root, "job").size() == 2; }));
}

TEST(LaunchdRoad, ListPrintsWhatTheMacPrints) {
  KELV_REQUIRE(kelv::testing::needs::root());
  host_root root;
  launchd_daemon daemon(root);
  write_job(root, "job");
  write_plist(root, "Library/LaunchDaemons/com.kelv.t.plist", "com.kelv.t", "/opt/t/job",
              "<key>KeepAlive</key><true/>\n");
  const auto [missing, missing_status] = launchctl("list com.kelv.t");
  EXPECT_EQ(missing, "Could not find service \"com.kelv.t\" in domain for system\n");
  EXPECT_EQ(missing_status, 113);
  ASSERT_EQ(launchctl("load " + quote(root / "Library/LaunchDaemons/com.kelv.t.plist")).second, 0);
  const std::string tool = quote(KELV_LAUNCHCTL);
  const std::string one = kelv::testing::shell(tool + " list com.kelv.t");
  EXPECT_TRUE(has(one, "\t\"Label\" = \"com.kelv.t\";\n")) << one;
  EXPECT_TRUE(has(one, "\t\"KeepAlive\" = true;\n")) << one;
  EXPECT_TRUE(has(one, "\t\"PID\" = ")) << one;
  const std::string all = kelv::testing::shell(tool + " list");
  // "PID", "Status" and "Label" with two tabs are 3 + 1 + 6 + 1 + 5 = 16 characters. The row below
  // is matched from the tab after its first column, since the process id differs from run to run.
  EXPECT_EQ(all.substr(0, 16), "PID\tStatus\tLabel");
  EXPECT_TRUE(has(all, "\t0\tcom.kelv.t")) << all;
}

TEST(LaunchdRoad, WithoutDaemonTheToolSaysSoAndTheServiceReadsAsRunning) {
  host_root root;
  // There is no daemon fixture to restore the tool, so the test does it by hand at its end. The
  // checks in between are EXPECT and not ASSERT, because an early return would leave the
  // registration changed for later tests.
  const std::string previous = kelv::compat::tool_path("/bin/launchctl");
  kelv::compat::register_tool("/bin/launchctl", KELV_LAUNCHCTL);
  const auto [err, status] = launchctl("list x");
  EXPECT_EQ(err,
            "launchctl: cannot reach launchd at " + root.path() + "/var/run/kelv-launchd.sock\n");
  EXPECT_EQ(status, 3);
  {
    log_capture log;
    // The tool fails, but its message lacks the not-found text, and that text alone makes a
    // service count as stopped.
    EXPECT_TRUE(darwin::is_service_running("x"));
    // err already ends with a newline, so ", status - 1" starts a line of its own.
    EXPECT_EQ(log.take(), "info|launcnctl information about x service: " + err + ", status - 1\n");
  }
  kelv::compat::register_tool("/bin/launchctl", previous);
}

}  // namespace
