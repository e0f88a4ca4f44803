/*
 * Runs whole depot and depository installs below a temporary host root and checks the engine's
 * record, the saved copy, the phase order and which launchables start. depot() writes a
 * description into a manifest on disk, the engine reads it back from there, and touch() supplies
 * commands whose marker files prove that they ran. Phase order is read from the captured log by
 * line index. Commands may run on after the call has returned, so the tests poll for an expected
 * marker and allow a short grace time before checking that an unwanted one is absent. The one
 * engine of a test keeps its record from call to call.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "dalvo/paths.h"
#include "feature_flags/features.h"
#include "filesystem/operations.h"
#include "installer/src/engine.h"
#include "installer/src/install_depot.h"
#include "kelv/common_protocol/installer.pb.h"
#include "kelv/common_protocol/manifest.pb.h"
#include "kelv/common_protocol/updates.pb.h"
#include "protobuf/protobuf.h"
#include "support/files.h"
#include "support/host_root.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace kelv::installer {

// The engine's private steps that these tests drive directly.
class engine_test_access {
 public:
  // Gives the live record, not a copy, so a reference taken once also shows what later installs
  // add.
  static kelv::protocol::installer::Installation& record(installer& engine) {
    return *engine.m_installation;
  }
  static const std::vector<kelv::filesystem::path>& marked(installer& engine) {
    return engine.m_marked_files;
  }
  // Without a jobs list the engine handles the commands itself; with one, the commands of the
  // waited depot are handed to the caller instead.
  static void run(installer& engine, const std::vector<installer::Launchable>& launchables,
                  const kelv::protocol::updates::Depot& depot, LaunchableOperation operation,
                  bool automatic, installer::launch_jobs jobs = nullptr) {
    engine._run_depot_launchables(launchables, depot, {}, operation, automatic, jobs);
  }
  static void install_depository(installer& engine,
                                 const kelv::protocol::updates::Depository& depository, bool update,
                                 bool automatic) {
    engine._install_depository(depository, update, automatic);
  }
};

namespace {

using kelv::protocol::installer::Installer;
using kelv::protocol::updates::Depot;
using access = engine_test_access;
using Launchable = installer::Launchable;
using Mask = kelv::protocol::installer::Installer_Launchable_ConditionalMask;

// lstat doesn't follow links, so a link to nowhere still counts as existing. A failure for
// whatever reason counts as absent.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

class DepotInstall : public ::testing::Test {
 protected:
  // Drops lines logged while the members were built, so line counts and save counts start from
  // zero.
  void SetUp() override { m_log.take(); }

  // A PRESENT depot whose folder holds "manifest.json" with `description`.
  Depot depot(const std::string& name, const Installer& description) {
    // The description is serialised here, so a test must finish it before calling depot(); later
    // changes to it don't reach the manifest.
    const std::string folder = m_root / ("depots/" + name);
    kelv::protocol::manifest::Manifest manifest;
    *manifest.mutable_installer() = description;
    kelv::testing::write_file(folder + "/manifest.json",
                              kelv::util::protobuf::to_string(manifest, false, true));
    Depot result;
    result.set_name(name);
    result.set_local_folder(folder);
    result.set_state(kelv::protocol::updates::Depot_State_PRESENT);
    // The engine looks for the manifest through this list. A depot without the entry isn't
    // installed, even if manifest.json lies in its folder.
    result.add_files("manifest.json");
    return result;
  }
  // A command launchable that creates `marker` below the root; the system's own tool, so it runs
  // without a signature.
  Launchable touch(const std::string& marker,
                   int mask = Mask::Installer_Launchable_ConditionalMask_UNCONDITIONAL) {
    // The marker is an absolute path below the root, so finding it proves that this very command
    // ran. The mask is a plain int so that tests can pass sums of bits, such as 18 for 16 + 2.
    Launchable launchable;
    launchable.mutable_command()->set_executable("/usr/bin/touch");
    launchable.mutable_command()->add_arguments(m_root / marker);
    launchable.mutable_command()->set_is_system(true);
    launchable.set_conditional_mask(static_cast<Mask>(mask));
    return launchable;
  }
  bool ran(const std::string& marker) { return exists(m_root / marker); }
  // Compares whole lines, so a record that has run on into the next one isn't found this way;
  // text() serves for those.
  bool has(const std::string& line) {
    const auto lines = m_log.lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  // Index of the first line equal to `line` (or the count of lines).
  size_t index_of(const std::string& line) {
    // An absent line gives the line count, which is larger than any real index. A missing earlier
    // line thus fails a "less than" check, and equality with the count proves absence.
    const auto lines = m_log.lines();
    return std::find(lines.begin(), lines.end(), line) - lines.begin();
  }
  // Index of the last line equal to `line` (or the count of lines).
  size_t last_index_of(const std::string& line) {
    // The distance from the match to the reverse end, less one, is the forward index: with five
    // lines and a match on the last, 5 - 0 - 1 = 4.
    const auto lines = m_log.lines();
    const auto found = std::find(lines.rbegin(), lines.rend(), line);
    return found == lines.rend() ? lines.size() : lines.rend() - found - 1;
  }
  // The log as one text: a record without a line end runs on into the next one.
  std::string text() {
    std::string all;
    for (const auto& line : m_log.lines()) all += line + "\n";
    return all;
  }
  int saves() {
    // Searches the joined text because the message may start in the middle of a captured line,
    // behind a record that had no line end.
    const std::string all = text();
    const std::string save = "trace|writing installation to '";
    int count = 0;
    for (auto at = all.find(save); at != std::string::npos; at = all.find(save, at + 1)) ++count;
    return count;
  }
  // Reads the saved file afresh, so the result shows what was really written and not what the
  // engine holds in memory.
  kelv::protocol::installer::Installation on_disk() {
    return installer::load_installation(kelv::configuration::paths::pipeline_installation_file());
  }

  // Comes first so that the root is in place when the engine is built and is removed only after
  // the engine is gone.
  kelv::testing::host_root m_root;
  kelv::testing::log_capture m_log;
  installer m_engine;
};

// Fills the manifest's fields with values that show how each is treated: tags to resolve, equal
// entries that are merged or kept, and bundle copies that are marked, removed or left. The saves
// and the log lines then give the order of the phases.
TEST_F(DepotInstall, ADepotUsingEveryFieldIsRecordedSavedAndLaunchedInPhaseOrder) {
  Installer d;
  d.mutable_product()->set_name("Pilvex");
  d.add_shortcuts()->set_name("one");
  d.add_shortcuts()->set_name("two");
  d.mutable_uninstaller()->set_executable("{depot}/uninstall");
  d.mutable_uninstaller()->add_arguments("--all");
  d.mutable_uninstaller()->add_arguments("{depot}/state");
  // The flag is set here but expected to be false in the record: the executable and the arguments
  // are taken over, this flag isn't.
  d.mutable_uninstaller()->set_is_system(true);
  // Yields three commands, of which the first two are equal and the third differs in the upgrade
  // flag alone. Two remain in the record.
  for (bool during_upgrade : {false, false, true}) {
    auto* command = d.add_uninstall_commands();
    command->mutable_command()->set_executable("{depot}/clean");
    // This tag gets its value "T0" from the map passed to install_depot, whereas "{depot}" is
    // filled in with the depot's own folder.
    command->mutable_command()->add_arguments("{install_curr_time}");
    command->set_run_during_the_upgrade(during_upgrade);
  }
  auto* file = d.add_files();
  file->set_source("payload/a.txt");
  file->set_destination("/Library/Pilvex/a.txt");
  d.add_files()->set_source("kelvpilvex_agent.app");  // never in the folder: marked all the same
  d.add_files()->set_source("Kelv Pilvex.app");       // present: removed
  d.add_files()->set_source("kelv pilvex.app");       // not a known name: stays
  auto* package = d.add_driver_packages();
  package->set_package_name("drivers");
  package->add_drivers()->set_source("{depot}/plugin.bundle");
  // The same identifier is added twice on purpose. Process control entries aren't merged, so the
  // record keeps both, unlike the uninstall commands.
  d.mutable_process_control()->add_identifiers("kelvpilvex");
  d.mutable_process_control()->add_identifiers("kelvpilvex");
  d.mutable_process_control_ex()->add_process_identifiers()->set_process_name("agent");
  *d.add_launchables() = touch("now");
  *d.add_launchables() = touch("later");
  d.mutable_launchables(1)->set_deferred(true);

  const Depot pilvex = depot("kelvpilvex", d);
  const std::string folder = pilvex.local_folder();
  kelv::testing::write_file(folder + "/payload/a.txt", "a");
  kelv::testing::write_file(folder + "/Kelv Pilvex.app/Contents/Info.plist", "x");
  kelv::testing::write_file(folder + "/kelv pilvex.app/Contents/Info.plist", "x");

  EXPECT_TRUE(m_engine.install_depot(pilvex, {{"{install_curr_time}", "T0"}}, {}, false, nullptr));

  const auto& record = access::record(m_engine);
  EXPECT_EQ(record.product().name(), "Pilvex");
  ASSERT_EQ(record.shortcuts_size(), 2);
  EXPECT_EQ(record.shortcuts(1).name(), "two");
  EXPECT_EQ(record.uninstaller().executable(), folder + "/uninstall");
  EXPECT_EQ(std::vector<std::string>(record.uninstaller().arguments().begin(),
                                     record.uninstaller().arguments().end()),
            (std::vector<std::string>{"--all", folder + "/state"}));
  EXPECT_FALSE(record.uninstaller().is_system());
  ASSERT_EQ(record.uninstall_commands_size(), 2);  // equal ones once, the upgrade flag apart
  EXPECT_EQ(record.uninstall_commands(0).command().executable(), folder + "/clean");
  EXPECT_EQ(record.uninstall_commands(0).command().arguments(0), "T0");
  EXPECT_TRUE(record.uninstall_commands(1).run_during_the_upgrade());
  ASSERT_EQ(record.drivers_size(), 1);
  EXPECT_EQ(record.drivers(0).drivers(0).source(), folder + "/plugin.bundle");
  EXPECT_EQ(record.process_control().identifiers_size(), 2);
  EXPECT_EQ(record.process_control_ex().process_identifiers(0).process_name(), "agent");
  EXPECT_TRUE(std::any_of(record.files().begin(), record.files().end(), [&](const auto& f) {
    return f.path() == m_root / "Library/Pilvex/a.txt";
  }));
  // Compares the complete saved record with the one in memory, which would differ if a phase
  // changed the record after the last save.
  EXPECT_EQ(kelv::util::protobuf::to_string(on_disk(), false, false),
            kelv::util::protobuf::to_string(record, false, false));

  // Product, two shortcuts, uninstaller, one driver package, process control, services, and the
  // call's own.
  EXPECT_EQ(saves(), 8) << m_log.take();

  // Launched now and deferred to the end of the call (waited for by nobody: the tool runs alone).
  EXPECT_TRUE(kelv::testing::wait_for([&] { return ran("now") && ran("later"); },
                                      std::chrono::seconds(20)));

  // Bundle copies in the depot folder.
  EXPECT_EQ(access::marked(m_engine),
            std::vector<kelv::filesystem::path>{folder + "/kelvpilvex_agent.app"});
  EXPECT_FALSE(exists(folder + "/Kelv Pilvex.app"));
  EXPECT_TRUE(exists(folder + "/kelv pilvex.app"));
  // This record has no line end, so the "trace|" of the next one follows directly after the path.
  // It can be found in the joined text but not as a line of its own.
  EXPECT_NE(text().find("info|Dalvo Mac installer - Removing " + folder + "/Kelv Pilvex.apptrace|"),
            std::string::npos);

  const std::vector<std::string> phases{
      "info|Installing depot: kelvpilvex",
      "info|Saving product information...",
      "info|Creating shortcuts...",
      "info|Saving uninstaller information...",
      "info|Adding uninstall commands for depot kelvpilvex...",
      "info|... done adding uninstall commands for depot kelvpilvex.",
      "info|Checking... " + folder + "/payload/a.txt",
      "debug|Now trying to register required apps...",
      "info|Installing driver package drivers...",
      "debug|Launcher: _run_depot_launchables for depot: kelvpilvex",
      "info|Dalvo Mac installer - Found kelvpilvex_agent.app",
      "info|install_depot:: Deferred launchables not empty.",
  };
  // Comparing each phase with the next is enough to fix the whole order.
  for (size_t i = 0; i + 1 < phases.size(); ++i) {
    EXPECT_LT(index_of(phases[i]), index_of(phases[i + 1])) << phases[i] << "\n" << m_log.take();
  }
}

// Both depots name an uninstaller below their own folder, so the recorded path tells which one was
// kept. Their uninstall command is the same and is recorded once.
TEST_F(DepotInstall, SecondDepotKeepsTheFirstUninstallerAndRecordsEqualCommandsOnce) {
  Installer d;
  d.mutable_uninstaller()->set_executable("{depot}/uninstall");
  auto* command = d.add_uninstall_commands();
  command->mutable_command()->set_executable("/bin/clean");
  command->mutable_command()->add_arguments("{backend_root}");
  const Depot first = depot("first", d);
  const Depot second = depot("second", d);

  // The first call passes "/mine" for this tag, yet the record must hold the engine's own backend
  // folder. Because the caller's value doesn't win, the two commands come out equal and merge.
  const std::string backend = kelv::configuration::paths::backend_directory();
  EXPECT_TRUE(m_engine.install_depot(first, {{"{backend_root}", "/mine"}}, {}, false, nullptr));
  EXPECT_TRUE(m_engine.install_depot(second, {}, {}, false, nullptr));

  const auto record = on_disk();
  EXPECT_EQ(record.uninstaller().executable(), first.local_folder() + "/uninstall");
  ASSERT_EQ(record.uninstall_commands_size(), 1);
  EXPECT_EQ(record.uninstall_commands(0).command().arguments(0), backend);

  // An empty description: the two unconditional saves and the call's own; an empty launch list.
  m_log.take();
  EXPECT_TRUE(m_engine.install_depot(depot("empty", Installer()), {}, {}, false, nullptr));
  // The saves for the product, shortcuts, uninstaller, driver packages and process control don't
  // take place when those fields are empty.
  EXPECT_EQ(saves(), 3);
  EXPECT_TRUE(has("info|Installing depot: empty"));
  EXPECT_TRUE(has("debug|Launcher: _run_depot_launchables for depot: empty"));

  // A depot without a manifest is no install.
  Depot bare = first;
  bare.clear_files();
  EXPECT_FALSE(m_engine.install_depot(bare, {}, {}, false, nullptr));
}

TEST_F(DepotInstall, OnlyTheSuitesOwnDepotWritesTheAppPermissions) {
  // Without valid options the write stops at its first line; that line shows the phase ran.
  const std::string line =
      "info|Invalid Install options received of it is update flow. Hence not updating the app "
      "permission file.";
  // The names differ in case alone: the comparison is exact, so "KelvPilvex" doesn't trigger the
  // write.
  for (const auto& [name, writes] :
       std::vector<std::pair<std::string, bool>>{{"KelvPilvex", false}, {"kelvpilvex", true}}) {
    // Emptied on each round, so that a line from an earlier depot can't count for the next.
    m_log.take();
    EXPECT_TRUE(m_engine.install_depot(depot(name, Installer()), {}, {}, false, nullptr));
    EXPECT_EQ(has(line), writes) << name;
  }
}

// An empty "{plugin_path}" means there is no host to put the files in. The call then returns
// false, and neither the immediate nor the deferred command is started.
TEST_F(DepotInstall, IntegrationFilesWithoutAPluginHostWaitAndLaunchNothing) {
  Installer d;
  auto* file = d.add_files();
  file->set_source("plugin.txt");
  file->set_destination("/Library/Plugins/plugin.txt");
  file->set_file_group("integration_install");
  *d.add_launchables() = touch("now");
  *d.add_launchables() = touch("later");
  d.mutable_launchables(1)->set_deferred(true);
  const Depot integration = depot("integration", d);
  kelv::testing::write_file(integration.local_folder() + "/plugin.txt", "p");

  EXPECT_FALSE(m_engine.install_depot(integration, {{"{plugin_path}", ""}}, {}, false, nullptr));
  // Skipped launchables: the depot counts as installed.
  EXPECT_TRUE(m_engine.install_depot(integration, {{"{plugin_path}", "/Host"}}, {}, true, nullptr));
  // Commands run detached, so a wrongly started one needs a moment before its marker shows up.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(ran("now"));
  EXPECT_FALSE(ran("later"));
  EXPECT_FALSE(has("debug|Launcher: _run_depot_launchables for depot: integration"));
}

TEST_F(DepotInstall, AFailingFilePhaseReleasesTheLockAndKeepsWhatWasSaved) {
  Installer d;
  d.mutable_product()->set_name("Blocked");
  auto* file = d.add_files();
  file->set_source("a.txt");
  file->set_destination("/blocked/inner/a.txt");
  const Depot blocked = depot("blocked", d);
  kelv::testing::write_file(blocked.local_folder() + "/a.txt", "a");
  // A plain file occupies the name "blocked", so the folder "blocked/inner" can't be created and
  // the file phase fails.
  kelv::testing::write_file(m_root / "blocked", "a file where a folder should be");

  EXPECT_FALSE(m_engine.install_depot(blocked, {}, {}, false, nullptr));
  const auto lines = m_log.lines();
  // Just the start of the message is compared, because what follows describes the failure itself.
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.rfind("error|Failed to install depot blocked: ", 0) == 0;
  })) << m_log.take();
  // The product is saved before the files are handled, so it's on disk although the install
  // failed; earlier phases aren't rolled back.
  EXPECT_EQ(on_disk().product().name(), "Blocked");

  // The lock was released; two threads then install one after the other.
  Installer one;
  one.mutable_process_control()->add_identifiers("one");
  Installer two;
  two.mutable_process_control()->add_identifiers("two");
  const Depot a = depot("one", one);
  const Depot b = depot("two", two);
  // Both threads use the same engine. If the failed install still held the lock, neither call
  // could finish. Which of them goes first is open, so the identifiers are sorted before they are
  // compared.
  std::thread other([&] { EXPECT_TRUE(m_engine.install_depot(a, {}, {}, false, nullptr)); });
  EXPECT_TRUE(m_engine.install_depot(b, {}, {}, false, nullptr));
  other.join();
  auto identifiers = on_disk().process_control().identifiers();
  std::vector<std::string> listed(identifiers.begin(), identifiers.end());
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"one", "two"}));
}

// A launchable runs when its mask holds both the operation and the mode. The rows show 1, 2 and 4
// acting as install, update and restart, and 16 and 32 as manual and automatic. So 34 = 32 + 2
// runs on an automatic update alone, while 1 or 16 by itself runs nowhere.
TEST_F(DepotInstall, EachMaskRunsOnTheOccasionsItNames) {
  // Columns: install, update, restart; each manual then automatic.
  const struct {
    int mask;
    const char* runs;
  } table[] = {
      {0, "000000"},  {2147483647, "111111"}, {1, "000000"},  {16, "000000"},
      {49, "110000"}, {34, "000100"},         {19, "101000"}, {22, "001010"},
  };
  Depot waited;  // its commands are waited for, so every run has ended by the call's return
  waited.set_name("ambrec");
  const LaunchableOperation operations[] = {
      LaunchableOperation::install, LaunchableOperation::update, LaunchableOperation::restart};
  // Half the column number picks the operation and an odd column means automatic. Column 3 gives
  // operations[1], an automatic update.
  for (int column = 0; column < 6; ++column) {
    std::vector<Launchable> launchables;
    for (const auto& row : table) {
      // Mask and column both go into the marker's name, as in "34-3", because markers from earlier
      // columns stay on disk.
      launchables.push_back(
          touch(std::to_string(row.mask) + "-" + std::to_string(column), row.mask));
    }
    access::run(m_engine, launchables, waited, operations[column / 2], column % 2 == 1);
    for (const auto& row : table) {
      EXPECT_EQ(ran(std::to_string(row.mask) + "-" + std::to_string(column)),
                row.runs[column] == '1')
          << "mask " << row.mask << " column " << column;
    }
  }
}

// Services and commands are mixed in the manifest on purpose, so the expected log order can't come
// about by simply following the list.
TEST_F(DepotInstall, ServicesGoFirstAndCommandsRunOnlyWhereTheyMay) {
  auto service = [](const std::string& name, bool console_user) {
    Launchable launchable;
    launchable.set_service(name);
    launchable.set_as_console_user(console_user);
    launchable.set_conditional_mask(
        kelv::protocol::installer::Installer_Launchable_ConditionalMask_UNCONDITIONAL);
    return launchable;
  };
  Installer d;
  *d.add_launchables() = touch("A");
  *d.add_launchables() = service("B", true);
  *d.add_launchables() = service("C", false);
  *d.add_launchables() = service("D", true);
  *d.add_launchables() = service("masked", false);
  // Without a mask the launchable falls back to the default, which names no occasion, so it is
  // skipped and the skip is logged.
  d.mutable_launchables(4)->clear_conditional_mask();
  *d.add_launchables() = touch("behind-a-service");
  // With a service name set, this launchable is treated as service "E" and its touch command isn't
  // run.
  d.mutable_launchables(5)->set_service("E");
  *d.add_launchables() = touch("kernel");
  d.mutable_launchables(6)->set_as_kernel(true);
  *d.add_launchables() = touch("frontend");
  d.mutable_launchables(7)->set_as_console_user(true);
  // The tag "{nowhere}" has no value, so this path can't be resolved. The path isn't launched, and
  // the command's marker must stay absent too.
  d.mutable_launchables(7)->set_register_path("{nowhere}/kelvpilvex.app");

  install_options quiet;
  quiet.quiet = true;
  m_engine.set_install_options(quiet);
  EXPECT_TRUE(m_engine.install_depot(depot("order", d), {}, {}, false, nullptr));
  EXPECT_TRUE(kelv::testing::wait_for([&] { return ran("A"); }, std::chrono::seconds(20)));
  // "A" has shown up by now; the extra time gives a wrongly started command the chance to leave
  // its marker.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(ran("behind-a-service"));
  EXPECT_FALSE(ran("kernel"));
  EXPECT_FALSE(ran("frontend"));

  // System services, console-user services, the rest; each group in manifest order.
  const std::vector<std::string> order{
      "debug|Launcher: Going to _run_service for C.",
      "debug|Launcher: Going to _run_service for E.",
      "debug|Launcher: Going to _run_user_service for B.",
      "debug|Launcher: Going to _run_user_service for D.",
      "info|Launching Detached: \"/usr/bin/touch\" " + m_root / "A",
      "info|Launcher: Not launching register_path: {nowhere}/kelvpilvex.app",
  };
  // Each neighbouring pair is compared, which orders the list as a whole.
  for (size_t i = 0; i + 1 < order.size(); ++i) {
    EXPECT_LT(index_of(order[i]), index_of(order[i + 1])) << order[i] << "\n" << text();
  }
  EXPECT_TRUE(has("debug|Launcher: skipping masked due to the conditional mask check mismatch"));
}

TEST_F(DepotInstall, TheWaitedDepotsCommandsBecomeJobsWhenTheCallerTakesThem) {
  Depot waited;
  waited.set_name("ambrec");
  const std::vector<Launchable> launchables{touch("one"), touch("two")};
  auto jobs = std::make_shared<std::vector<std::function<void(bool)>>>();
  // The call just fills the list: two jobs come back and no command has started. The caller
  // decides when, and on which thread, each one runs.
  access::run(m_engine, launchables, waited, LaunchableOperation::install, false, jobs);
  ASSERT_EQ(jobs->size(), 2u);
  EXPECT_FALSE(ran("one"));

  (*jobs)[0](true);
  EXPECT_TRUE(has("info|Run Launchable cancelled."));
  // The bool tells a job whether it was cancelled: true above logs this and runs nothing, false
  // here runs the command. The job returns after the command has ended, so the marker can be
  // checked right after the join.
  std::thread runner([&] { (*jobs)[1](false); });
  runner.join();
  EXPECT_FALSE(ran("one"));
  EXPECT_TRUE(ran("two"));  // waited for
}

TEST_F(DepotInstall, WithInstallingSwitchedOffTheWaitedDepotsCommandsStartAtOnce) {
  using kelv::util::feature_flags::features;
  // The feature instance is shared by the whole process. This test needs to start without one and
  // has to leave none behind.
  ASSERT_FALSE(features::s_instance);
  features::create_singleton();
  features::s_instance->add_feature_definition("rs_install_enabled", false);
  Depot waited;
  waited.set_name("ambrec");
  auto jobs = std::make_shared<std::vector<std::function<void(bool)>>>();
  access::run(m_engine, {touch("started")}, waited, LaunchableOperation::install, false, jobs);
  // Reset before the checks, so that the switched-off feature can't reach the tests that follow.
  features::s_instance.reset();
  // Although a list was passed, nothing is queued: the command was started by the call itself and
  // isn't waited for, hence the polling below.
  EXPECT_TRUE(jobs->empty());
  EXPECT_TRUE(kelv::testing::wait_for([&] { return ran("started"); }, std::chrono::seconds(20)));
}

TEST_F(DepotInstall, ADepositoryInstallsInDependencyOrderAndRunsDeferredLaunchablesAfterItsSave) {
  auto described = [&](const std::string& name, const std::vector<std::string>& needs) {
    Installer d;
    *d.add_launchables() = touch("deferred-" + name, 51);  // install or update, either mode
    // Marked as deferred before depot() is called, since the manifest is written there.
    d.mutable_launchables(0)->set_deferred(true);
    Depot result = depot(name, d);
    for (const auto& need : needs) result.add_depends_on(need);
    return result;
  };
  kelv::protocol::updates::Depository depository;
  *depository.add_depots() = described("C", {"B"});
  *depository.add_depots() = described("B", {"A"});
  *depository.add_depots() = described("A", {});
  // The depots are listed as C, B, A while each needs the one after it, so a correct run has to
  // turn the order round. The two flags ask for an automatic update, which mask 51 = 1 + 2 + 16 +
  // 32 covers.
  access::install_depository(m_engine, depository, true, true);

  EXPECT_LT(index_of("info|Installing depot: A"), index_of("info|Installing depot: B"));
  EXPECT_LT(index_of("info|Installing depot: B"), index_of("info|Installing depot: C"));
  const auto lines = m_log.lines();
  // Searches from the end for the last save that starts a line; the subtraction below turns the
  // reverse position into a forward index.
  const auto last_save = std::find_if(lines.rbegin(), lines.rend(), [](const std::string& line) {
    return line.rfind("trace|writing installation to '", 0) == 0;
  });
  ASSERT_NE(last_save, lines.rend());
  const size_t saved_at = lines.rend() - last_save - 1;
  for (const char* name : {"A", "B", "C"}) {
    // The last occurrence counts, because a depot's own install can log the same line earlier,
    // before its deferred launchables are due.
    EXPECT_GT(
        last_index_of(std::string("debug|Launcher: _run_depot_launchables for depot: ") + name),
        saved_at);
  }
  EXPECT_TRUE(kelv::testing::wait_for(
      [&] { return ran("deferred-A") && ran("deferred-B") && ran("deferred-C"); },
      std::chrono::seconds(20)));

  // A dependency on a depot that is only downloaded installs and saves nothing.
  m_log.take();
  // Index 2 is "A", on which "B" depends and through it "C". With "A" not present no valid order
  // exists, which the engine reports in the same way as a loop.
  depository.mutable_depots(2)->set_state(kelv::protocol::updates::Depot_State_DOWNLOADED);
  access::install_depository(m_engine, depository, false, false);
  EXPECT_TRUE(has("error|Loop dependency is found for current depots list!"));
  EXPECT_TRUE(
      has("error|Aborting installing the depository as far it is loop dependency is found."));
  EXPECT_EQ(saves(), 0);
  // The index equals the line count, so the line is absent: the depository is given up before a
  // first depot is started.
  EXPECT_EQ(index_of("info|Installing depot: A"), m_log.lines().size());
}

TEST_F(DepotInstall, StartingADepotsProcessesRunsItsManualLaunchables) {
  Installer d;
  *d.add_launchables() = touch("manual", 18);  // manual update
  *d.add_launchables() = touch("automatic", 34);
  const Depot present = depot("present", d);
  // No install precedes this call, so the launchables are taken from the depot's manifest. The
  // mode is manual: mask 18 = 16 + 2 matches an update, while 34 = 32 + 2 asks for an automatic
  // one.
  m_engine.start_processes_for(present, LaunchableOperation::update);
  EXPECT_TRUE(kelv::testing::wait_for([&] { return ran("manual"); }, std::chrono::seconds(20)));
  EXPECT_FALSE(ran("automatic"));
}

}  // namespace
}  // namespace kelv::installer
