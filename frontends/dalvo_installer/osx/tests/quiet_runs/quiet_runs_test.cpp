// The installer run whole, quiet and as root, against one build served over HTTPS.
//
// Installers started close together on one machine: two quiet installs, or a quiet install and an
// uninstall, a few hundred milliseconds apart or less. One road runs at a time: the other run is
// refused at once, and whatever the order, the machine ends with the build installed whole and its
// store readable. A holder of the lock that is killed leaves it free for the next run. And a
// depot's forms answered with redirects, allowed or not.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../served_build.h"
#include "dalvo/paths.h"
#include "kelv/common_protocol/updates.pb.h"
#include "storage/pipeline_storage.h"
#include "support/environment.h"
#include "support/files.h"
#include "support/require.h"
#include "support/shell.h"
#include "support/signing.h"
#include "support/test_ca.h"
#include "support/test_server.h"
#include "support/wait.h"

namespace stdfs = std::filesystem;
namespace updates = kelv::protocol::updates;
using kelv::testing::quote;

namespace {

constexpr const char* kChannel = kelv::testing::kSuiteChannel;
constexpr const char* kRefusal =
    "Another Pilvex installer is running on this Mac. Try again when it has finished.";
// Bounds a hung run only; a passing one ends within seconds.
constexpr std::chrono::seconds kDeadline{120};
const std::vector<std::string> kDepots = {"core", "data"};

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The texts as exec takes them: a pointer to each, then a null.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> list;
  for (auto& text : texts) list.push_back(text.data());
  list.push_back(nullptr);
  return list;
}

// One run of a program on the machine below `root`, from "/" without TMPDIR, its standard output
// and error in files.
class InstallerRun {
 public:
  InstallerRun(const std::string& program, const std::vector<std::string>& arguments,
               const std::string& root, const std::string& files)
      : m_files(files), m_out(files + ".out") {
    std::vector<std::string> words = {program};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<std::string> variables = {"KELV_HOST_ROOT=" + root};
    for (char** entry = environ; *entry; ++entry) {
      const std::string variable = *entry;
      if (variable.rfind("TMPDIR=", 0) != 0 && variable.rfind("KELV_HOST_ROOT=", 0) != 0) {
        variables.push_back(variable);
      }
    }
    std::vector<char*> argv = pointers(words);
    std::vector<char*> envp = pointers(variables);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, m_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, (files + ".err").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&actions, "/");
    if (::posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
      m_pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
  }
  ~InstallerRun() { kill(); }
  InstallerRun(const InstallerRun&) = delete;
  InstallerRun& operator=(const InstallerRun&) = delete;

  bool started() const { return m_pid > 0; }
  void kill() {
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
    m_pid = -1;
  }
  // The exit status once it ended by itself; -1 when it did not within the deadline.
  int status() {
    if (m_pid <= 0) return m_status;
    int raw = 0;
    if (!kelv::testing::wait_for([&] { return ::waitpid(m_pid, &raw, WNOHANG) == m_pid; },
                                 kDeadline)) {
      return -1;
    }
    m_pid = -1;
    m_status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return m_status;
  }
  std::string out() const { return kelv::testing::read_file(m_out); }
  // The installer log of a run started with "--log <files>.log".
  std::string log() const { return kelv::testing::read_file(m_files + ".log"); }
  bool refused() const { return contains(out(), kRefusal); }

 private:
  std::string m_files;
  std::string m_out;
  pid_t m_pid = -1;
  int m_status = -1;
};

class QuietRunsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KELV_REQUIRE(kelv::testing::needs::root());
    if (std::string(KELV_ENCRYPTION_PRIVATE_KEYS).empty()) {
      GTEST_SKIP() << "needs the development key set's private keys";
    }
    signing.make_leaf("installer", "Kelv Installer Signer");
    installer = signing.signed_bundle_once(KELV_INSTALLER_APP, "installer");
    forgeBuild();
  }

  // Build "200": the demo core installer in the required depot "core", and the required depot
  // "data" of a few files of random bytes.
  void forgeBuild() {
    const std::string data = sources + "/data";
    kelv::testing::served_build_request build;
    build.prepare = "mkdir -p " + quote(data + "/nested") + " && head -c 700000 /dev/urandom > " +
                    quote(data + "/a.bin") + " && head -c 90000 /dev/urandom > " +
                    quote(data + "/nested/b.bin");
    build.depots = {"data"};
    build.environment = "XZ_OPT=-0";
    kelv::testing::forge_served_build(signing, "installer", sources, served, build);
  }

  void serve(const std::string& script = "{}") {
    server = std::make_unique<kelv::testing::test_server>(
        served, std::vector<kelv::testing::test_server::listener>{{"main", "tls", "127.0.0.1"}},
        script);
    ASSERT_TRUE(server->running());
  }

  // What `query` answers with the host root set to `root`.
  template <typename Query>
  static auto onMachine(const std::string& root, Query query) {
    kelv::testing::scoped_environment variable("KELV_HOST_ROOT", root);
    return query();
  }

  // A fresh machine: the trust anchor, the host facts, the service table and a temporary
  // folder; with `withUpdater` the suite's updater installed (the demo program, which records
  // its command line as the core installer does).
  std::string machine(const std::string& name, bool withUpdater) {
    const std::string root = signing.dir + "/" + name;
    kelv::testing::make_folders(root + "/etc/kelv/trust");
    kelv::testing::make_folders(root + "/tmp");
    ::chmod(root.c_str(), 0755);
    ::chmod((root + "/tmp").c_str(), 01777);
    stdfs::copy_file(signing.pem("ca"), root + "/etc/kelv/trust/ca.pem");
    kelv::testing::write_file(
        root + "/etc/kelv/host.json",
        nlohmann::json{{"tls_ca_file", kelv::testing::test_ca::get().server().pem("ca")}}.dump());
    const std::string host = server->url("main", "");
    kelv::testing::write_file(root + "/etc/kelv/services.json",
                              nlohmann::json{{"pipeline_allowed_hosts", {host, host}}}.dump());
    if (withUpdater) {
      const std::string updater = onMachine(root, [] {
        return kelv::configuration::paths::updater_directory() + "/" +
               kelv::configuration::paths::updater_process_name();
      });
      kelv::testing::make_folders(stdfs::path(updater).parent_path().string());
      stdfs::copy_file(KELV_DEMO_CORE_INSTALLER, updater);
      ::chmod(updater.c_str(), 0755);
      signing.codesign(updater, "installer");
    }
    return root;
  }

  std::unique_ptr<InstallerRun> start(const std::string& root, const std::string& name,
                                      std::vector<std::string> arguments) {
    const std::string files =
        signing.dir + "/" + stdfs::path(root).filename().string() + "-" + name;
    arguments.push_back("--log");
    arguments.push_back(files + ".log");
    auto run = std::make_unique<InstallerRun>(installer, arguments, root, files);
    EXPECT_TRUE(run->started());
    return run;
  }

  // The command lines the demo program recorded: as the core installer (after "--quiet") or as
  // the updater (its uninstall).
  static std::vector<std::vector<std::string>> launches(const std::string& root) {
    std::vector<std::vector<std::string>> all;
    std::istringstream lines(kelv::testing::read_file(root + "/var/log/kelv-core-installer.jsonl"));
    for (std::string line; std::getline(lines, line);) {
      const auto record = nlohmann::json::parse(line, nullptr, false);
      if (record.is_object()) all.push_back(record["argv"].get<std::vector<std::string>>());
    }
    return all;
  }
  static int launchesWith(const std::string& root, const std::string& word) {
    int count = 0;
    for (const auto& argv : launches(root)) {
      count += std::find(argv.begin(), argv.end(), word) != argv.end();
    }
    return count;
  }

  // Build 200 installed whole: each depot's folder holds exactly its files as served, and the
  // store reads with every depot PRESENT.
  void expectWholeInstall(const std::string& root) {
    const std::string storage = root + "/Users/Shared/KelvPilvex";
    for (const std::string& depot : kDepots) {
      SCOPED_TRACE(depot);
      int status = -1;
      const std::string difference =
          kelv::testing::shell_output("diff -r " + quote(sources + "/" + depot) + " " +
                                          quote(storage + "/depots/200/" + depot) + " 2>&1",
                                      &status);
      EXPECT_EQ(status, 0) << difference;
    }
    onMachine(root, [&] {
      auto store = kelv::pipeline::pipeline_read_only_storage::build_default_storage(storage);
      store->prepare();
      for (const std::string& depot : kDepots) {
        EXPECT_EQ(store->get_depot_state("200", depot), updates::Depot_State_PRESENT) << depot;
      }
      return 0;
    });
  }

  kelv::testing::signing_fixture signing{KELV_CODESIGN};
  std::string installer;
  const std::string sources = signing.dir + "/sources";
  const std::string served = signing.dir + "/served";
  std::unique_ptr<kelv::testing::test_server> server;
};

// Each round: a first run, then after a random gap of 0 to 300 ms a second one, a quiet install
// (even rounds) or an uninstall (odd rounds). A refused install is run again once the other has
// ended, as a script would.
TEST_F(QuietRunsTest, OneRoadAtATimeLeavesOneWholeInstallWhateverTheOrder) {
  serve();
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> gap(0, 300);
  int refusals = 0;
  for (int round = 0; round < 20; ++round) {
    const bool uninstall = round % 2 == 1;
    const int pause = gap(random);
    SCOPED_TRACE("round " + std::to_string(round) + (uninstall ? ", uninstall" : ", install") +
                 " after " + std::to_string(pause) + " ms");
    const std::string root = machine("round-" + std::to_string(round), uninstall);
    auto first = start(root, "first", {"--quiet"});
    std::this_thread::sleep_for(std::chrono::milliseconds(pause));
    auto second = start(root, "second", {uninstall ? "--uninstall" : "--quiet"});

    InstallerRun* runs[] = {first.get(), second.get()};
    int installsEnded0 = 0;
    int uninstallsEnded0 = 0;
    int refused = 0;
    for (InstallerRun* run : runs) {
      const int status = run->status();
      const bool isInstall = run == first.get() || !uninstall;
      if (run->refused()) {
        EXPECT_EQ(status, 1) << run->out();
        ++refused;
      } else {
        EXPECT_EQ(status, 0) << run->out() << run->log();
        (isInstall ? installsEnded0 : uninstallsEnded0) += status == 0;
      }
    }
    EXPECT_LE(refused, 1) << "one of two runs always gets the lock";
    refusals += refused;
    if (installsEnded0 == 0) {
      auto again = start(root, "again", {"--quiet"});
      EXPECT_EQ(again->status(), 0) << again->out() << again->log();
      installsEnded0 += again->status() == 0;
    }
    expectWholeInstall(root);
    EXPECT_EQ(launchesWith(root, "--quiet"), installsEnded0);
    EXPECT_EQ(launchesWith(root, "--uninstall"), uninstallsEnded0);
    if (HasFailure()) break;
  }
  // Runs a few hundred milliseconds apart overlap: the lock was seen taken.
  EXPECT_GT(refusals, 0);
}

// A run killed while it holds the lock, in the middle of its download, leaves it free: the next
// run installs the build whole.
TEST_F(QuietRunsTest, AKilledHolderDoesNotBlockTheNextRun) {
  serve(R"({"/depots/200/data.xz": [{"trickle": 50000}]})");
  const std::string root = machine("killed", false);
  auto killed = start(root, "killed", {"--quiet"});
  // Killed once the trickled depot's first bytes arrive: well inside its road, holding the lock.
  std::string mac;
  const auto details =
      nlohmann::json::parse(kelv::testing::read_file(served + kChannel + "/details.json"));
  for (const auto& depot : details["depots"]) {
    if (depot["name"] == "data") mac = depot["mac"].get<std::string>();
  }
  ASSERT_FALSE(mac.empty());
  const std::string download = root + "/Users/Shared/KelvPilvex/downloads/" + mac + ".xz";
  const auto arriving = [&] {
    struct stat st {};
    return ::stat(download.c_str(), &st) == 0 && st.st_size > 0;
  };
  ASSERT_TRUE(kelv::testing::wait_for(arriving, kDeadline)) << killed->log();
  killed->kill();

  auto next = start(root, "next", {"--quiet"});
  EXPECT_EQ(next->status(), 0) << next->out() << next->log();
  EXPECT_FALSE(next->refused());
  expectWholeInstall(root);
  EXPECT_EQ(launchesWith(root, "--quiet"), 1);
}

// A depot's forms answered with redirects: one to an allowed host is followed and the build
// installs; one off the allowed hosts, or to plain http, ends the form at once, and with every form
// so answered the run ends with the downloader's code 11 within a minute instead of retrying.
TEST_F(QuietRunsTest, RedirectsOffTheAllowedHostsEndTheRunWithTheirCode) {
  struct row {
    const char* name;
    const char* script;
    int status;
    std::vector<std::string> logged;
  };
  const row rows[] = {
      {"allowed host",
       R"({"/depots/200/data.xz": [
           {"status": 302, "location": "https://127.0.0.1:{main}/depots/200/data.xz"}]})",
       0,
       {}},
      {"off the list and to http",
       R"({
           "/depots/200/data.xz": [{"status": 302, "location": "https://127.0.0.2:{main}/x"}],
           "/depots/200/data": [{"status": 302, "location": "http://127.0.0.1:{main}/x"}]})",
       1,
       {"Downloader: Refused redirect to 'https://127.0.0.2:",
        "Downloader: Refused redirect to 'http://127.0.0.1:", "Update error with code: 11"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    serve(r.script);
    const std::string root =
        machine(std::string("redirect-") + (r.status == 0 ? "ok" : "off"), false);
    auto run = start(root, "run", {"--quiet"});
    EXPECT_EQ(run->status(), r.status) << run->log();
    for (const std::string& line : r.logged) EXPECT_TRUE(contains(run->log(), line)) << line;
    EXPECT_FALSE(contains(run->log(), "retryCountdown: 1")) << "no form is retried";
    if (r.status == 0) expectWholeInstall(root);
    EXPECT_EQ(launchesWith(root, "--quiet"), r.status == 0 ? 1 : 0);
  }
}

}  // namespace
