// Stopping the suite's processes: the conversion of the older process list, shutdown requests,
// the wait with its kill and give-up passes, the front end's execute bits, and the refresh that
// stops everything, writes the app permissions and restarts the recorded services.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "app_permissions/src/app_permissions.h"
#include "commands_access.h"
#include "compat/core/host.h"
#include "dalvo/paths.h"
#include "installer/src/launch_and_wait.h"
#include "installer/tests/launchd/tool_fixture.h"
#include "platform/processes.h"
#include "support/files.h"
#include "support/host_root.h"
#include "support/log_capture.h"
#include "support/notifications.h"
#include "support/shell.h"
#include "support/wait.h"

namespace kelv::installer {
namespace {

namespace stdfs = std::filesystem;
using kelv::compat::testing::Child;
using kelv::protocol::installer::ProcessIdentifier;
using kelv::testing::quote;

// Names no other test of the machine uses, since processes are found and killed by name.
std::string unique_name(const std::string& base) {
  // The process id keeps two runs of this test on one machine apart: base "a" in process 4321
  // gives "kca4321", so neither run kills the other's processes.
  return "kc" + base + std::to_string(::getpid());
}

// Every test works below its own host root and reads its own captured log. The wait step belongs
// to the whole program and not to an engine, so it is saved before each test and put back after
// it; otherwise an hour-long step set by one test would stall the next.
class Processes : public ::testing::Test {
 protected:
  void SetUp() override { m_previous_step = wait_step(); }
  void TearDown() override { set_wait_step(m_previous_step); }

  // A copy of `program` at `path` (0755).
  static std::string copy_program(const std::string& program, const std::string& path) {
    kelv::testing::make_folders(stdfs::path(path).parent_path());
    // Without overwrite_existing, copy_file throws when the path is already taken. The mode is
    // then set explicitly, so the copy can be run whatever the umask or the source's bits are.
    stdfs::copy_file(program, path, stdfs::copy_options::overwrite_existing);
    ::chmod(path.c_str(), 0755);
    return path;
  }
  // A dummy of the suite named `name` that observes its shutdown requests; "ready" read.
  std::unique_ptr<Child> dummy(const std::string& name, const std::string& mode,
                               const std::string& path = "") {
    // Processes are looked up by the name of their file, so the copy is called `name` unless
    // `path` is given. In that case the last part of `path` has to match `name`, which then only
    // selects the requests the dummy observes.
    const std::string program =
        copy_program(KELV_COMMANDS_DUMMY, path.empty() ? m_root / ("bin/" + name) : path);
    auto child = std::make_unique<Child>(std::vector<std::string>{program, mode, name});
    // The dummy prints "ready" after it has registered for the requests, so reading the line here
    // guarantees that a shutdown request sent from now on is not missed.
    EXPECT_EQ(child->read_line(), "ready");
    return child;
  }
  // kelv-notify-watch of the shutdown requests for `name`, listening.
  static std::unique_ptr<Child> watcher(const std::string& name) {
    // Notifications reach only those already listening, so a test must create the watcher before
    // it lets the engine send requests. The watched name is the product prefix followed by `name`,
    // the same form the dummy observes.
    auto watch = std::make_unique<Child>(std::vector<std::string>{
        KELV_NOTIFY_WATCH, kelv::configuration::paths::product_bundle_prefix() + name});
    EXPECT_TRUE(watch->wait_for_socket());
    return watch;
  }
  // A process named `name` that ignores every request, running.
  std::unique_ptr<Child> sleeper(const std::string& name) {
    // sleep knows nothing of the shutdown notifications, so only a signal ends this process before
    // its 1000 seconds are over.
    const std::string program = copy_program("/bin/sleep", m_root / ("bin/" + name));
    auto process = std::make_unique<Child>(std::vector<std::string>{program, "1000"});
    // The child may not have reached its program yet when it is returned, and until then a search
    // by name finds nothing. An engine started too early would take the process for stopped.
    EXPECT_TRUE(kelv::testing::wait_for(
        [&] { return kelv::util::platform::is_process_running(name); }, std::chrono::seconds(10)));
    return process;
  }
  // A process named `name` that comes back at once whenever it is killed, until the end.
  struct respawning {
    std::unique_ptr<Child> loop;
    std::string name;
    std::string stop;
    // The stop file has to exist before the kill: the loop looks for it only between two sleeps,
    // and a sleep killed earlier would simply be replaced. The kill is repeated because one more
    // sleep may have started just before the file appeared. `loop` is destroyed after this body,
    // so its pid is still valid here.
    ~respawning() {
      kelv::testing::write_file(stop, "");
      kelv::testing::wait_for(
          [&] {
            kelv::util::platform::kill(name);
            siginfo_t info{};  // ended, left for the child's own reaping
            // With WNOHANG, waitid also returns 0 while the shell is still running and then leaves
            // si_pid at 0, hence the comparison with the pid. WNOWAIT keeps the ended shell
            // waitable, so that Child can still collect it.
            return ::waitid(P_PID, static_cast<id_t>(loop->pid()), &info,
                            WEXITED | WNOHANG | WNOWAIT) == 0 &&
                   info.si_pid == loop->pid();
          },
          std::chrono::seconds(30));
    }
  };
  std::unique_ptr<respawning> respawning_process(const std::string& name) {
    const std::string program = copy_program("/bin/sleep", m_root / ("bin/" + name));
    auto r = std::make_unique<respawning>();
    r->name = name;
    r->stop = m_root / ("bin/" + name + ".stop");
    // The shell runs under its own file's name, so a kill by `name` ends the current sleep but not
    // the loop, which then checks for the stop file and starts the next sleep.
    r->loop = std::make_unique<Child>(std::vector<std::string>{
        "/bin/sh", "-c",
        "while [ ! -e " + quote(r->stop) + " ]; do " + quote(program) + " 1000; done"});
    EXPECT_TRUE(kelv::testing::wait_for(
        [&] { return kelv::util::platform::is_process_running(name); }, std::chrono::seconds(10)));
    return r;
  }

  // Replaces the entries of the record in memory only. Tests that go through stop_processes save
  // the record afterwards, while those that call the wait or the refresh directly use it as it is.
  void list(installer& engine, const std::vector<std::pair<std::string, int>>& entries) {
    auto* list = engine_test_access::record(engine).mutable_process_control_ex();
    list->Clear();
    for (const auto& [name, type] : entries) {
      auto* entry = list->add_process_identifiers();
      entry->set_process_name(name);
      entry->set_type(static_cast<ProcessIdentifier::Type>(type));
    }
  }

  // For each pass of the wait (the "not shut down yet" line opens one), its lines about `name`.
  std::vector<std::string> passes(const std::string& name) {
    // One string per pass, empty when nothing was done about the process. The lines "not shut down
    // yet", "Killing", "not shut down yet" give {"kill ", ""}; a kill and a give-up in one pass
    // give "kill give-up ". Lines before the first pass are dropped, as there is no entry to add
    // them to.
    std::vector<std::string> result;
    for (const auto& line : m_log.lines()) {
      if (line.find(name) == std::string::npos) continue;
      if (line.find("Process is not shut down yet:  ") != std::string::npos) {
        result.emplace_back();
      } else if (line.find("Killing process:  ") != std::string::npos && !result.empty()) {
        result.back() += "kill ";
      } else if (line.find("Giving up on process:  ") != std::string::npos && !result.empty()) {
        result.back() += "give-up ";
      }
    }
    return result;
  }

  // Whether a record was logged since the last check of the wait's passes.
  bool logged(const std::string& record) {
    // Taking the log empties the capture, so the text is collected in m_seen; a second call can
    // then still find a record that was taken by the first.
    m_seen += m_log.take();
    return m_seen.find(record) != std::string::npos;
  }

  kelv::testing::host_root m_root;
  kelv::testing::log_capture m_log;
  std::string m_seen;
  std::chrono::milliseconds m_previous_step{};
};

// The older list holds bare names, so the conversion has to choose the types: the front end gets
// KILL_USING_PROCESS_NAME, another name KILL_USING_KELV_UTIL. The old lockdown name is not carried
// over.
TEST_F(Processes, TheOlderListIsConvertedOnceAndSaved) {
  installer engine;
  const std::string other = unique_name("agent");
  auto& record = engine_test_access::record(engine);
  record.mutable_process_control()->add_identifiers("kelvpilvex");
  record.mutable_process_control()->add_identifiers(other);
  record.mutable_process_control()->set_lockdown_name("old");
  engine_test_access::save(engine);
  // Emptying the record in memory after the save means that the entries found below can only have
  // come from the file.
  record.Clear();

  set_wait_step(std::chrono::hours(1));  // nothing runs: the wait must not sleep at all
  engine.stop_processes(std::chrono::milliseconds(0));

  const auto saved =
      installer::load_installation(kelv::configuration::paths::pipeline_installation_file());
  EXPECT_FALSE(saved.has_process_control());
  ASSERT_EQ(saved.process_control_ex().process_identifiers_size(), 2);
  EXPECT_EQ(saved.process_control_ex().process_identifiers(0).process_name(), "kelvpilvex");
  EXPECT_EQ(saved.process_control_ex().process_identifiers(0).type(),
            ProcessIdentifier::KILL_USING_PROCESS_NAME);
  EXPECT_EQ(saved.process_control_ex().process_identifiers(1).process_name(), other);
  EXPECT_EQ(saved.process_control_ex().process_identifiers(1).type(),
            ProcessIdentifier::KILL_USING_KELV_UTIL);
  EXPECT_EQ(saved.process_control_ex().lockdown_name(), "");
  EXPECT_TRUE(logged("info|Cannot shutdown frontend: " +
                     kelv::configuration::paths::frontend_executable_path() + " not found.\n"))
      << m_seen;
  // m_seen is filled by the logged() call above, so this check has to come after it.
  EXPECT_EQ(m_seen.find("not shut down yet"), std::string::npos);
}

// The front end ignores requests and has to be killed, while the two others end by themselves well
// within the 30 seconds. The entry with INVALID_TYPE shows that a process without a usable type is
// asked to stop as well.
TEST_F(Processes, ProcessesThatHeedTheRequestStopAndTheFrontEndIsKilledAndDisabled) {
  installer engine;
  const std::string frontend = kelv::configuration::paths::frontend_executable_path();
  EXPECT_EQ(frontend, m_root / "Applications/kelvpilvex.app/Contents/MacOS/kelvpilvex");
  auto front = dummy("kelvpilvex", "ignore", frontend);
  const std::string a = unique_name("a"), b = unique_name("b");
  auto first = dummy(a, "quit");
  auto second = dummy(b, "quit");
  list(engine, {{"kelvpilvex", ProcessIdentifier::KILL_USING_PROCESS_NAME},
                {a, ProcessIdentifier::KILL_USING_KELV_UTIL},
                {b, ProcessIdentifier::INVALID_TYPE}});
  engine_test_access::save(engine);
  set_wait_step(std::chrono::milliseconds(100));

  engine.stop_processes(std::chrono::seconds(30));

  // The low seven bits of a wait status hold the signal that ended the process and are 0 after a
  // normal exit. The two dummies below must have a status of 0 as a whole, meaning exit code 0 and
  // no signal.
  EXPECT_EQ(front->wait() & 0x7f, SIGKILL);
  EXPECT_EQ(first->wait(), 0) << "ended on its own";
  EXPECT_EQ(second->wait(), 0);
  struct stat st {};
  ASSERT_EQ(::stat(frontend.c_str(), &st), 0);
  // From 0755 to 0644: only the execute bits are gone, so the front end cannot be started again
  // while its files are being replaced.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  const std::string text = m_log.take();
  // The wait logs "Killing process" for what it kills. Its absence shows that the front end was
  // already dead by then and that the deadline was never reached for the others.
  EXPECT_EQ(text.find("Killing"), std::string::npos) << text;
  EXPECT_NE(text.find("info|Shutting down and locking " + a + "\n"), std::string::npos) << text;
}

TEST_F(Processes, ASurvivorIsKilledInTheFirstPassPastTheTimeOutAndGivenUpThreePassesLater) {
  const std::string name = unique_name("stubborn");
  const auto survivor = respawning_process(name);
  // Long enough for the survivor to be back before the next pass.
  set_wait_step(std::chrono::milliseconds(200));
  // The expected passes fit a time-out that drops by 1000 a pass, whatever the real step is. 2500
  // goes 2500, 1500, 500, -500, so the kill falls in the fourth pass, and the give-up in the
  // seventh, at -3500. 0 kills at once and gives up at -3000, in the fourth pass; starting at
  // -3000 does both in the first.
  const struct {
    std::int64_t timeout;
    std::vector<std::string> passes;
  } cases[] = {
      {0, {"kill ", "", "", "give-up "}},
      {2500, {"", "", "", "kill ", "", "", "give-up "}},
      {-3000, {"kill give-up "}},
  };
  for (const auto& c : cases) {
    installer engine;
    list(engine, {{name, ProcessIdentifier::DONT_KILL}});
    // Drops the log of the previous case, since passes() would otherwise count its lines too. The
    // survivor itself carries on from case to case.
    m_log.take();
    engine_test_access::wait_and_kill(engine, std::chrono::milliseconds(c.timeout));
    EXPECT_EQ(passes(name), c.passes) << "time-out " << c.timeout;
  }
}

// DONT_KILL does not spare a process for good: it is asked to stop like the others, and with a
// time-out of 0 the very first pass of the wait kills it.
TEST_F(Processes, DontKillIsAskedToStopAndKilledAtTheDeadline) {
  const std::string name = unique_name("keep");
  auto watch = watcher(name);
  auto process = sleeper(name);

  installer engine;
  list(engine, {{name, ProcessIdentifier::DONT_KILL}});
  engine_test_access::save(engine);
  set_wait_step(std::chrono::milliseconds(100));
  engine.stop_processes(std::chrono::milliseconds(0));

  EXPECT_NE(watch->read_line().find("shutdown"), std::string::npos);
  EXPECT_EQ(process->wait() & 0x7f, SIGKILL);
  // A pass or two may still see it dying; none gives up on it.
  const auto seen = passes(name);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0], "kill ");
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_EQ(seen[i], "") << i;
}

TEST_F(Processes, AnAdministratorsInstallLeavesTheInstallerProcessAlone) {
  const std::string installer_name = "kelvpilvex_installer";
  auto watch = watcher(installer_name);
  auto process = sleeper(installer_name);

  installer engine;
  install_options options;
  options.admin = true;
  engine.set_install_options(options);
  list(engine, {{installer_name, ProcessIdentifier::KILL_USING_KELV_UTIL}});
  engine_test_access::save(engine);
  set_wait_step(std::chrono::hours(1));  // a wait for it would never end
  engine.stop_processes(std::chrono::milliseconds(0));

  EXPECT_TRUE(kelv::util::platform::is_process_running(installer_name));
  // That no request came can only be shown by waiting a while; an empty line means that nothing
  // arrived within 300 milliseconds.
  EXPECT_EQ(watch->read_line(std::chrono::milliseconds(300)), "") << "not asked to stop";
  EXPECT_TRUE(logged("info|Prevents shutting down Installer process since it is b2b\n"));
  EXPECT_TRUE(logged("info|Prevents killing Installer process since it is b2b\n"));

  // Lockdown keeps a controller for every entry asked to stop, none for the protected one.
  list(engine, {{installer_name, ProcessIdentifier::KILL_USING_KELV_UTIL},
                {unique_name("x"), ProcessIdentifier::DONT_KILL},
                {unique_name("y"), ProcessIdentifier::KILL_USING_KELV_UTIL}});
  engine_test_access::controller_list controllers;
  engine_test_access::stop(engine, true, controllers);
  // Three entries are listed and the installer's own is skipped, which leaves two controllers.
  EXPECT_EQ(controllers.size(), 2u);
  process->kill(SIGKILL);
}

class Refresh : public Processes {};

// One refresh is followed from end to end: the front end is killed, the permissions are written,
// both services are restarted, and the front end gets its execute bits back, so the 0644 set while
// stopping must not remain.
TEST_F(Refresh, StopsEverythingWritesPermissionsAndRestartsServicesWithTheFrontEndRestored) {
  kelv::testing::scripted_launchctl launchctl(m_root);
  installer engine;
  const std::string frontend = kelv::configuration::paths::frontend_executable_path();
  auto front = dummy("kelvpilvex", "ignore", frontend);
  list(engine, {{"kelvpilvex", ProcessIdentifier::KILL_USING_PROCESS_NAME}});
  auto& record = engine_test_access::record(engine);
  // One service of each kind, because they are restarted differently: the daemon by unload and
  // load, the console user's agent by bootout and bootstrap in the user's gui domain.
  for (const auto& [plist, user] : {std::pair{"/Library/LaunchDaemons/d.plist", false},
                                    std::pair{"/Library/LaunchAgents/a.plist", true}}) {
    auto* service = record.add_services();
    service->set_service(plist);
    service->set_as_console_user(user);
  }
  install_options options;
  options.options_valid = true;
  options.analytics = false;
  engine_test_access::set_options(engine, options);
  set_wait_step(std::chrono::milliseconds(10));

  engine_test_access::refresh(engine);

  EXPECT_EQ(front->wait() & 0x7f, SIGKILL);
  struct stat st {};
  ASSERT_EQ(::stat(frontend.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u) << "usable again";
  auto& permissions = kelv::app_permissions::get_app_permissions_readonly();
  ASSERT_TRUE(permissions.load_from_disk(true));
  EXPECT_FALSE(permissions.analytics());
  std::vector<std::string> calls;
  for (const auto& call : launchctl.calls()) {
    // rfind with position 0 tests for a prefix. The "list" queries only ask for state, so they are
    // left out and the comparison below covers just the calls that change something, in their
    // order.
    if (call.rfind("list ", 0) != 0) calls.push_back(call);
  }
  const std::string r = m_root.path();
  EXPECT_EQ(calls, (std::vector<std::string>{
                       "unload " + r + "/Library/LaunchDaemons/d.plist [" + r + "]",
                       "load " + r + "/Library/LaunchDaemons/d.plist [" + r + "]",
                       "bootout gui/0 " + r + "/Library/LaunchAgents/a.plist [" + r + "]",
                       "bootstrap gui/0 " + r + "/Library/LaunchAgents/a.plist [" + r + "]"}));
  EXPECT_TRUE(engine_test_access::restart(engine, record.services(0)));

  ::unlink(kelv::configuration::paths::application_permission_file().c_str());
  // The permissions object is shared by the whole program, so it is loaded again once the file is
  // gone; later tests should not start from the values read above.
  permissions.load_from_disk(true);
}

TEST_F(Refresh, ALinkAtTheFrontEndsPathLeavesItsTargetAlone) {
  installer engine;
  const std::string frontend = kelv::configuration::paths::frontend_executable_path();
  const std::string target = copy_program("/bin/true", m_root / "elsewhere/program");
  kelv::testing::make_folders(stdfs::path(frontend).parent_path());
  // chmod follows symbolic links, so changing the mode by this path would reach the program behind
  // the link, which is not part of the app.
  stdfs::create_symlink(target, frontend);
  list(engine, {{"kelvpilvex", ProcessIdentifier::KILL_USING_PROCESS_NAME}});
  set_wait_step(std::chrono::milliseconds(10));

  engine_test_access::refresh(engine);

  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ::unlink(kelv::configuration::paths::application_permission_file().c_str());
}

}  // namespace
}  // namespace kelv::installer
