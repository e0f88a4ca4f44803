// The install road and the console user's agents from a signed copy of a host program that
// creates the engine: what runs is decided by the host's own signer, as in the suite.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "compat/launchd/channel.h"
#include "compat/launchd/daemon.h"
#include "compat/launchd/jobs.h"
#include "dalvo/paths.h"
#include "installer/src/engine.h"
#include "installer/src/pipeline_defaults.h"
#include "installer/tests/helper/signed_host.h"
#include "kelv/common_protocol/installer.pb.h"
#include "kelv/common_protocol/updates.pb.h"
#include "storage/pipeline_storage.h"
#include "support/files.h"
#include "support/require.h"
#include "support/shell.h"
#include "support/signing.h"
#include "support/wait.h"

namespace stdfs = std::filesystem;
using kelv::configuration::paths;
using kelv::testing::quote;

namespace {

using kelv::installer::testing::host_run;

// kelv-launchd serving the host root's socket inside the test process.
class launchd {
 public:
  // The operations are registered before the socket opens, so no request can meet a daemon that
  // lacks them. Listening happens on the calling thread, which makes its result known, and the
  // socket ready, before a host is started.
  launchd() : m_jobs(std::chrono::seconds(5)) {
    m_jobs.add_operations(m_daemon);
    m_listening = m_daemon.listen(kelv::compat::launchd::socket_path());
    m_server = std::thread([this] { m_daemon.serve(); });
  }
  // The order matters: stop() lets serve() return so that the join can finish, connections still
  // in progress are then waited for, and only after that are the jobs they may use stopped.
  // Destroying a thread that is still joinable would end the process.
  ~launchd() {
    m_daemon.stop();
    m_server.join();
    m_daemon.wait_for_connections();
    m_jobs.stop_all();
  }
  bool listening() const { return m_listening; }

 private:
  // Members are destroyed in reverse order, so the jobs go before the daemon that holds their
  // operations. The destructor must have ended all connections by then.
  kelv::compat::launchd::Daemon m_daemon;
  kelv::compat::launchd::Jobs m_jobs;
  std::thread m_server;
  bool m_listening = false;
};

// Keeps one host root, signing.root, for the test and for the host process it starts. Tests
// prepare records, builds and signed programs there, run the host, then read its log records, the
// daemon's journal and the files it left.
class SignedRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    KELV_REQUIRE(kelv::testing::needs::root());  // root-owned programs and launchd's domains
    // Two signers: programs signed as "installer" match the host's own signer, while "stranger"
    // gives a real signature by someone else, which is a different case from having none.
    signing.make_leaf("installer", "Kelv Installer Signer");
    signing.make_leaf("stranger", "Kelv Other Signer");
    host = signing.signed_once(KELV_ROAD_HOST, "road_host", "installer");
    ::chmod(signing.root.c_str(), 0755);
    kelv::testing::write_file(signing.root + "/etc/kelv/host.json",
                              R"({"console_user": "nobody"})");
    // Stands in for the open tool and appends its arguments, one line per call. The file is not
    // emptied between runs, so a test can show that a later run added no call.
    kelv::testing::write_file(
        signing.root + "/opt/open",
        "#!/bin/sh\necho \"$*\" >> " + quote(signing.root + "/open-calls") + "\n");
    ::chmod((signing.root + "/opt/open").c_str(), 0755);
  }

  // A copy of the recording demo program at `path`, signed by `leaf` ("" leaves it unsigned).
  std::string demo(const std::string& path, const std::string& leaf = "installer") {
    kelv::testing::make_folders(stdfs::path(path).parent_path().string());
    // Both old files go first: copy_file throws when the target exists, and a signature left from
    // an earlier program would not belong to the new copy.
    stdfs::remove(path);
    stdfs::remove(path + ".sig");
    stdfs::copy_file(KELV_DEMO_CORE_INSTALLER, path);
    ::chmod(path.c_str(), 0755);
    if (!leaf.empty()) signing.codesign(path, leaf);
    return path;
  }

  // The host reads its options only until the first word that is not one, so they are put in front
  // of the operation. A run also fails unless "done" follows the last log record, which catches a
  // host that stops early.
  host_run run(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(),
                     {"--tool", "/bin/launchctl", KELV_LAUNCHCTL, "--tool", "/usr/bin/open",
                      signing.root + "/opt/open", "--step", "10"});
    return kelv::installer::testing::run_host(host, arguments, {}, "done\n");
  }

  // The journal of the launch daemon, each line "<op> <outcome>".
  std::vector<std::string> journal() const {
    // The journal is read whole, from the first run on, so after a second run the earlier lines
    // are still in front.
    std::vector<std::string> lines;
    std::istringstream in(kelv::testing::read_file(signing.root + "/var/log/kelv-launchd.log"));
    for (std::string line; std::getline(in, line);) {
      const auto entry = nlohmann::json::parse(line, nullptr, false);
      lines.push_back(entry.value("op", "?") + " " + entry.value("outcome", "?"));
    }
    return lines;
  }

  // The argument lists the demo program recorded, oldest first; the record file is emptied.
  std::vector<nlohmann::json> recorded() {
    // Deleting the file at the end lets each call report only the runs since the one before; with
    // no new run the list is empty.
    const std::string file = signing.root + "/var/log/kelv-core-installer.jsonl";
    std::vector<nlohmann::json> found;
    std::istringstream in(kelv::testing::read_file(file));
    for (std::string line; std::getline(in, line);)
      found.push_back(nlohmann::json::parse(line)["argv"]);
    ::unlink(file.c_str());
    return found;
  }

  std::shared_ptr<kelv::pipeline::pipeline_storage> store() {
    // Opened anew for each use, so it sees what the host process wrote to disk in the meantime.
    auto result = kelv::pipeline::pipeline_storage::build_default_storage(
        kelv::pipeline::default_configuration({}, nullptr));
    result->prepare();
    return result;
  }
  // A build of one depot "kelvpilvex" whose manifest holds `description`.
  kelv::protocol::updates::Depository build(const std::string& id, const std::string& description) {
    const std::string folder = signing.root + "/depots/" + id;
    // The description is pasted in as JSON, not as a quoted string: "{}" gives {"installer": {}}.
    kelv::testing::write_file(folder + "/manifest.json", R"({"installer": )" + description + "}");
    kelv::protocol::updates::Depository depository;
    depository.set_build_id(id);
    auto* depot = depository.add_depots();
    depot->set_name("kelvpilvex");
    depot->set_state(kelv::protocol::updates::Depot_State_PRESENT);
    depot->set_local_folder(folder);
    depot->add_files("manifest.json");
    return depository;
  }
  // The first build is stored as next and promoted, which frees the next place for the second.
  // Both get the same description, so only their identifiers differ.
  void current_and_next(const std::string& current, const std::string& next,
                        const std::string& description = "{}") {
    auto s = store();
    s->store_as_next(build(current, description));
    s->switch_next_to_current();
    s->store_as_next(build(next, description));
  }
  std::string next_build_id() {
    return store()->find_depository(kelv::protocol::updates::Depot_Usage_NEXT).build_id();
  }

  // A record of a previous installation whose uninstaller is `uninstaller`.
  static void save_previous(const std::string& uninstaller) {
    // The recorded "--old" shows in the upgrade test that the record's own arguments come before
    // those the run adds.
    kelv::protocol::installer::Installation record;
    record.mutable_uninstaller()->set_executable(uninstaller);
    record.mutable_uninstaller()->add_arguments("--old");
    record.mutable_product()->set_name("Build1");
    kelv::installer::installer::save_installation(record, paths::pipeline_installation_file());
  }
  static kelv::protocol::installer::Installation saved() {
    return kelv::installer::installer::load_installation(paths::pipeline_installation_file());
  }

  bool exists(const std::string& relative) const {
    struct stat st {};
    return ::lstat((signing.root + "/" + relative).c_str(), &st) == 0;
  }

  kelv::testing::signing_fixture signing{KELV_CODESIGN};
  std::string host;
};

// ---- Agents ----

TEST_F(SignedRoad, AgentsStartOnlyWhenPlistAndProgramAreRootsAndCarryTheSigner) {
  launchd daemon;
  ASSERT_TRUE(daemon.listening());
  const std::string r = signing.root;
  // Writes the file below the host root but returns the path without it, the form that the record
  // and the log lines use.
  const auto plist = [&](const std::string& name, const std::string& program, mode_t mode) {
    const std::string mac = "/Library/LaunchAgents/com.kelv.pilvex." + name + ".plist";
    kelv::testing::write_file(r + mac,
                              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">"
                              "<dict><key>Label</key><string>com.kelv.pilvex." +
                                  name + "</string><key>Program</key><string>" + program +
                                  "</string></dict></plist>\n");
    ::chmod((r + mac).c_str(), mode);
    return mac;
  };
  demo(r + "/opt/agents/good");
  demo(r + "/opt/agents/other", "stranger");
  const std::string good = plist("good", "/opt/agents/good", 0644);
  const std::string other = plist("other", "/opt/agents/other", 0644);
  // Points to the correctly signed program, so only its group-writable mode 0664 can be the reason
  // for the refusal.
  const std::string writable = plist("writable", "/opt/agents/good", 0664);
  // Otherwise as good as the accepted agent; it is left out only because its record entry is not
  // marked as a console user's.
  const std::string system = plist("daemon", "/opt/agents/good", 0644);
  kelv::protocol::installer::Installation record;
  for (const auto& [path, agent] : std::vector<std::pair<std::string, bool>>{
           {good, true}, {other, true}, {writable, true}, {system, false}}) {
    auto* service = record.add_services();
    service->set_service(path);
    service->set_as_console_user(agent);
  }
  kelv::installer::installer::save_installation(record, paths::pipeline_installation_file());

  auto result = run({"autolaunch", "1"});
  // Just one pair of operations for four services: the two refused agents and the unmarked service
  // do not reach the daemon.
  EXPECT_EQ(journal(), (std::vector<std::string>{"enable ok", "bootstrap ok"})) << result.log();
  EXPECT_TRUE(result.has("info|Launching service as console user: " + good + " autolaunch: 1.\n"))
      << result.log();
  for (const auto& refused : {other, writable}) {
    EXPECT_TRUE(result.has("error|assert_autolaunch: cannot assert service '" + refused +
                           "' as far certificate validation is failed!\n"))
        << refused << result.log();
  }

  result = run({"autolaunch", "0"});
  const auto lines = journal();
  // The two earlier lines plus one bootout for each of the three agents: switching off does not
  // leave out those refused at the start. This is an assertion because the lines are indexed
  // below.
  ASSERT_EQ(lines.size(), 5u) << result.log();
  EXPECT_EQ(lines[2], "bootout ok");
  // The refused agents were not bootstrapped, so their outcome is left open; the eight compared
  // characters cover "bootout" and the space.
  for (std::size_t i = 3; i < lines.size(); ++i) EXPECT_EQ(lines[i].substr(0, 8), "bootout ");
}

// ---- The same build ----

TEST_F(SignedRoad, TheSameBuildInstallsNothingPurgesTheNextAndStartsTheFrontEndUnlessQuiet) {
  launchd daemon;
  const std::string frontend = demo(paths::frontend_executable_path());
  // The identifiers differ only in case, so the comparison has to ignore it for the two to count
  // as the same build.
  current_and_next("B1", "b1");
  auto result = run({"install", "automatic=1", "quiet=0"});
  EXPECT_TRUE(result.has(
      "debug|Current and next depositories point to the same build ID: B1, exiting...\n"))
      << result.log();
  EXPECT_FALSE(result.has("info|install completed.\n"));
  EXPECT_EQ(next_build_id(), "") << "the next build is purged";
  EXPECT_EQ(kelv::testing::read_file(signing.root + "/open-calls"), frontend + "\n");
  EXPECT_FALSE(exists("Users/Shared/.kelvshrd")) << "nothing of the road ran";

  // Quiet: no front end. Empty build identifiers are the same build too.
  current_and_next("", "");
  result = run({"install", "automatic=1", "quiet=1"});
  EXPECT_TRUE(
      result.has("debug|Current and next depositories point to the same build ID: , exiting...\n"))
      << result.log();
  // Still the single line of the first run, so the quiet run opened nothing.
  EXPECT_EQ(kelv::testing::read_file(signing.root + "/open-calls"), frontend + "\n");

  // A refresh rewrites the permissions and restarts the recorded services first.
  current_and_next("B1", "b1");
  kelv::protocol::installer::Installation record;
  auto* service = record.add_services();
  service->set_service("/Library/LaunchDaemons/com.kelv.pilvex.d.plist");
  kelv::installer::installer::save_installation(record, paths::pipeline_installation_file());
  result = run({"install", "automatic=1", "quiet=1", "refresh=1", "options_valid=1"});
  EXPECT_TRUE(stdfs::exists(paths::application_permission_file())) << result.log();
  const auto lines = journal();
  // Any outcome of the load is accepted, since no plist was written for this service; what counts
  // is that the daemon was asked.
  EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                         [](const std::string& line) { return line.rfind("load ", 0) == 0; }),
            lines.end())
      << result.log();
  EXPECT_EQ(next_build_id(), "");
}

// ---- Upgrades ----

TEST_F(SignedRoad, AnUpgradeRunsThePreviousUninstallerWithTheRunsArgumentsThenTheNewBuild) {
  launchd daemon;
  const std::string r = signing.root;
  const std::string old_uninstaller = demo(r + "/opt/b1/uninstall");
  const std::string new_uninstaller = demo(r + "/opt/b2/uninstall");
  // Build 2 records its own uninstaller and touches one marker per operation.
  const std::string description =
      R"({"product": {"name": "Build2"}, "uninstaller": {"executable": ")" + new_uninstaller +
      R"("}, "launchables": [
        {"command": {"executable": "/usr/bin/touch", "arguments": [")" +
      r +
      R"(/ran-install"], "isSystem": true}, "conditionalMask": "ANY_INSTALL"},
        {"command": {"executable": "/usr/bin/touch", "arguments": [")" +
      r + R"(/ran-update"], "isSystem": true}, "conditionalMask": "ANY_UPDATE"}]})";
  // The touch command runs as a process of its own, so its marker is polled for up to 20 seconds
  // instead of being expected the moment the host has ended.
  const auto marker = [&](const char* name) {
    return kelv::testing::wait_for([&] { return exists(name); }, std::chrono::seconds(20));
  };

  save_previous(old_uninstaller);
  current_and_next("1", "2", description);
  auto result = run({"install", "automatic=1", "quiet=1", "admin=1", "log_path=/tmp/P"});
  // The list shows the order: the recorded "--old", then "--upgrade", then what admin=1 and
  // log_path add. The quiet choice is not passed on.
  EXPECT_EQ(recorded(), (std::vector<nlohmann::json>{
                            {old_uninstaller, "--old", "--upgrade", "--admin", "--log", "/tmp/P"}}))
      << result.log();
  EXPECT_TRUE(result.has("info|install completed.\n"));
  EXPECT_TRUE(marker("ran-update")) << result.log();
  // Checked after the update marker has appeared, so the launchables have been handled by then: an
  // upgrade meets ANY_UPDATE and not ANY_INSTALL.
  EXPECT_FALSE(exists("ran-install"));
  EXPECT_EQ(saved().uninstaller().executable(), new_uninstaller);
  EXPECT_EQ(saved().product().name(), "Build2") << "only the new build's items";

  // Refresh: the uninstaller still runs (only "--upgrade" added), the launchables meet install.
  current_and_next("2", "3", description);
  // The previous run saved build 2's record, so its uninstaller is the one expected now. That
  // record has no arguments of its own, which leaves "--upgrade" alone.
  result = run({"install", "automatic=1", "quiet=1", "refresh=1"});
  EXPECT_EQ(recorded(), (std::vector<nlohmann::json>{{new_uninstaller, "--upgrade"}}))
      << result.log();
  EXPECT_TRUE(marker("ran-install")) << result.log();

  // A missing uninstaller or one of another signer is logged; the road goes on.
  const struct {
    const char* name;
    std::string uninstaller;
    std::string line;
  } cases[] = {
      {"missing", r + "/opt/gone", "error|Cannot find executable: " + r + "/opt/gone"},
      {"another signer", demo(r + "/opt/b1/other", "stranger"),
       "error|Invalid signature for " + r + "/opt/b1/other. Not executing it.\n"},
  };
  // The refresh above ended with build "3", so the cases go from 3 to 4 and from 4 to 5. The two
  // identifiers have to differ, or the run would stop as the same build.
  int next = 4;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts the product name back to "Build1", so finding "Build2" after the run proves that the
    // new build was recorded in spite of the failed uninstaller.
    save_previous(c.uninstaller);
    current_and_next(std::to_string(next - 1), std::to_string(next), description);
    ++next;
    result = run({"install", "automatic=1", "quiet=1"});
    EXPECT_TRUE(result.has(c.line)) << result.log();
    EXPECT_TRUE(recorded().empty());
    EXPECT_TRUE(result.has("info|install completed.\n"));
    EXPECT_EQ(saved().product().name(), "Build2") << result.log();
  }
}

}  // namespace
