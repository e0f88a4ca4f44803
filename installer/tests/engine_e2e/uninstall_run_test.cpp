// A depot installed through the engine in its signed host, then fully uninstalled: the host root
// comes back file for file (other vendors' items kept, links never followed), launchd and the
// kernel-extension tools get the matching requests, the recorded uninstall command runs once, and
// an uninstall killed at any line and run again ends the same way.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "installer/tests/engine_e2e/e2e_fixture.h"
#include "platform/processes.h"
#include "support/wait.h"

namespace kelv::installer::testing {
namespace {

using kelv::configuration::paths;
using kelv::testing::quote;

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

bool has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// A program started with its standard output on a pipe (or none); killed and reaped at the end.
class child {
 public:
  child(const std::vector<std::string>& arguments, bool output) {
    int fds[2] = {-1, -1};
    if (output && ::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (output) posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    if (::posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (output) {
      ::close(fds[1]);
      m_out = fds[0];
    }
  }
  ~child() {
    kill();
    wait();
    if (m_out >= 0) ::close(m_out);
  }
  child(const child&) = delete;
  child& operator=(const child&) = delete;

  void kill() {
    if (m_pid > 0) ::kill(m_pid, SIGKILL);
  }
  // The status as waitpid gives it; -1 when already reaped.
  int wait() {
    if (m_pid <= 0) return -1;
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    m_pid = -1;
    return status;
  }
  // Reads log records until one holds `text` (true) or the output ends (false); every record
  // read is in `records`.
  bool read_until(const std::string& text, std::vector<std::string>& records) {
    char chunk[4096];
    for (;;) {
      for (std::size_t end; (end = m_buffer.find(kRecordEnd)) != std::string::npos;) {
        records.push_back(m_buffer.substr(0, end));
        m_buffer.erase(0, end + 1);
        if (records.back().find(text) != std::string::npos) return true;
      }
      const ssize_t n = ::read(m_out, chunk, sizeof chunk);
      if (n <= 0) return false;
      m_buffer.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  pid_t m_pid = -1;
  int m_out = -1;
  std::string m_buffer;
};

class UninstallRun : public engine_e2e {
 protected:
  void SetUp() override {
    engine_e2e::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    m_umask = ::umask(022);
    // O: a folder outside the root that links inside it reach.
    outside = signing().dir + "/outside";
    kelv::testing::write_file(outside + "/data.txt", "someone else's\n");
    kelv::testing::write_file(outside + "/Library/Application Support/KelvPilvex/settings.json",
                              "{}\n");
    before = state();
  }
  void TearDown() override {
    ::umask(m_umask);
    engine_e2e::TearDown();
  }

  // The depot "kelvpilvex" in the updater storage folder: a bundle with framework links, a daemon
  // and an agent with their plists, a plug-in driver with a restart label and a kernel extension,
  // an uninstall command (the demo program: it records its arguments) and a named process to stop.
  std::string make_depot() {
    const std::string depot = paths::updater_storage_directory() + "/depots/kelvpilvex";
    const std::string bundle = depot + "/KelvPilvex.app/Contents";
    kelv::testing::write_file(bundle + "/Info.plist", "<plist><dict/></plist>\n");
    demo(bundle + "/MacOS/KelvPilvex");
    const std::string framework = bundle + "/Frameworks/Core.framework";
    kelv::testing::write_file(framework + "/Versions/A/Core", "core\n");
    stdfs::create_symlink("A", framework + "/Versions/Current");
    stdfs::create_symlink("Versions/Current/Core", framework + "/Core");
    demo(depot + "/support/bin/pilvexd");
    demo(depot + "/support/bin/pilvex-agent");
    demo(depot + "/tools/cleanup");
    kelv::testing::write_file(depot + "/launchd/daemon.plist",
                              plist("com.kelv.pilvexd", kSupport + "/bin/pilvexd"));
    kelv::testing::write_file(depot + "/launchd/agent.plist",
                              plist("com.kelv.pilvex.agent", kSupport + "/bin/pilvex-agent"));
    kelv::testing::write_file(depot + "/drivers/KelvAudio.kext/Contents/Info.plist",
                              "<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict>"
                              "<key>CFBundleIdentifier</key><string>com.kelv.audio</string>"
                              "<key>CFBundleVersion</key><string>1.2</string></dict></plist>\n");
    kelv::testing::write_file(depot + "/drivers/KelvHal.driver/Contents/Info.plist", "plug-in\n");

    const nlohmann::json any = {{"conditional_mask", "UNCONDITIONAL"}};
    auto service = [&](const std::string& plist, bool console, const std::string& program) {
      auto launchable = any;
      launchable["service"] = plist;
      launchable["as_console_user"] = console;
      launchable["command"] = {{"executable", kSupport + "/bin/" + program}};
      return launchable;
    };
    const nlohmann::json description = {
        {"product", {{"name", "Kelv Pilvex"}, {"version", "5.0.0"}}},
        {"uninstall_commands",
         {{{"command",
            {{"executable", "{depot}/tools/cleanup"},
             {"arguments",
              {"--at", "{uninstall_curr_time}", "--log", "{uninstall_rs_installer_log}"}}}}}}},
        {"files",
         {{{"source", "KelvPilvex.app"}, {"destination", "/Applications"}},
          {{"source", "support"}, {"destination", "/Library/Application Support/Kelv Tools"}},
          {{"source", "launchd/daemon.plist"}, {"destination", kDaemonPlist}},
          {{"source", "launchd/agent.plist"}, {"destination", kAgentPlist}}}},
        {"driver_packages",
         {{{"package_name", "Kelv Audio"},
           {"drivers",
            {{{"source", "{depot}/drivers/KelvAudio.kext"}},
             {{"source", "{depot}/drivers/KelvHal.driver"},
              {"destination", "/Library/Audio/Plug-Ins/HAL"},
              {"type", "PLUGIN"},
              {"restart_services", {kAudioLabel}}}}}}}},
        {"process_control_ex",
         {{"process_identifiers", {{{"process_name", kDummy}, {"type", "KILL_USING_KELV_UTIL"}}}}}},
        {"launchables",
         {service(kDaemonPlist, false, "pilvexd"), service(kAgentPlist, true, "pilvex-agent")}}};
    kelv::testing::write_file(depot + "/manifest.json",
                              nlohmann::json({{"installer", description}}).dump(2));
    return depot;
  }

  // Installs the depot and checks it landed; then plants other vendors' items and links to O.
  void install_and_plant() {
    const std::string depot = make_depot();
    const auto installed = run({"--step-ms", "100", "install-depot", depot, "kelvpilvex"});
    ASSERT_NE(installed.rest.find("result=1\n"), std::string::npos) << installed.log();
    ASSERT_TRUE(stdfs::exists(root + "/Applications/KelvPilvex.app/Contents/MacOS/KelvPilvex"));
    ASSERT_TRUE(stdfs::exists(root + "/Library/Audio/Plug-Ins/HAL/KelvHal.driver"));
    ASSERT_TRUE(stdfs::exists(root + "/Library/Extensions/KelvAudio.kext"));
    ASSERT_NE(launchctl("list").find("com.kelv.pilvexd"), std::string::npos) << launchctl("list");

    const std::string hal = root + "/Library/Audio/Plug-Ins/HAL";
    kelv::testing::write_file(hal + "/OtherVendor.driver/Contents/Info.plist", "other\n");
    kelv::testing::write_file(root + "/Library/LaunchDaemons/com.third.vendor.plist",
                              "<plist><dict><key>Label</key><string>com.third.vendor</string>"
                              "</dict></plist>\n");
    // Links to O in the suite's own folders (the application bundle goes as a whole tree), and a
    // home that is a link to O (O holds what the uninstall removes from a real home).
    stdfs::create_symlink(outside, paths::updater_storage_directory() + "/outside");
    stdfs::create_symlink(outside, root + "/Applications/KelvPilvex.app/Contents/Resources");
    stdfs::create_symlink(outside, root + "/Users/visitor");
    planted = {"Library/Audio d 755 root:root ",
               "Library/Audio/Plug-Ins d 755 root:root ",
               "Library/Audio/Plug-Ins/HAL d 755 root:root ",
               "Library/Audio/Plug-Ins/HAL/OtherVendor.driver d 755 root:root ",
               "Library/Audio/Plug-Ins/HAL/OtherVendor.driver/Contents d 755 root:root ",
               "Library/Audio/Plug-Ins/HAL/OtherVendor.driver/Contents/Info.plist f 644 root:root ",
               "Library/LaunchDaemons/com.third.vendor.plist f 644 root:root ",
               "Users/visitor l 777 root:root " + outside};
    planted_digests = shell("cd " + quote(root) +
                            " && sha256sum Library/LaunchDaemons/com.third.vendor.plist "
                            "Library/Audio/Plug-Ins/HAL/OtherVendor.driver/Contents/Info.plist");
    outside_before = outside_state();
  }

  // A running process named as the depot's process control names it; reaped when it ends.
  std::unique_ptr<child> start_dummy() {
    const std::string program = signing().dir + "/" + kDummy;
    stdfs::copy_file("/bin/sleep", program, stdfs::copy_options::overwrite_existing);
    auto process = std::make_unique<child>(std::vector<std::string>{program, "1000"}, false);
    EXPECT_TRUE(
        kelv::testing::wait_for([&] { return kelv::util::platform::is_process_running(kDummy); },
                                std::chrono::seconds(10)));
    return process;
  }

  // The root's entries as `find -printf '%P %y %m %u:%g %l'` lines and the digests of its files,
  // sorted, without what only the test's stand-ins write: their logs and journals (var/log), the
  // daemon's socket and notification folder (var/run), the application registry (var/db).
  std::vector<std::string> state() const {
    std::vector<std::string> lines;
    std::istringstream text(shell("cd " + quote(root) +
                                  " && find . -mindepth 1 -printf '%P %y %m %u:%g %l\\n' && " +
                                  "find . -type f -exec sha256sum {} +"));
    for (std::string line; std::getline(text, line);) {
      // A digest line names its file after the digest, from "." down.
      const std::string path = line.rfind("  ./") == 64 ? line.substr(68) : line;
      bool stand_in = false;
      for (const char* skipped : {"var/log", "var/run/", "var/db"}) {
        stand_in = stand_in || path.rfind(skipped, 0) == 0;
      }
      if (!stand_in) lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    return lines;
  }
  // What the root should hold after a full uninstall: the state before the install plus the
  // planted items other vendors own.
  std::vector<std::string> expected_end() const {
    std::vector<std::string> lines = before;
    for (const auto& line : planted) {
      if (!has(lines, line)) lines.push_back(line);
    }
    std::istringstream digests(planted_digests);
    for (std::string line; std::getline(digests, line);) {
      // sha256sum names them as given; the state names them from "." down.
      lines.push_back(line.substr(0, 66) + "./" + line.substr(66));
    }
    std::sort(lines.begin(), lines.end());
    return lines;
  }
  std::string outside_state() const {
    return shell("cd " + quote(outside) + " && find . -printf '%P %y %m %l\\n' | sort && " +
                 "find . -type f -exec sha256sum {} + | sort");
  }

  // The end state every full uninstall must leave, however it got there.
  void expect_uninstalled() {
    EXPECT_EQ(joined(state()), joined(expected_end()));
    EXPECT_EQ(outside_state(), outside_before);
    const std::string jobs = launchctl("list");
    EXPECT_EQ(jobs.find("com.kelv."), std::string::npos) << jobs;
    // The agent lives in the console user's domain, which the list does not show: every start
    // of a job has its matching stop.
    const auto requests = journal();
    const auto count = [&](const std::string& request) {
      return std::count(requests.begin(), requests.end(), request);
    };
    EXPECT_EQ(count("load @ROOT@" + kDaemonPlist + " ok"), 1) << joined(requests);
    EXPECT_EQ(count("unload @ROOT@" + kDaemonPlist + " ok"), 1) << joined(requests);
    EXPECT_EQ(count("bootstrap gui/65534 @ROOT@" + kAgentPlist + " ok"), 1) << joined(requests);
    EXPECT_EQ(count("bootout gui/65534 @ROOT@" + kAgentPlist + " ok"), 1) << joined(requests);
  }

  // A full uninstall run to its end: the end state, and the named process killed.
  host_run uninstall_to_the_end(child& dummy) {
    auto removed = run({"--step-ms", kStepMs, "full-uninstall"});
    EXPECT_NE(removed.rest.find("result=1\n"), std::string::npos) << removed.log();
    expect_uninstalled();
    EXPECT_FALSE(kelv::util::platform::is_process_running(kDummy)) << removed.log();
    EXPECT_TRUE(WIFSIGNALED(dummy.wait()));
    return removed;
  }

  std::vector<nlohmann::json> cleanup_runs() const {
    std::vector<nlohmann::json> runs;
    for (const auto& line : json_lines("var/log/kelv-core-installer.jsonl")) {
      if (line["argv"].size() > 1 && line["argv"][1] == "--at") runs.push_back(line);
    }
    return runs;
  }

  std::string launchctl(const std::string& arguments) const {
    return shell(std::string(KELV_LAUNCHCTL) + " " + arguments + " 2>&1");
  }
  static std::string shell(const std::string& command) { return kelv::testing::shell(command); }
  static std::string plist(const std::string& label, const std::string& program) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>Label</key><string>" +
           label + "</string><key>Program</key><string>" + program +
           "</string><key>RunAtLoad</key><true/></dict></plist>\n";
  }

  const std::string kSupport = "/Library/Application Support/Kelv Tools/support";
  const std::string kDaemonPlist = "/Library/LaunchDaemons/com.kelv.pilvexd.plist";
  const std::string kAgentPlist = "/Library/LaunchAgents/com.kelv.pilvex.agent.plist";
  static constexpr const char* kAudioLabel = "com.kelv.audio.host";
  // One name a test process: cases run side by side, and the uninstall kills by name.
  inline static const std::string kDummy = "pvdummy" + std::to_string(::getpid());
  // The engine's wait step: the named process is waited for 30 of them before it is killed.
  static constexpr const char* kStepMs = "20";

  std::string outside;
  std::vector<std::string> before;
  std::vector<std::string> planted;
  std::string planted_digests;
  std::string outside_before;

 private:
  mode_t m_umask = 022;
};

TEST_F(UninstallRun, AFullUninstallRestoresTheRootAndLeavesOthersAlone) {
  install_and_plant();
  if (HasFatalFailure()) return;
  auto dummy = start_dummy();

  const auto removed = uninstall_to_the_end(*dummy);

  // launchd: both jobs taken down, the kernel extension's unload asked for and refused, the
  // plug-in's restart label kickstarted in the system domain.
  const auto requests = journal();
  for (const std::string& request :
       {"unload @ROOT@" + kDaemonPlist + " ok", "bootout gui/65534 @ROOT@" + kAgentPlist + " ok",
        std::string("kextunload @ROOT@/Library/Extensions/KelvAudio.kext not loaded")}) {
    EXPECT_TRUE(has(requests, request)) << request << "\n" << joined(requests);
  }
  EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [](const std::string& request) {
    return request.rfind(std::string("kickstart system/") + kAudioLabel + " ", 0) == 0;
  })) << joined(requests);
  EXPECT_TRUE(removed.has("info|Launching: \"/bin/launchctl\" kickstart -k system/" +
                          std::string(kAudioLabel) + "\n"))
      << removed.log();

  // The uninstall command ran once, as root, with the time and the log folder filled in.
  const auto runs = cleanup_runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["uid"], 0);
  ASSERT_EQ(runs[0]["argv"].size(), 5u) << runs[0].dump();
  EXPECT_TRUE(
      std::regex_match(runs[0]["argv"][2].get<std::string>(), std::regex("^[0-9]{8}T[0-9]{6}$")))
      << runs[0].dump();
  EXPECT_EQ(runs[0]["argv"][3], "--log");
  EXPECT_EQ(runs[0]["argv"][4], paths::rs_installer_log_dir());

  // Another full uninstall in a new process finds nothing to remove or run.
  const auto changes = [&] {
    // The test's own "list" requests aside.
    auto lines = journal();
    lines.erase(std::remove_if(lines.begin(), lines.end(),
                               [](const std::string& line) { return line.rfind("list ", 0) == 0; }),
                lines.end());
    return lines;
  };
  const auto first = changes();
  const auto again = run({"--step-ms", kStepMs, "full-uninstall"});
  EXPECT_NE(again.rest.find("result=1\n"), std::string::npos) << again.log();
  expect_uninstalled();
  EXPECT_EQ(cleanup_runs().size(), 1u);
  EXPECT_EQ(changes(), first);
}

// An uninstall killed once it has logged a given line, then run again to its end.
struct kill_point {
  const char* name;
  const char* text;  // the first record holding it is the line k
};

void PrintTo(const kill_point& point, std::ostream* out) { *out << point.name; }

class UninstallKilled : public UninstallRun, public ::testing::WithParamInterface<kill_point> {
 protected:
  // The host's full uninstall, killed with SIGKILL right after it printed a record holding
  // `text`; the records it printed up to that one.
  std::vector<std::string> killed_uninstall(const std::string& text) {
    auto arguments = with_tools({"--step-ms", kStepMs, "full-uninstall"});
    arguments.insert(arguments.begin(), host);
    child process(arguments, true);
    std::vector<std::string> records;
    const bool reached = process.read_until(text, records);
    // After the last lines the host may end before the signal comes.
    process.kill();
    process.wait();
    EXPECT_TRUE(reached) << text << "\n" << joined(records);
    return records;
  }
};

TEST_P(UninstallKilled, RunAgainItEndsAsAnUninterruptedRun) {
  install_and_plant();
  if (HasFatalFailure()) return;
  auto dummy = start_dummy();

  const auto records = killed_uninstall(GetParam().text);
  RecordProperty("k", static_cast<int>(records.size()));
  uninstall_to_the_end(*dummy);
  // The command is recorded until the record goes: a run killed after it ran may run it again.
  const auto runs = cleanup_runs();
  EXPECT_GE(runs.size(), 1u);
  EXPECT_LE(runs.size(), 2u);
}

// Every step in the main tree; under the address sanitizer, where a case takes half a minute, the
// first and last step and one of each kind between.
std::vector<kill_point> kill_points() {
  std::vector<kill_point> points{
      kill_point{"Start", "info|full_uninstall\n"},
      kill_point{"StoppingProcesses", "info|Shutting down and locking pvdummy"},
      kill_point{"KillingTheProcess", "info|Killing process:  pvdummy"},
      kill_point{"DaemonUnloaded", "info|Unloaded LaunchDaemon"},
      kill_point{"AgentBootedOut", "info|Bootout LaunchAgent"},
      kill_point{"KernelExtension", "\"/sbin/kextunload\""},
      kill_point{"PlugInServiceRestart", "kickstart -k"},
      kill_point{"UninstallCommands", "info|About to execute uninstall commands."},
      kill_point{"UninstallCommandStarted", "tools/cleanup\" --at"},
      kill_point{"Files", "info|_uninstall_files\n"},
      kill_point{"AFile", "Frameworks/Core.framework/Core\n"},
      kill_point{"Folders", "info|_uninstall_folders\n"},
      kill_point{"AFolder", "Kelv Tools/support/bin\n"},
      kill_point{"Renamed", "info|_uninstall_renamed\n"},
      kill_point{"ProductInformation", "info|Removing product information"},
      kill_point{"Untracked", "info|_uninstall_untracked\n"},
      kill_point{"StorageFolder", "Users/Shared/KelvPilvex\n"},
  };
#if defined(__SANITIZE_ADDRESS__)
  const std::set<std::string> kept{"Start", "DaemonUnloaded", "UninstallCommandStarted",
                                   "AFile", "Renamed",        "StorageFolder"};
  std::erase_if(points, [&](const kill_point& point) { return !kept.count(point.name); });
#endif
  return points;
}

INSTANTIATE_TEST_SUITE_P(AtEachStep, UninstallKilled, ::testing::ValuesIn(kill_points()),
                         [](const ::testing::TestParamInfo<kill_point>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace kelv::installer::testing
