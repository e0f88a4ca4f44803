// Companion applications told about an install or an uninstall, and the file-date touch.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <string>

#include "compat/foundation/distributed_notifications.h"
#include "feature_flags/features.h"
#include "installer/src/companions.h"
#include "posts.h"
#include "support/bundles.h"
#include "support/files.h"
#include "support/host_root.h"
#include "support/log_capture.h"
#include "support/notifications.h"

namespace kelv::installer {
namespace {

using kelv::testing::make_bundle;

TEST(Companions, TheOlderApplicationHearsOfChangesByItsVersion) {
  kelv::testing::host_root root;
  posts seen("Excluded_Devices Updated");
  struct {
    const char* version;  // "" : not installed
    int without_force;
    int with_force;
  } cases[] = {{"9.50.0", 1, 1}, {"9.51.0", 0, 1}, {"10.0.0", 0, 1}, {"8.99.9", 1, 1}, {"", 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    // The bundle of the previous case has to go, or the last case, which writes none, would still
    // find 8.99.9 and count 1 and 1.
    std::filesystem::remove_all(root / "Applications/Kelv Tessov.app");
    if (*c.version)
      make_bundle(root / "Applications/Kelv Tessov.app", {{"CFBundleVersion", c.version}});
    EXPECT_EQ(seen.after([] { _notify_options(false); }), c.without_force);
    EXPECT_EQ(seen.after([] { _notify_options(true); }), c.with_force);
  }
}

TEST(Companions, ThePresenterHearsOfChangesUnlessItHandlesThemOrTheFlagIsOff) {
  kelv::testing::host_root root;
  posts seen("Dalvo_Install_Uninstall");
  const auto presenter = [&](const std::string& version) {
    make_bundle(
        root / "Applications/Presenter.app",
        {{"CFBundleIdentifier", "com.kelvora.presenter"}, {"CFBundleShortVersionString", version}});
  };
  presenter("2.00.130");
  EXPECT_EQ(seen.after(_notify_pellam), 0);
  presenter("2.00.99");
  EXPECT_EQ(seen.after(_notify_pellam), 0);
  presenter("3.0");
  EXPECT_EQ(seen.after(_notify_pellam), 1);
  std::filesystem::remove_all(root / "Applications/Presenter.app");
  EXPECT_EQ(seen.after(_notify_pellam), 1);

  using kelv::util::feature_flags::features;
  features::create_singleton();
  // With no bundle installed the count just above was 1, so the 0 below comes from this flag
  // alone.
  features::s_instance->add_feature_definition("presenter_support_enabled", false);
  EXPECT_EQ(seen.after(_notify_pellam), 0);
  // The singleton is shared by the whole process; left in place, its false flag would reach later
  // tests.
  features::s_instance.reset();
}

TEST(Companions, TouchingAnItemSetsItsModificationTimeAloneAndNeverFollowsALink) {
  kelv::testing::host_root root;
  kelv::testing::log_capture log;
  const std::string file = root / "item";
  const std::string target = root / "target";
  const std::string link = root / "link";
  kelv::testing::write_file(file, "x");
  kelv::testing::write_file(target, "t");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  // Access time first, modification time second, both equally old, so a change to either one
  // shows.
  const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  for (const auto& path : {file, target}) ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
  // Without AT_SYMLINK_NOFOLLOW this would date the target again and leave the link its fresh
  // creation time, and the link's check below would pass even if nothing had touched it.
  ASSERT_EQ(::utimensat(AT_FDCWD, link.c_str(), old, AT_SYMLINK_NOFOLLOW), 0);
  const std::time_t before = std::time(nullptr);

  poke_finder_for_path(file);
  poke_finder_for_path(link);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_GE(st.st_mtime, before);
  EXPECT_EQ(st.st_atime, 1000000000);
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_GE(st.st_mtime, before);
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1000000000) << "the link's target is untouched";
  EXPECT_EQ(log.take(), "");

  poke_finder_for_path(root / "missing");
  // regex_match must cover the whole log, so exactly one error line passes, its time written as
  // eight characters such as 03:04:05.
  EXPECT_TRUE(std::regex_match(
      log.take(), std::regex("error\\|error assigning mod date [0-9]{4}-[0-9]{2}-[0-9]{2} "
                             "[0-9:]{8} \\+0000 to " +
                             root / "missing" + "\n")));
}

}  // namespace
}  // namespace kelv::installer
