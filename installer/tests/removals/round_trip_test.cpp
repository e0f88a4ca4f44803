#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "removals_access.h"
#include "support/files.h"
#include "support/host_root.h"
#include "support/log_capture.h"
#include "support/scratch.h"
#include "support/shell.h"

namespace kelv::installer {
namespace {

using access = engine_test_access;
using kelv::testing::make_folders;
using kelv::testing::write_file;

// Everything below the root as `find` shows it, without the record file and the application
// registry, which the installation leaves by design.
std::string machine_state(const std::string& root) {
  return kelv::testing::shell_output("cd " + kelv::testing::quote(root) +
                                     " && find . -printf '%p %y %m %u\\n' | LC_ALL=C sort"
                                     " | grep -v -e '^./Users/Shared/KelvPilvex/installation.json "
                                     "' -e '^./var d ' -e '^./var/db[/ ]'");
}

TEST(UninstallRoundTrip, AnInstalledTreeGoesAndWhatWasThereBeforeStays) {
  kelv::testing::host_root root;
  kelv::testing::log_capture log;
  auto engine = std::make_unique<installer>();
  kelv::testing::scratch_dir depot_dir;
  const std::string depot_folder = depot_dir.path();

  // A depot tree: 1,000 files in 50 folders, names with blanks and UTF-8, links to files and to
  // folders, and an application bundle.
  for (int top = 0; top < 10; ++top) {
    const std::string folder = "Tree/top " + std::to_string(top);
    for (int sub = 0; sub < 5; ++sub) {
      const std::string inner = sub == 0 ? folder : folder + "/sub ü " + std::to_string(sub);
      for (int file = 0; file < 20; ++file) {
        write_file(depot_folder + "/" + inner + "/fïle " + std::to_string(file) + ".txt",
                   inner + std::to_string(file));
      }
    }
    ASSERT_EQ(::symlink("fïle 0.txt", (depot_folder + "/" + folder + "/to file").c_str()), 0);
    ASSERT_EQ(::symlink("sub ü 1", (depot_folder + "/" + folder + "/to folder").c_str()), 0);
  }
  write_file(depot_folder + "/Tool.app/Contents/Info.plist", "plist");
  write_file(depot_folder + "/Tool.app/Contents/MacOS/Tool", "tool");

  // Folders that were there before, with other items in them.
  write_file(root / "Library/Application Support/Other/keep", "theirs");
  write_file(root / "Applications/Existing.app/Contents/Info.plist", "theirs");
  const std::string before = machine_state(root.path());

  kelv::protocol::updates::Depot depot;
  depot.set_name("tree");
  depot.set_local_folder(depot_folder);
  kelv::protocol::installer::Installer description;
  auto* tree = description.add_files();
  tree->set_source("Tree");
  tree->set_destination("/Library/Application Support/Kelv Tree");
  auto* app = description.add_files();
  app->set_source("Tool.app");
  app->set_destination("/Applications");
  access::install_files(*engine, depot, description);
  auto& record = access::record(*engine);
  ASSERT_GE(record.files_size(), 1002);
  access::save(*engine);

  // As the uninstall sequence does: the record anew, then the three members.
  access::load(*engine);
  engine->_uninstall_files();
  engine->_uninstall_folders();
  engine->_uninstall_renamed();
  EXPECT_EQ(machine_state(root.path()), before);
  EXPECT_EQ(record.files_size(), 0);
  EXPECT_EQ(record.renamed_items_size(), 0);
  // Only folders that held other items before stay listed.
  for (const auto& folder : record.folders()) {
    EXPECT_TRUE(folder.path() == root / "Library" || folder.path() == root / "Applications" ||
                folder.path() == root / "Library/Application Support")
        << folder.path();
  }
}

}  // namespace
}  // namespace kelv::installer
