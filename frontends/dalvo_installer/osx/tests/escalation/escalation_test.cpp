#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

#include "PrivilegeEscalation.h"
#include "compat/core/host.h"
#include "support/bundles.h"
#include "support/files.h"
#include "support/host_root.h"
#include "support/job_daemon.h"
#include "support/require.h"
#include "support/shell.h"
#include "support/signing.h"
#include "support/wait.h"

namespace fs = std::filesystem;
using kelv::testing::quote;
using kelv::testing::read_file;
using kelv::testing::shell_output;
using kelv::testing::signing_fixture;
using kelv::testing::wait_for;
using kelv::testing::write_file;
using PrivilegeHelper::PrivilegeEscalation;
using namespace std::chrono_literals;

namespace {

constexpr char kLabel[] = "com.kelv.pilvex.installer.job";
constexpr char kExecutable[] = "kelvpilvex_installer";

// What the process writes to standard error (the system log) while it lives.
class StderrCapture {
 public:
  explicit StderrCapture(const std::string& file) : m_file(file) {
    std::fflush(stderr);
    m_saved = ::dup(2);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrCapture() { restore(); }
  std::string text() {
    restore();
    return read_file(m_file);
  }

 private:
  void restore() {
    if (m_saved < 0) return;
    std::fflush(stderr);
    ::dup2(m_saved, 2);
    ::close(m_saved);
    m_saved = -1;
  }
  std::string m_file;
  int m_saved = -1;
};

// kelv-launchd with its jobs on a scratch host root whose trust folder holds the test authority,
// and the installer-like bundle "Applications/PilvexInstaller.app" (the escalation child),
// signed by the leaf "leaf".
class EscalationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KELV_REQUIRE(kelv::testing::needs::root());
    policy("grant");
    ::chmod(f.root.c_str(), 0755);
    kelv::testing::make_folders(f.root + "/tmp");
    ::chmod((f.root + "/tmp").c_str(), 01777);
    f.make_leaf("leaf", "Kelv Installer Signer");
    app = f.root + "/Applications/PilvexInstaller.app";
    kelv::testing::make_bundle(app, {{"CFBundleIdentifier", "com.kelv.pilvex.installer"},
                                     {"CFBundleExecutable", kExecutable}});
    signing_fixture::expect_ok("mkdir -p " + quote(app + "/Contents/MacOS") + " && cp " +
                               quote(KELV_ESCALATION_CHILD) + " " +
                               quote(app + "/Contents/MacOS/" + kExecutable) + " && chmod -R " +
                               "a+rX " + quote(f.root + "/Applications"));
    f.codesign(app, "leaf");
    own_bundle();
    daemon = std::make_unique<kelv::testing::job_daemon>(300ms);
    ASSERT_TRUE(daemon->listening());
  }

  void policy(const std::string& value) {
    write_file(f.root + "/etc/kelv/host.json", R"({"authorization": ")" + value + R"("})");
    ::chmod((f.root + "/etc/kelv/host.json").c_str(), 0644);
  }

  // The bundle belongs to the user who runs it, as a downloaded application does.
  void own_bundle() {
    signing_fixture::expect_ok("chmod -R a+rX " + quote(app) + " && chown -R 65534:65534 " +
                               quote(app));
  }

  // Runs the child from the bundle as nobody with `arguments`; its exit code, with what it
  // logged in `log`. The child inherits the fixture's host root; `root`, when given, is the
  // child's alone, since the daemon in this process hands its own root to the jobs it starts.
  int elevate_as_nobody(const std::string& arguments, std::string& log,
                        const std::string& root = {}) {
    const std::string command = (root.empty() ? "" : "KELV_HOST_ROOT=" + quote(root) + " ") +
                                "setpriv --reuid=65534 --regid=65534 --clear-groups " +
                                quote(app + "/Contents/MacOS/" + kExecutable) + " " + arguments +
                                " 2>&1";
    int status = -1;
    log = shell_output(command, &status);
    return status;
  }

  // The journal's requests of one kind ("": all), in the order they came.
  std::vector<nlohmann::json> journal(const std::string& op) {
    std::vector<nlohmann::json> found;
    std::istringstream lines(read_file(f.root + "/var/log/kelv-launchd.log"));
    for (std::string line; std::getline(lines, line);) {
      const auto entry = nlohmann::json::parse(line, nullptr, false);
      if (entry.is_object() && (op.empty() || entry.value("op", "") == op)) found.push_back(entry);
    }
    return found;
  }

  // Folders made below the host root's temporary folder.
  std::vector<std::string> staged() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(f.root + "/tmp")) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  signing_fixture f{KELV_CODESIGN};
  std::string app;
  std::unique_ptr<kelv::testing::job_daemon> daemon;
};

TEST(FolderRule, OnlyARealRootFolderThatOnlyRootCanWrite) {
  kelv::testing::scratch_dir dir;
  const std::string root_owned = dir / "root755";
  kelv::testing::make_folders(root_owned);
  ::chmod(root_owned.c_str(), 0755);
  struct Case {
    std::string name;
    bool valid;
  };
  const bool root = ::geteuid() == 0;
  std::vector<Case> cases = {{root_owned, root}};
  const auto folder = [&](const std::string& name, mode_t mode, bool valid) {
    kelv::testing::make_folders(dir / name);
    ::chmod((dir / name).c_str(), mode);
    cases.push_back({dir / name, valid});
  };
  folder("group", 0775, false);
  folder("others", 0757, false);
  folder("private", 0700, root);
  write_file(dir / "file", "x");
  ::chmod((dir / "file").c_str(), 0644);
  cases.push_back({dir / "file", false});
  ::symlink(root_owned.c_str(), (dir / "link").c_str());
  cases.push_back({dir / "link", false});
  cases.push_back({dir / "missing", false});
  for (const auto& c : cases) {
    EXPECT_EQ(PrivilegeEscalation::folderValid(c.name.c_str()), c.valid) << c.name;
  }
  EXPECT_FALSE(PrivilegeEscalation::folderValid(nullptr));
  if (root) {
    ::chown((dir / "private").c_str(), 65534, 65534);
    EXPECT_FALSE(PrivilegeEscalation::folderValid((dir / "private").c_str()));
  }
}

TEST(NoDaemon, AuthorizationCannotBeCreated) {
  kelv::testing::host_root root;
  kelv::testing::scratch_dir dir;
  PrivilegeEscalation escalation;
  StderrCapture log(dir / "log");
  EXPECT_FALSE(escalation.authorize());
  EXPECT_FALSE(escalation.elevateCurrentProcess({"features.cfg"}, "en"));
  const std::string text = log.text();
  EXPECT_NE(text.find(" Failed to create AuthorizationRef, return code -60008\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(" Not authorized!\n"), std::string::npos) << text;
}

TEST_F(EscalationTest, WithoutAuthorizationNothingRuns) {
  PrivilegeEscalation escalation;
  const std::string marker = f.root + "/ran";
  StderrCapture log(f.dir + "/log");
  EXPECT_FALSE(escalation.elevateCurrentProcess({"features.cfg"}, "en"));
  EXPECT_FALSE(escalation.callElevated("/usr/bin/touch", {marker}));
  EXPECT_FALSE(escalation.callElevated2("/usr/bin/true", {}, std::nullopt));
  const std::string text = log.text();
  // One line each, and nothing else.
  int lines = 0;
  int refusals = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line); ++lines) {
    refusals += line.ends_with(" Not authorized!") ? 1 : 0;
  }
  EXPECT_EQ(lines, 3) << text;
  EXPECT_EQ(refusals, 3) << text;
  EXPECT_TRUE(staged().empty());
  EXPECT_NE(::access(marker.c_str(), F_OK), 0);

  policy("deny");
  StderrCapture denied(f.dir + "/denied");
  EXPECT_FALSE(escalation.authorize());
  EXPECT_FALSE(escalation.callElevated("/usr/bin/touch", {marker}));
  const std::string refusal = denied.text();
  EXPECT_NE(refusal.find(" Failed to copy rights, return code -60005\n"), std::string::npos)
      << refusal;
  EXPECT_NE(refusal.find(" Not authorized!\n"), std::string::npos) << refusal;
}

TEST_F(EscalationTest, ToolsRunUntilTheirOutputEndsAndJobsReplaceTheirPredecessor) {
  PrivilegeEscalation escalation;
  ASSERT_TRUE(escalation.authorize());
  // A tool that writes 1 MiB and then sleeps: the call returns once it has ended.
  const std::string tool = f.dir + "/talker";
  const std::string done = f.root + "/talked";
  write_file(tool, "#!/bin/sh\nhead -c 1048576 /dev/zero\nsleep 1\n: > " + quote(done) + "\n");
  ::chmod(tool.c_str(), 0755);
  EXPECT_TRUE(escalation.callElevated(tool, {}));
  EXPECT_EQ(::access(done.c_str(), F_OK), 0);
  EXPECT_FALSE(escalation.copyElevated(nullptr, done.c_str()));
  EXPECT_FALSE(escalation.copyElevated(done.c_str(), nullptr));

  // A job left under the label that ignores SIGTERM is killed before the new one starts.
  const std::string stubborn = f.dir + "/stubborn";
  const std::string started = f.root + "/started";
  write_file(stubborn, "#!/bin/sh\ntrap '' TERM\necho $$ >> " + quote(started) +
                           "\nwhile :; do sleep 0.05; done\n");
  ::chmod(stubborn.c_str(), 0755);
  ASSERT_TRUE(escalation.callElevated2(stubborn, {}, std::nullopt));
  // A line is whole once it ends in a line feed.
  const auto lines = [&] {
    const std::string text = ::access(started.c_str(), F_OK) == 0 ? read_file(started) : "";
    return text.empty() || text.back() != '\n' ? 0 : std::count(text.begin(), text.end(), '\n');
  };
  ASSERT_TRUE(wait_for([&] { return lines() == 1; }, 10s));
  const int first = std::stoi(read_file(started));
  ASSERT_TRUE(escalation.callElevated2(stubborn, {}, std::nullopt));
  EXPECT_NE(::kill(first, 0), 0);
  ASSERT_TRUE(wait_for([&] { return lines() == 2; }, 10s));
  const auto removals = journal("remove");
  const auto submissions = journal("submit");
  ASSERT_EQ(removals.size(), 2u);
  ASSERT_EQ(submissions.size(), 2u);
  EXPECT_NE(removals[0]["outcome"], "ok");  // nothing to remove the first time
  EXPECT_EQ(removals[1]["outcome"], "ok");
  EXPECT_EQ(submissions[1]["outcome"], "ok");
}

TEST_F(EscalationTest, RelaunchesAVerifiedRootCopyThroughTheResolvedPath) {
  write_file(f.root + "/Applications/features.cfg", "logging_enabled=true\n");
  ::chmod((f.root + "/Applications/features.cfg").c_str(), 0644);
  // The child reaches the host root through a link; everything it does uses the resolved path.
  const std::string link = f.dir + "/root-link";
  ASSERT_EQ(::symlink(f.root.c_str(), link.c_str()), 0);
  std::string log;
  ASSERT_EQ(elevate_as_nobody("elevate de", log, link), 0) << log;

  const std::string report = f.root + "/var/relaunched";
  ASSERT_TRUE(wait_for([&] { return ::access(report.c_str(), F_OK) == 0; }, 20s)) << log;
  const auto names = staged();
  ASSERT_EQ(names.size(), 1u);
  const std::string folder = f.root + "/tmp/" + names[0];
  EXPECT_EQ(names[0].size(), 36u);
  EXPECT_EQ(names[0], kelv::testing::shell_output("printf %s " + names[0] + " | tr a-f A-F"));
  EXPECT_EQ(shell_output("stat -c '%a %u:%g' " + quote(folder)), "755 0:0\n");
  int status = -1;
  shell_output("diff -r " + quote(app) + " " + quote(folder + "/PilvexInstaller.app"), &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(read_file(folder + "/features.cfg"), "logging_enabled=true\n");

  const auto submissions = journal("submit");
  ASSERT_EQ(submissions.size(), 1u);
  ASSERT_EQ(journal("remove").size(), 1u);
  // The label's earlier job goes before the new one is submitted.
  std::vector<std::string> order;
  for (const auto& entry : journal("")) {
    const std::string op = entry.value("op", "");
    if (op == "remove" || op == "submit") order.push_back(op);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"remove", "submit"}));
  const auto& job = submissions[0]["arguments"]["job"];
  EXPECT_EQ(job["Label"], kLabel);
  EXPECT_EQ(job["Program"],
            folder + "/PilvexInstaller.app/Contents/MacOS/" + std::string(kExecutable));
  EXPECT_EQ(job["ProgramArguments"], nlohmann::json::array());
  EXPECT_EQ(job["RunAtLoad"], true);
  EXPECT_EQ(job["EnvironmentVariables"], (nlohmann::json{{"APP_LANGUAGE", "de"}}));

  const std::string relaunched = read_file(report);
  EXPECT_EQ(relaunched.rfind("uid 0\n", 0), 0u) << relaunched;
  EXPECT_NE(relaunched.find("\nAPP_LANGUAGE=de\n"), std::string::npos) << relaunched;
  EXPECT_NE(relaunched.find("\nKELV_HOST_ROOT=" + f.root + "\n"), std::string::npos) << relaunched;
}

// A side file that is not beside the bundle is passed over without a line.
TEST_F(EscalationTest, AMissingSideFileIsPassedOverWithoutALine) {
  std::string log;
  ASSERT_EQ(elevate_as_nobody("elevate en", log), 0) << log;
  ASSERT_TRUE(
      wait_for([&] { return ::access((f.root + "/var/relaunched").c_str(), F_OK) == 0; }, 20s))
      << log;
  const auto names = staged();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_NE(::access((f.root + "/tmp/" + names[0] + "/features.cfg").c_str(), F_OK), 0);
  EXPECT_EQ(log.find("features.cfg"), std::string::npos) << log;
}

TEST_F(EscalationTest, RefusalsSubmitNothing) {
  f.make_leaf("other", "Kelv Other Signer");
  const std::string elsewhere = f.dir + "/root-folder";
  kelv::testing::make_folders(elsewhere);
  ::chmod(elsewhere.c_str(), 0755);
  const std::string loose = f.dir + "/mkdir-loose";
  write_file(loose, "#!/bin/sh\n/bin/mkdir \"$@\" && chmod 775 \"$3\"\n");
  const std::string planter = f.dir + "/mkdir-link";
  write_file(planter, "#!/bin/sh\nln -s " + quote(elsewhere) + " \"$3\"\n");
  ::chmod(loose.c_str(), 0755);
  ::chmod(planter.c_str(), 0755);
  const std::string resource = app + "/Contents/Resources/late";
  // A signature of the same code directory by another leaf of the same authority.
  const std::string other = f.dir + "/Other.app";
  signing_fixture::expect_ok("cp -R " + quote(app) + " " + quote(other));
  f.codesign(other, "other");
  signing_fixture::expect_ok("chmod -R a+rX " + quote(other));
  const std::string resign = "cp " + quote(other + "/Contents/_CodeSignature/CodeDirectory.sig") +
                             " " + quote(app + "/Contents/_CodeSignature/CodeDirectory.sig");
  struct Case {
    std::string arguments;
    std::string line;
  };
  const Case cases[] = {
      {"--mkdir " + quote(loose), "Folder validation for "},
      {"--mkdir " + quote(planter), "Folder validation for "},
      {"--then " + quote("echo x > " + quote(resource)), "CD Hashes are different!"},
      {"--then " + quote(resign), "Error while validating signature: -67050"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    ::unlink(resource.c_str());
    f.codesign(app, "leaf");
    own_bundle();
    std::string log;
    EXPECT_EQ(elevate_as_nobody(c.arguments + " elevate en", log), 1);
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
  }
  EXPECT_TRUE(journal("submit").empty());
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

#ifdef KELV_UI_DRIVER_BUILT

// The installer application itself, copied from its build into
// "Applications/window/PilvexInstaller.app", signed by "leaf" and started as nobody in window
// mode; each process follows the driver script of its real uid.
class WindowModeTest : public EscalationTest {
 protected:
  void SetUp() override {
    EscalationTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const fs::path bundle = fs::path(KELV_INSTALLER_APP).parent_path().parent_path().parent_path();
    app = f.root + "/Applications/window/PilvexInstaller.app";
    signing_fixture::expect_ok("mkdir -p " + quote(app) + " && cp -a " + quote(bundle.string()) +
                               "/. " + quote(app));
    f.codesign(app, "leaf");
    own_bundle();
    // Snapshots of the process that runs as nobody go to a folder of its own.
    kelv::testing::make_folders(f.root + "/var/shots/nobody");
    ASSERT_EQ(::chown((f.root + "/var/shots/nobody").c_str(), 65534, 65534), 0);
  }

  void script(uid_t uid, const std::string& text) {
    const std::string path = f.root + "/etc/kelv/ui-driver/" + std::to_string(uid) + ".script";
    write_file(path, text);
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  }

  // The first process, as nobody with no arguments, ended by `timeout` if its script never
  // closes its window; its exit code and what it wrote.
  int start_as_nobody(std::string& log) {
    int status = -1;
    log = shell_output("timeout " + std::to_string(kBound / 1000 * 2) +
                           " setpriv --reuid=65534 --regid=65534 --clear-groups " +
                           quote(app + "/Contents/MacOS/" + kExecutable) + " 2>&1",
                       &status);
    return status;
  }

  static int count(const std::string& text, const std::string& part) {
    int found = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
    return found;
  }

  static std::string main_button_line(const std::string& snapshot) {
    const auto at = snapshot.find("    button button ");
    if (at == std::string::npos) return "";
    return snapshot.substr(at, snapshot.find('\n', at) - at);
  }

  // Bounds of the scripts' waits for a screen; they end as soon as it shows.
  static constexpr int kBound = 90000;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  static constexpr int kPause = 8000;
#else
  static constexpr int kPause = 4000;
#endif
};

TEST_F(WindowModeTest, GrantedRelaunchShowsTheWelcomeScreenAsRootWithItsFeatures) {
  // Logging to a file as well, so that its default place keeps what the root copy logged.
  const std::string features = "logging_enabled=true\nlogging_to_file_enabled=true\n";
  write_file(f.root + "/Applications/window/features.cfg", features);
  ::chmod((f.root + "/Applications/window/features.cfg").c_str(), 0644);
  script(0,
         "record /var/shots/record\n"
         "wait " +
             std::to_string(kBound) + " mainView/button Install\n" +
             "snapshot /var/shots/welcome.txt\n"
             "close mainView\n");
  std::string log;
  ASSERT_EQ(start_as_nobody(log), 0) << log;
  EXPECT_NE(log.find("Process launched as root successfully!"), std::string::npos) << log;

  const std::string shot = f.root + "/var/shots/welcome.txt";
  ASSERT_TRUE(wait_for([&] { return ::access(shot.c_str(), F_OK) == 0; },
                       std::chrono::milliseconds(kBound)))
      << log;
  const std::string welcome = read_file(shot);
  EXPECT_NE(welcome.find("button button "), std::string::npos) << welcome;
  EXPECT_NE(welcome.find(" text=\"Install\""), std::string::npos) << welcome;
  EXPECT_EQ(shell_output("stat -c %u " + quote(shot)), "0\n");
  // The recording went along: numbered from 0001, and one of its turns drew the welcome screen.
  const std::string record = f.root + "/var/shots/record";
  EXPECT_TRUE(fs::exists(record + "/0001.txt"));
  bool recorded = false;
  for (const auto& entry : fs::directory_iterator(record)) {
    // The root copy may still be recording: only the finished snapshots count.
    if (entry.path().extension() != ".txt") continue;
    recorded = recorded || read_file(entry.path().string()) == welcome;
  }
  EXPECT_TRUE(recorded) << shell_output("ls " + quote(record));

  // The copied features were applied: the root copy logs in its default place.
  std::string folder;
  for (const auto& name : staged()) {
    if (name.size() == 36) folder = name;
  }
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(read_file(f.root + "/tmp/" + folder + "/features.cfg"), features);
  const std::string logs = f.root + "/tmp/kelv-0/com.kelv.pilvex.installer.logs";
  EXPECT_TRUE(wait_for(
      [&] {
        int status = -1;
        shell_output("grep -qs 'Process has root access' " + quote(logs) + "/*.log", &status);
        return status == 0;
      },
      std::chrono::milliseconds(kBound)))
      << shell_output("find " + quote(f.root + "/tmp/kelv-0") + " -ls");
}

TEST_F(WindowModeTest, DeniedRightsShowTheDeclinedScreenAndTheMainButtonAsksAgain) {
  policy("deny");
  // Nothing on the screen tells a finished request from a running one: each click is given time
  // enough for a refusal (milliseconds here), and a click that came too early would be missing
  // from the daemon's count.
  const std::string pause = "wait " + std::to_string(kPause) + "\n";
  script(65534, "wait " + std::to_string(kBound) + " mainView/button Try\n" +
                    "snapshot /var/shots/nobody/declined.txt\n"
                    "click button\n" +
                    pause + "snapshot /var/shots/nobody/again.txt\n" + "click button\n" + pause +
                    "close\n");
  StderrCapture daemon_log(f.dir + "/daemon.log");
  std::string log;
  EXPECT_EQ(start_as_nobody(log), 0) << log;
  const std::string rights = daemon_log.text();

  // The in-process golden, but for the main button's corner: this process never configured the
  // window as root.
  const std::string golden = read_file(KELV_DECLINED_GOLDEN);
  const std::string frame =
      main_button_line(golden).substr(0, main_button_line(golden).find(' ', 23));
  for (const char* name : {"declined.txt", "again.txt"}) {
    const std::string shown = read_file(f.root + "/var/shots/nobody/" + name);
    EXPECT_EQ(main_button_line(shown).rfind(frame + " ", 0), 0u) << shown;
    EXPECT_NE(main_button_line(shown).find(" text=\"Try Again\" "), std::string::npos) << shown;
    std::string expected = golden;
    expected.replace(expected.find(main_button_line(golden)), main_button_line(golden).size(),
                     main_button_line(shown));
    EXPECT_EQ(shown, expected) << name;
  }
  // One request at start-up and one a click: the second click found the declined state again.
  EXPECT_EQ(count(rights, "rights for uid 65534"), 3) << rights;
  EXPECT_EQ(count(log, "Failed to copy rights, return code -60005"), 3) << log;
  EXPECT_EQ(count(log, "Couldn't run the process as root!"), 3) << log;
  EXPECT_TRUE(journal("submit").empty());
  // Nothing staged but the caller's own temporary folder.
  for (const auto& name : staged()) {
    EXPECT_EQ(shell_output("stat -c %u " + quote(f.root + "/tmp/" + name)), "65534\n") << name;
  }
}

#endif

}  // namespace
