/*
 * Checks fix_folder_permissions on real files: passing true recreates the folder empty, passing
 * false repairs the tree in place. The tests prepare a path, call the function, then compare what
 * stat reports and which log lines were captured. The last test runs the engine probe as a child
 * under another user, so the test process keeps its own rights.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "installer/src/installer.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/nobody.h"
#include "support/require.h"
#include "support/scratch.h"
#include "support/shell.h"

namespace kelv::installer {
namespace {

namespace stdfs = std::filesystem;
using kelv::testing::quote;
using kelv::testing::shell;

constexpr char kRefusedLine[] =
    "error|Cannot fix updater folder on update! It doesn't exist or it is a symlink/junction\n";

// Gives the octal mode and numeric owners, such as "755 0:0". Without -L, stat describes a link
// itself and not its target.
std::string owner_and_mode(const std::string& path) {
  return shell("stat -c '%a %u:%g' " + quote(path));
}

// The folder's permission bits and owners as a child of this process would make them.
class UpdaterFolder : public kelv::testing::scratch_test {
 protected:
  // Under this mask a plainly created folder gets 0777 & ~077 = 0700, so a result of 755 shows
  // that the mode was set explicitly. The mask belongs to the whole process, so the destructor
  // puts the old one back.
  UpdaterFolder() : m_umask(::umask(077)) {}
  ~UpdaterFolder() override { ::umask(m_umask); }

  // A tree that `nobody` owns and everybody may change, with a link that leads out of it.
  void make_open_tree(const std::string& folder) {
    kelv::testing::write_file(folder + "/a/b/file", "x");
    kelv::testing::write_file(folder + "/top", "y");
    kelv::testing::write_file(path("outside"), "z");
    stdfs::create_symlink(path("outside"), folder + "/a/out");
    // chown -h changes a link rather than its target, and find leaves links out because chmod
    // would follow them.
    const std::string both = quote(folder) + " " + quote(path("outside"));
    ASSERT_EQ(0, std::system(("chown -hR 65534:65534 " + both + " && find " + both +
                              " ! -type l -exec chmod 0777 {} +")
                                 .c_str()));
  }

  const mode_t m_umask;
  kelv::testing::log_capture m_log;
};

TEST_F(UpdaterFolder, RecreatingAMissingFolderWarnsAndMakesItRootOnly) {
  KELV_REQUIRE(kelv::testing::needs::root());
  const std::string folder = path("KelvPilvex");
  EXPECT_TRUE(installer::fix_folder_permissions(folder, true));
  // Finding nothing to remove is only a warning: the error code is 0 and the call still succeeds.
  EXPECT_EQ("warning|Nothing is removed during fixing updater folder permissions. Err: 0",
            m_log.take());
  EXPECT_EQ("755 0:0", owner_and_mode(folder));
}

TEST_F(UpdaterFolder, RecreatingATreeLeavesItEmpty) {
  KELV_REQUIRE(kelv::testing::needs::root());
  const std::string folder = path("KelvPilvex");
  make_open_tree(folder);
  EXPECT_TRUE(installer::fix_folder_permissions(folder, true));
  EXPECT_EQ("", m_log.take());
  EXPECT_TRUE(stdfs::is_empty(folder));
  EXPECT_EQ("755 0:0", owner_and_mode(folder));
  // The removed tree held a link to this file, so unchanged owners and mode show that the link was
  // not followed.
  EXPECT_EQ("777 65534:65534", owner_and_mode(path("outside")));
}

TEST_F(UpdaterFolder, RepairGivesEveryEntryToRootWithoutFollowingLinks) {
  KELV_REQUIRE(kelv::testing::needs::root());
  const std::string folder = path("KelvPilvex");
  make_open_tree(folder);
  EXPECT_TRUE(installer::fix_folder_permissions(folder, false));
  EXPECT_EQ("", m_log.take());
  for (const char* entry : {"", "/a", "/a/b", "/a/b/file", "/top"}) {
    EXPECT_EQ("755 0:0", owner_and_mode(folder + entry)) << entry;
  }
  // The link itself must change hands too. Its mode is not compared, because Linux reports 777 for
  // links regardless.
  EXPECT_EQ("0:0", shell("stat -c '%u:%g' " + quote(folder + "/a/out")));
  EXPECT_EQ("777 65534:65534", owner_and_mode(path("outside")));
}

TEST_F(UpdaterFolder, RepairRefusesAMissingFolderAndALink) {
  const std::string target = path("target");
  kelv::testing::make_folders(target);
  // chmod ignores the umask, so the target really starts at 777, and a repair that followed the
  // link would show as 755.
  ASSERT_EQ(0, ::chmod(target.c_str(), 0777));
  const std::string before = owner_and_mode(target);
  stdfs::create_symlink(target, path("link"));

  for (const std::string name : {"missing", "link"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(installer::fix_folder_permissions(path(name), false));
    EXPECT_EQ(kRefusedLine, m_log.take());
  }
  EXPECT_EQ(before, owner_and_mode(target));
  EXPECT_EQ("777", before.substr(0, 3));
}

TEST_F(UpdaterFolder, RepairWithoutTheRightToChangeOwnersFails) {
  KELV_REQUIRE(kelv::testing::needs::root());
  KELV_REQUIRE(kelv::testing::needs::tool("setpriv"));
  kelv::testing::reachable_copies copies;
  const std::string probe = copies.add(KELV_INSTALLER_ENGINE_PROBE);
  ASSERT_FALSE(probe.empty());
  const std::string folder = path("own");
  kelv::testing::make_folders(folder);
  // A user may change the mode of a folder it owns but needs privilege to give it to root, so the
  // repair fails at the change of owner.
  ASSERT_EQ(0, ::chown(folder.c_str(), kelv::testing::kNobody, kelv::testing::kNobody));

  const std::string output = shell("setpriv --reuid=65534 --regid=65534 --clear-groups " +
                                   quote(probe) + " fix " + quote(folder) + " 0");
  EXPECT_NE(std::string::npos,
            output.find("error|Cannot fix updater folder! Error occured during applying "
                        "permissions!\n"))
      << output;
  EXPECT_NE(std::string::npos, output.find("result=0")) << output;
  EXPECT_EQ("65534:65534", shell("stat -c '%u:%g' " + quote(folder)));
}

}  // namespace
}  // namespace kelv::installer
