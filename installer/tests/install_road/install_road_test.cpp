// The install road in the test process: what a run without the automatic choice and a run over a
// storage folder that became a link leave behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "dalvo/paths.h"
#include "installer/src/engine.h"
#include "installer/src/launch_and_wait.h"
#include "installer/src/pipeline_defaults.h"
#include "kelv/common_protocol/installer.pb.h"
#include "kelv/common_protocol/updates.pb.h"
#include "road_access.h"
#include "storage/pipeline_storage.h"
#include "support/files.h"
#include "support/host_root.h"
#include "support/log_capture.h"
#include "support/require.h"
#include "support/shell.h"

namespace kelv::installer {
namespace {

using kelv::configuration::paths;
using kelv::testing::quote;

// Runs the engine's install inside the test process over a prepared history: a saved installation
// record, build "1" as current and build "2" as next. Each test changes one condition, calls
// install() and then judges the run by the captured log, by checksums of the storage folder or by
// a freshly opened store. SetUp() shortens the engine's process-wide wait step and TearDown() puts
// it back, so the two must stay paired. Log lines are compared in order, which makes the sequence
// of the engine's steps part of what is tested.
class InstallRoad : public ::testing::Test {
 protected:
  // Storing a build and then switching promotes it, so "1" becomes current, while "2" is stored
  // without the switch and stays next. The final take() drops the log lines of this preparation,
  // which would otherwise break the exact comparison in the first test.
  void SetUp() override {
    // The previous installation, the current build "1" and the next build "2".
    kelv::protocol::installer::Installation record;
    record.mutable_uninstaller()->set_executable(m_root / "opt/uninstall");
    record.mutable_product()->set_name("Build1");
    installer::save_installation(record, paths::pipeline_installation_file());
    auto store = kelv::pipeline::pipeline_storage::build_default_storage(
        kelv::pipeline::default_configuration({}, nullptr));
    store->prepare();
    for (const char* id : {"1", "2"}) {
      kelv::protocol::updates::Depository depository;
      depository.set_build_id(id);
      store->store_as_next(depository);
      if (std::string(id) == "1") store->switch_next_to_current();
    }
    m_previous_step = wait_step();
    set_wait_step(std::chrono::milliseconds(10));
    m_engine = std::make_unique<installer>();
    m_log.take();
  }
  // The engine goes first, while the host root and the short wait step it was created under are
  // still in place.
  void TearDown() override {
    m_engine.reset();
    set_wait_step(m_previous_step);
  }
  // The storage folder's files with their bytes (`pattern` picks them).
  std::string storage(const std::string& pattern = "*") {
    // Names are relative because of the cd, and sorted, so two calls give equal text exactly when
    // the same files hold the same bytes. The cd also follows a link in place of the folder, which
    // lets the link test compare the builds behind it.
    return kelv::testing::shell_output("cd " + quote(paths::updater_storage_directory()) +
                                       " && find . -type f -name '" + pattern +
                                       "' | sort | xargs -d '\\n' sha256sum");
  }
  std::vector<std::string> road_lines() {
    std::vector<std::string> lines;
    for (const auto& line : m_log.lines()) {
      if (line.rfind("trace|", 0) != 0 && line.rfind("debug|", 0) != 0) lines.push_back(line);
    }
    return lines;
  }

  kelv::testing::host_root m_root;
  kelv::testing::log_capture m_log;
  std::unique_ptr<installer> m_engine;
  std::chrono::milliseconds m_previous_step{};
};

TEST_F(InstallRoad, WithoutTheAutomaticChoiceNothingChanges) {
  const std::string before = storage();
  m_engine->install();
  // With no options set, reading the automatic choice throws std::bad_optional_access, whose text
  // ends up in the error line. All levels are compared here, so even one extra debug record, a
  // sign of a further step, fails the test.
  EXPECT_EQ(m_log.lines(),
            (std::vector<std::string>{"info|install",
                                      "error|Failed to install software: bad optional access",
                                      "info|install completed."}));
  EXPECT_EQ(storage(), before);
}

TEST_F(InstallRoad, AStorageFolderTurnedIntoALinkRunsNoUninstallerAndKeepsTheBuilds) {
  KELV_REQUIRE(kelv::testing::needs::root());  // the record is read only from root's own folder
  const std::string folder = paths::updater_storage_directory();
  // The contents stay reachable under the old name; only the folder itself is now a link. A
  // refusal therefore comes from the link and not from missing files.
  kelv::testing::shell("mv " + quote(folder) + " " + quote(folder + ".real") + " && ln -s " +
                       quote(folder + ".real") + " " + quote(folder));
  // The pattern leaves out installation.json, whose name ends in "n.json", so a change to the
  // record does not count as a change to the builds.
  const std::string before = storage("*t.json");  // the pipeline's current and next builds
  install_options options;
  options.automatic = true;
  options.quiet = true;
  m_engine->set_install_options(options);
  m_engine->install();
  const auto lines = road_lines();
  std::string all;
  for (const auto& line : lines) all += line + "\n";
  // The previous record is refused, so its uninstaller never runs.
  EXPECT_NE(all.find("error|The installation record '" + folder +
                     "/installation.json' is not read: its folder cannot be opened"),
            std::string::npos)
      << all;
  EXPECT_EQ(all.find("uninstaller"), std::string::npos) << all;
  EXPECT_EQ(storage("*t.json"), before) << "the builds were not written through the link";
  EXPECT_EQ(lines.back(), "info|install completed.");
}

TEST_F(InstallRoad, ANewInstallPromotesTheBuildAndRemovesEveryMarkedFileItCan) {
  ::unlink(paths::pipeline_installation_file().c_str());
  // The first entry becomes a folder with a file in it, so its removal has to be recursive. The
  // entry that cannot be removed stands in the middle, to show that the loop goes on to the last
  // one.
  const std::string first = m_root / "marked/first";
  const std::string last = m_root / "marked/last";
  kelv::testing::write_file(first + "/inner", "1");
  kelv::testing::write_file(last, "2");
  auto& marked = engine_test_access::marked(*m_engine);
  marked = {first, "/outside-the-root", last};
  install_options options;
  options.automatic = true;
  options.quiet = true;
  m_engine->set_install_options(options);
  m_engine->install();

  const auto lines = road_lines();
  // A missing line gives the number of lines, the largest possible position, so EXPECT_LT fails
  // when its left line was not logged.
  const auto at = [&](const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) - lines.begin();
  };
  std::string all;
  for (const auto& line : lines) all += line + "\n";
  EXPECT_EQ(all.find("uninstaller"), std::string::npos) << all;
  EXPECT_LT(at("info|Wokeup from sleep."),
            at("info|Dalvo Mac installer - Removing marked file " + first));
  EXPECT_LT(at("warning|Dalvo Mac installer - Failed to remove marked file /outside-the-root. Err "
               "code: 1"),
            at("info|Dalvo Mac installer - Removing marked file " + last))
      << all;
  EXPECT_EQ(lines.back(), "info|install completed.");
  EXPECT_FALSE(std::filesystem::exists(first));
  EXPECT_FALSE(std::filesystem::exists(last));
  EXPECT_EQ(marked.size(), 3u) << "the list is kept";
  // A new store reads the result from disk instead of relying on the engine's own state; build
  // "2", set up as next, must now be current.
  auto store = kelv::pipeline::pipeline_storage::build_default_storage(
      kelv::pipeline::default_configuration({}, nullptr));
  store->prepare();
  EXPECT_EQ(store->find_depository(kelv::protocol::updates::Depot_Usage_CURRENT).build_id(), "2");
}

}  // namespace
}  // namespace kelv::installer
