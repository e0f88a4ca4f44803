// The uninstall sequence through the engine: which services leave launchd and the record, which
// uninstall commands run (and with what tags), what the recorded items and the storage folder
// become, and the veiled form that keeps the updater's daemon to the end.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "dalvo/paths.h"
#include "installer/src/engine.h"
#include "installer/src/launch_and_wait.h"
#include "installer/tests/launchd/tool_fixture.h"
#include "kelv/common_protocol/installer.pb.h"
#include "posts.h"
#include "support/bundles.h"
#include "support/environment.h"
#include "support/files.h"
#include "support/host_root.h"
#include "support/log_capture.h"
#include "support/require.h"
#include "support/shell.h"
#include "uninstall_access.h"

namespace kelv::installer {

namespace {

using access = engine_test_access;
using kelv::configuration::paths;
using kelv::protocol::installer::Installation;
using kelv::testing::quote;

// lstat does not follow links, so a dangling symbolic link still counts as present. Any failure of
// the call reads as absent.
bool present(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0;
}

// The search resumes one character after each hit, so overlapping hits count: "aa" in "aaa" is
// found at 0 and 1, which gives 2.
std::size_t count(const std::string& text, const std::string& part) {
  std::size_t found = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
  return found;
}

// A line counts only once its newline is there: "a\nb" gives just "a", and an empty text gives no
// lines. Empty lines in between are kept.
std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

// The info, warning and error lines of a log, without the record dumps of the lower levels.
std::string plain(const std::string& log) {
  // rfind with position 0 tests the start of the line alone, so a level name further inside a
  // message does not let that line through.
  std::string lines;
  for (const auto& line : split(log)) {
    for (const char* level : {"info|", "warning|", "error|"}) {
      if (line.rfind(level, 0) == 0) lines += line + "\n";
    }
  }
  return lines;
}

// Every test gets its own host root, scripted launchctl, log capture and engine. Tests fill the
// record in memory, save it where the step or a later check relies on the file, run one engine
// step and then compare launchctl calls, files and log lines.
class UninstallSequence : public ::testing::Test {
 protected:
  // The wait step is a setting outside the fixture, so its old value is kept for TearDown; 10 ms
  // keeps the engine's waits short. The engine is made here, once the host root exists, and take()
  // drops whatever its construction logged.
  void SetUp() override {
    m_previous_step = wait_step();
    set_wait_step(std::chrono::milliseconds(10));
    m_engine = std::make_unique<installer>();
    m_log.take();
  }
  // The engine goes first, while the short wait step and the host root are still in place.
  void TearDown() override {
    m_engine.reset();
    set_wait_step(m_previous_step);
  }

  // Asks the current engine each time, so it stays right after a test replaces m_engine.
  Installation& record() { return access::record(*m_engine); }
  // Changes the record in memory only. The flag decides how the service leaves launchd: a daemon
  // is unloaded by its path, an agent is booted out of the console user's domain.
  void add_service(const std::string& plist, bool agent) {
    auto* service = record().add_services();
    service->set_service(plist);
    service->set_as_console_user(agent);
  }
  // An uninstall command that appends "<name> <its arguments>" to "<root>/ran".
  void add_command(const std::string& name, bool during_upgrade) {
    auto* conditional = record().add_uninstall_commands();
    conditional->set_run_during_the_upgrade(during_upgrade);
    auto* command = conditional->mutable_command();
    // The shell itself: a link on the way is refused.
    command->set_executable(std::filesystem::canonical("/bin/sh").string());
    command->set_is_system(true);
    command->add_arguments("-c");
    // After `sh -c script` the next arguments become $0, $1 and $2: the name lands in $0, the
    // filled-in time in $1 and the log folder in $2. Appending keeps the lines of earlier runs, in
    // the order the commands ran.
    command->add_arguments("echo \"$0 $1 $2\" >> " + quote(m_root / "ran"));
    command->add_arguments(name);
    // Written as placeholders for the engine to fill in before the launch; the upgrade test checks
    // the values that arrive.
    command->add_arguments("{uninstall_curr_time}");
    command->add_arguments("{uninstall_rs_installer_log}");
  }
  // Before any command has run there is no file: cat's complaint is dropped and the result is
  // empty.
  std::vector<std::string> ran() const {
    return split(kelv::testing::shell_output("cat " + quote(m_root / "ran") + " 2>/dev/null"));
  }
  // The launchctl runs other than the polls of "list", host root left out.
  std::vector<std::string> calls() const {
    // Polls are left out because their number depends on timing. Each remaining call loses
    // everything from its last " [" on, which must be there, since erase throws at npos. Then
    // every occurrence of the root goes, so "unload <root>/Library/x.plist [..." becomes "unload
    // /Library/x.plist".
    std::vector<std::string> result;
    for (auto call : m_launchctl.calls()) {
      if (call.rfind("list ", 0) == 0) continue;
      call.erase(call.rfind(" ["));
      const std::string r = m_root.path();
      for (auto at = call.find(r); at != std::string::npos; at = call.find(r)) {
        call.erase(at, r.size());
      }
      result.push_back(call);
    }
    return result;
  }

  // Declared first because the scripted launchctl is built from it, and so destroyed last. The
  // console user is root, uid 0, which is why agents are expected in gui/0.
  kelv::testing::host_root m_root{R"({"console_user": "root"})"};
  kelv::testing::scripted_launchctl m_launchctl{m_root};
  kelv::testing::log_capture m_log;
  std::unique_ptr<installer> m_engine;
  std::chrono::milliseconds m_previous_step{};
};

// ---- Services ----

TEST_F(UninstallSequence, ServicesLeaveLaunchdAndTheRecordUnlessKeptByTheirExactPath) {
  // The kept service is added first, so the test also shows that skipping it does not stop the
  // ones behind it.
  const std::string daemon = "/Library/LaunchDaemons/com.kelv.pilvex.d.plist";
  const std::string agent = "/Library/LaunchAgents/com.kelv.pilvex.a.plist";
  const std::string kept = "/Library/LaunchDaemons/com.kelv.pilvex.k.plist";
  add_service(kept, false);
  add_service(daemon, false);
  add_service(agent, true);
  // A label in place of the path keeps nothing.
  m_engine->stop_and_delete_services(record(), {kept, "com.kelv.pilvex.d"});

  EXPECT_EQ(calls(), (std::vector<std::string>{"unload " + daemon, "bootout gui/0 " + agent}));
  // The file is read back on its own, as the record in memory could be right without having been
  // saved.
  const auto saved = installer::load_installation(paths::pipeline_installation_file());
  ASSERT_EQ(saved.services_size(), 1);
  EXPECT_EQ(saved.services(0).service(), kept);
  ASSERT_EQ(record().services_size(), 1);
  const std::string log = m_log.take();
  EXPECT_NE(log.find("info|  uninstalled service " + daemon + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("info|  uninstalled service " + agent + "\n"), std::string::npos) << log;
  // Keeping a service is not silent: the skip is logged three times and then one error says that
  // it is still there. The exact counts pin both.
  EXPECT_EQ(count(log, "info|uninstalation of service '" + kept + "' skiped\n"), 3u) << log;
  EXPECT_EQ(count(log, "error|Service did not uninstall: " + kept + "\n"), 1u) << log;

  // A service goes from the record whatever launchd answered; no services: nothing at all.
  m_launchctl.answers({}, 1);
  m_engine->stop_and_delete_services(record(), {});
  EXPECT_EQ(record().services_size(), 0);
  EXPECT_EQ(calls().back(), "unload " + kept);
  // calls() covers the whole test so far, so a run that does nothing shows as an unchanged count.
  const auto before = calls().size();
  m_engine->stop_and_delete_services(record(), {});
  EXPECT_EQ(calls().size(), before);
}

// ---- Uninstall commands ----

TEST_F(UninstallSequence, AnUpgradeSkipsCommandsNotMeantForItAndKeepsTheStorageFolder) {
  KELV_REQUIRE(kelv::testing::needs::root());  // a system program runs unsigned only as root
  add_command("upgrade-only-skip", false);
  add_command("always", true);
  // Puts both commands in the file, which is loaded again after the upgrade to show that they
  // stayed there.
  access::save(*m_engine);
  const std::string storage = paths::updater_storage_directory();
  // The driver extension's host, which records its starts and quits at once when deactivating.
  const std::string host = paths::dext_host_app_path();
  kelv::testing::make_bundle(
      host, {{"CFBundleIdentifier", "com.kelv.test.dexthost"}, {"CFBundleExecutable", "host"}});
  // copy_file does not create missing folders, so the one for the executable has to exist first.
  kelv::testing::make_folders(host + "/Contents/MacOS");
  std::filesystem::copy_file(KELV_DEXT_HOST, host + "/Contents/MacOS/host");
  ::chmod((host + "/Contents/MacOS/host").c_str(), 0755);
  const std::string starts = m_root / "dext-starts";
  kelv::testing::scoped_environment dext_args("KELV_DEXT_ARGS", starts);
  kelv::testing::scoped_environment dext_quit("KELV_DEXT_QUIT_MS", "0");
  // Made before the first uninstall so that it is already listening; it serves both runs, as
  // after() resets the count each time.
  posts presenter("Dalvo_Install_Uninstall");

  // The first argument marks an upgrade. Expecting no post means that this check waits out the
  // full quiet spell.
  EXPECT_EQ(presenter.after([&] { m_engine->uninstall(true, {}); }), 0)
      << "companions hear nothing of an upgrade";
  EXPECT_FALSE(present(starts)) << "the driver extension stays active";
  const std::string log = m_log.take();
  // Only "always" is flagged to run during an upgrade, so one line is expected out of two
  // commands.
  EXPECT_EQ(ran().size(), 1u) << log;
  EXPECT_NE(log.find("info|Skipping uninstall command during the upgrade: "), std::string::npos)
      << log;
  EXPECT_NE(log.find("upgrade-only-skip"), std::string::npos) << "the command's text is logged";
  EXPECT_TRUE(present(storage));
  EXPECT_EQ(
      installer::load_installation(paths::pipeline_installation_file()).uninstall_commands_size(),
      2)
      << "the commands stay recorded";

  // The same engine now uninstalls for real: the companions hear of it once, the host is started
  // to deactivate, and both commands run. With the upgrade's line that makes 1 + 2 = 3.
  EXPECT_EQ(presenter.after([&] { m_engine->uninstall(false, {}); }), 1);
  EXPECT_EQ(kelv::testing::read_file(starts), "--deactivate\n--\n");
  const auto lines = ran();
  ASSERT_EQ(lines.size(), 3u);
  // regex_match must cover the whole line, so an unfilled placeholder fails. The time is eight
  // digits, a T and six digits, as in 20260102T030405; the second group is the rest, which must be
  // the log folder.
  const std::regex form("(upgrade-only-skip|always) [0-9]{8}T[0-9]{6} (.*)");
  for (const auto& line : lines) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, form)) << line;
    EXPECT_EQ(match[2].str(), paths::rs_installer_log_dir());
  }
  EXPECT_EQ(lines[0].substr(0, 7), "always ");
  EXPECT_EQ(lines[1].substr(0, 18), "upgrade-only-skip ");
  EXPECT_EQ(lines[2].substr(0, 7), "always ");
  EXPECT_FALSE(present(storage));
  EXPECT_NE(m_log.take().find("info| removed folder: " + storage), std::string::npos);
}

// ---- The whole sequence ----

TEST_F(UninstallSequence, FullUninstallRemovesRecordedItemsServicesAndLeftoversAndCanRunAgain) {
  const std::string r = m_root.path();
  kelv::testing::write_file(r + "/Applications/X.app/Contents/bin", "x");
  kelv::testing::write_file(r + "/opt/kelv/lib.so", "lib");
  kelv::testing::write_file(r + "/opt/aside.1234", "renamed");
  // A bystander that is not in the record: it sits beside recorded items in /opt and must survive.
  kelv::testing::write_file(r + "/opt/other", "another vendor's");
  // Not recorded either, yet expected to go: this is the leftover that the engine has to find
  // without the record's help.
  kelv::testing::write_file(r + "/Library/LaunchAgents/com.kelv.pilvex.plist", "agent");
  record().add_files()->set_path(r + "/Applications/X.app/Contents/bin");
  record().add_files()->set_path(r + "/opt/kelv/lib.so");
  record().add_folders()->set_path(r + "/Applications/X.app");
  record().add_folders()->set_path(r + "/opt/kelv");
  record().add_renamed_items(r + "/opt/aside.1234");
  record().mutable_product()->set_name("Pilvex");
  add_service("/Library/LaunchDaemons/com.kelv.pilvex.d.plist", false);
  const std::string hal = r + "/Library/Audio/Plug-Ins/HAL";
  kelv::testing::write_file(hal + "/Ours.driver/Contents/x", "ours");
  kelv::testing::write_file(hal + "/Theirs.driver/Contents/x", "another vendor's");
  // The outer call adds a package, the inner one a driver inside it. The installed bundle is the
  // destination plus the last part of the source, here HAL/Ours.driver. The source itself is never
  // created, so removal must not depend on it.
  auto* driver = record().add_drivers()->add_drivers();
  driver->set_type(kelv::protocol::installer::DriverPackage_Driver::PLUGIN);
  driver->set_source(r + "/depot/Ours.driver");
  driver->set_destination("/Library/Audio/Plug-Ins/HAL");
  driver->add_restart_services("com.x.audio");
  access::save(*m_engine);

  m_engine->full_uninstall({});

  EXPECT_TRUE(access::full(*m_engine));
  // The whole list is compared in order: the service is unloaded first, and the audio service is
  // restarted afterwards.
  EXPECT_EQ(calls(),
            (std::vector<std::string>{"unload /Library/LaunchDaemons/com.kelv.pilvex.d.plist",
                                      "kickstart -k system/com.x.audio"}));
  EXPECT_FALSE(present(hal + "/Ours.driver"));
  EXPECT_EQ(kelv::testing::read_file(hal + "/Theirs.driver/Contents/x"), "another vendor's");
  for (const char* gone : {"/Applications/X.app", "/opt/kelv", "/opt/aside.1234",
                           "/var/root/Library/Application Support/KelvPilvex",
                           "/Library/LaunchAgents/com.kelv.pilvex.plist"}) {
    EXPECT_FALSE(present(r + gone)) << gone;
  }
  EXPECT_FALSE(present(paths::updater_storage_directory()));
  EXPECT_FALSE(present(paths::pipeline_installation_file()));
  EXPECT_EQ(kelv::testing::read_file(r + "/opt/other"), "another vendor's");
  const std::string log = m_log.take();
  // Position 0 means that the sequence's own name is the first line at these levels, before any
  // step reports.
  EXPECT_EQ(plain(log).find("info|full_uninstall\n"), 0u) << log;
  EXPECT_NE(log.find("info|Removing product information for Pilvex...\n"), std::string::npos);

  // Again, in a new engine: nothing recorded, nothing run, nothing failing.
  m_engine = std::make_unique<installer>();
  m_engine->full_uninstall({});
  // The scripted launchctl outlives the first engine, so its two calls are still listed; a total
  // of 2 means that the second run added none.
  EXPECT_EQ(calls().size(), 2u);
  const std::string again = m_log.take();
  for (const char* part :
       {"Removing product information", "uninstalled service", "Launching", "Failed to remove"}) {
    EXPECT_EQ(again.find(part), std::string::npos) << part << "\n" << again;
  }
}

// The updater is recorded first but must not be unloaded in its turn. Its job goes last and by
// label, the plist's file name without the extension, whereas the other daemon is unloaded by
// path.
TEST_F(UninstallSequence, VeiledUninstallKeepsTheUpdaterDaemonToTheEndThenRemovesItsJob) {
  const std::string updater = "/Library/LaunchDaemons/com.kelv.pilvex.updater.plist";
  add_service(updater, false);
  add_service("/Library/LaunchDaemons/com.kelv.pilvex.d.plist", false);
  access::save(*m_engine);

  m_engine->veiled_uninstall();

  EXPECT_EQ(calls(),
            (std::vector<std::string>{"unload /Library/LaunchDaemons/com.kelv.pilvex.d.plist",
                                      "remove com.kelv.pilvex.updater"}));
  const std::string log = m_log.take();
  // The veiled form runs the full one inside it, so both names open the log, in this order.
  EXPECT_EQ(plain(log).find("info|veiled_uninstall\ninfo|full_uninstall\n"), 0u) << log;
  EXPECT_EQ(count(log, "error|Service did not uninstall: " + updater + "\n"), 1u) << log;
}

TEST_F(UninstallSequence, CleanRemovesRenamedItemsWithoutSaving) {
  // A folder with a file in it, so removing the item has to be recursive.
  const std::string aside = m_root / "opt/kelv/x.ABCD";
  kelv::testing::write_file(aside + "/inner", "left");
  record().add_renamed_items(aside);
  access::save(*m_engine);
  // Memory is emptied after the save, so clean() can learn of the item only from the file.
  record().Clear();

  m_engine->clean();
  EXPECT_FALSE(present(aside));
  EXPECT_EQ(installer::load_installation(paths::pipeline_installation_file()).renamed_items_size(),
            1)
      << "not saved";

  // Without renamed items: the step's name line alone.
  record().Clear();
  // Saves the empty record over the one that still lists the item; take() then drops the lines
  // logged so far, so that the comparison below sees only the second clean().
  access::save(*m_engine);
  m_log.take();
  m_engine->clean();
  EXPECT_EQ(plain(m_log.take()), "info|_uninstall_renamed\n");
}

}  // namespace
}  // namespace kelv::installer
