/*
 * Checks how installed and running applications are detected and how their versions decide the
 * answers. Each test builds bundles under a temporary host root, and some also launch a process
 * from a bundle so that it can be found as running. The central question,
 * is_pellam_handles_presenters, depends on the presenter bundle, a running lite application, a
 * feature flag and a running installer. The wait for that installer goes through a replaceable
 * step function, so tests count steps and change the bundles in the middle of it.
 */
#include "legacy/legacy.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>

#include "compat/appkit/workspace.h"
#include "feature_flags/features.h"
#include "support/bundles.h"
#include "support/host_root.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace legacy = kelv::util::legacy;
using kelv::testing::make_bundle;

namespace {

// A bundle running a copy of `sleep` under `identifier`; killed and reaped at the end.
class running_fixture {
 public:
  running_fixture(const std::string& bundle, const std::string& identifier,
                  const std::string& version = "1.0") {
    make_bundle(bundle, {{"CFBundleIdentifier", identifier},
                         {"CFBundleExecutable", "run"},
                         {"CFBundleShortVersionString", version}});
    kelv::testing::make_folders(bundle + "/Contents/MacOS");
    // The bundle needs a real program at the path its plist names before it can be launched. The
    // argument 60 makes it sleep far longer than a test needs.
    std::filesystem::copy_file("/bin/sleep", bundle + "/Contents/MacOS/run");
    m_pid = kelv::compat::appkit::launch_application(bundle, {"60"});
    // Launching returns before the lookup is sure to see the process, so wait until the identifier
    // is found.
    kelv::testing::wait_for([&] {
      return !kelv::compat::appkit::running_applications_with_bundle_identifier(identifier).empty();
    });
  }
  ~running_fixture() { stop(); }
  void stop() {
    // Makes a second stop harmless: a test may stop the process early, and the destructor calls
    // this again.
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
    // The reaped pid may be reused by another process, and kill with -1 would signal every process
    // it may reach, so the check above has to catch this value.
    m_pid = -1;
  }

 private:
  pid_t m_pid = -1;
};

// Calling this again under the same root replaces the version, which tests use to simulate an
// update.
std::string presenter(const kelv::testing::host_root& root, const std::string& version) {
  return make_bundle(
      root / "Applications/Presenter.app",
      {{"CFBundleIdentifier", "com.kelvora.presenter"}, {"CFBundleShortVersionString", version}});
}

bool has_line(const kelv::testing::log_capture& log, const std::string& line) {
  const auto lines = log.lines();
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Counts the wait steps instead of sleeping; `at_step` runs on each.
class counted_steps {
 public:
  // The hook captures this object, which therefore has to stay in place until the destructor puts
  // the previous hook back. The count rises before the call, so the first step is 1.
  explicit counted_steps(std::function<void(int)> at_step) {
    m_previous = legacy::set_wait_step([this, at_step] { at_step(++count); });
  }
  ~counted_steps() { legacy::set_wait_step(m_previous); }
  int count = 0;

 private:
  std::function<void()> m_previous;
};

}  // namespace

TEST(LegacyTest, TessovVersionNeedsThreeParts) {
  kelv::testing::host_root root;
  struct Case {
    std::string version;
    bool installed;
    std::uint32_t major, minor, build;
  };
  // Fewer than three parts means not installed, and a fourth is ignored. Parts are read leniently:
  // "x" gives 0, a leading blank or plus is skipped, and -1 wraps to 4294967295 in 32 unsigned
  // bits.
  const std::vector<Case> cases = {
      {"8.54.1", true, 8, 54, 1},
      {"8.54", false, 0, 0, 0},
      {"10.2.3.4", true, 10, 2, 3},
      {"8.x.1", true, 8, 0, 1},
      {" +7.-1.2", true, 7, 4294967295u, 2},
  };
  for (const auto& c : cases) {
    make_bundle(root / "Applications/Kelv Tessov.app", {{"CFBundleVersion", c.version}});
    // Starting from 9 shows that the outputs are overwritten with zeros even when the answer is
    // false.
    std::uint32_t major = 9, minor = 9, build = 9;
    EXPECT_EQ(legacy::is_tessov_installed(major, minor, build), c.installed) << c.version;
    EXPECT_EQ(major, c.major) << c.version;
    EXPECT_EQ(minor, c.minor) << c.version;
    EXPECT_EQ(build, c.build) << c.version;
  }

  kelv::testing::log_capture log;
  std::uint32_t major = 9, minor = 9, build = 9;
  // Three failures in turn: a plist without a version, a plist cut off in its first tag, and no
  // bundle. Each logs its own message, and the first two end without a newline, so the next entry
  // follows directly in the expected text.
  make_bundle(root / "Applications/Kelv Tessov.app", {{"CFBundleName", "T"}});
  EXPECT_FALSE(legacy::is_tessov_installed(major, minor, build));
  kelv::testing::write_file(root / "Applications/Kelv Tessov.app/Contents/Info.plist", "<plist");
  EXPECT_FALSE(legacy::is_tessov_installed(major, minor, build));
  std::filesystem::remove_all(root / "Applications/Kelv Tessov.app");
  EXPECT_FALSE(legacy::is_tessov_installed(major, minor, build));
  EXPECT_EQ(major + minor + build, 0u);
  EXPECT_EQ(log.take(),
            "debug|is_tessov_installed...\n"
            "debug|-- Tessov appears to be installed, but we couldn't find the version string in "
            "the plist file!"
            "debug|is_tessov_installed...\n"
            "debug|-- Tessov appears to be installed, but we couldn't read its plist file!"
            "debug|is_tessov_installed...\n"
            "debug|-- Tessov is NOT installed.\n");
}

TEST(LegacyTest, NewerMeansStrictlyAboveTheThresholdNumerically) {
  struct Case {
    std::string version;
    bool newer;
  };
  for (const Case& c :
       {Case{"2.00.130", false}, Case{"2.00.99", false}, Case{"2.00.131", true}, Case{"2.1", true},
        Case{"10.0", true}, Case{"2.0.130", false}, Case{"2.00.130.1", true}, Case{"", false}}) {
    EXPECT_EQ(legacy::is_newer_version_of_Pellam(c.version), c.newer) << c.version;
  }
}

TEST(LegacyTest, VersionsComeFromTheFoundBundle) {
  kelv::testing::host_root root;
  make_bundle(root / "Applications/Only.app",
              {{"CFBundleIdentifier", "com.only"}, {"CFBundleVersion", "77"}});
  // The argument is a bundle identifier. CFBundleVersion is used here, as the bundle has no short
  // version; an unknown identifier gives "0".
  EXPECT_EQ(legacy::get_version_by_info_plist_path("com.only"), "77");
  EXPECT_EQ(legacy::get_version_by_info_plist_path("com.none"), "0");
  EXPECT_EQ(legacy::get_pellam_lite_version(), "0");
  // A version of "0" means absent and does not count as an old one.
  EXPECT_FALSE(legacy::is_pellam_handles_presenters());
}

TEST(LegacyTest, PresenterOrRunningLiteAtOrBelowTheThresholdCounts) {
  kelv::testing::host_root root;
  presenter(root, "2.00.130");
  EXPECT_TRUE(legacy::is_pellam_handles_presenters());
  presenter(root, "3.0");
  EXPECT_FALSE(legacy::is_pellam_handles_presenters());
  {
    // Lite counts while it runs. After the block its bundle is still on disk but the process is
    // gone, and the answer turns false again.
    running_fixture lite(root / "opt/Lite.app", "com.kelvora.presenterlite", "2.00.100");
    EXPECT_EQ(legacy::get_pellam_lite_version(), "2.00.100");
    EXPECT_TRUE(legacy::is_pellam_handles_presenters());
  }
  EXPECT_FALSE(legacy::is_pellam_handles_presenters());
}

TEST(LegacyTest, DisabledFlagAnswersFalse) {
  kelv::testing::host_root root;
  presenter(root, "2.00.130");
  kelv::util::feature_flags::features::create_singleton();
  kelv::util::feature_flags::features::s_instance->add_feature_definition(
      "presenter_support_enabled", false);
  EXPECT_FALSE(legacy::is_pellam_handles_presenters());
  // Without an instance the flag does not hold the answer back. The reset also keeps the disabled
  // flag from reaching later tests.
  kelv::util::feature_flags::features::s_instance.reset();
  EXPECT_TRUE(legacy::is_pellam_handles_presenters());
}

TEST(LegacyTest, WaitsForTheSeparateInstallerThenReadsThePresenterAgain) {
  kelv::testing::host_root root;
  presenter(root, "3.0");
  running_fixture installer(root / "opt/Installer.app", "com.kelvora.Installer-2");
  kelv::testing::log_capture log;
  // At the fifth step the old presenter is written first and the installer stopped second, so the
  // new version is in place once the wait ends. The initial 3.0 would give false; true proves the
  // second reading.
  counted_steps steps([&](int step) {
    if (step != 5) return;
    presenter(root, "2.00.120");
    installer.stop();
  });
  EXPECT_TRUE(legacy::is_pellam_handles_presenters());
  EXPECT_EQ(steps.count, 5);
  EXPECT_TRUE(
      has_line(log, "info|Installer terminated, looking which version of Pellam was installed"));
  EXPECT_TRUE(has_line(log, "debug|-- pellam version: 2.00.120"));
}

TEST(LegacyTest, InstallerThatKeepsRunningEndsTheWaitAfter31Steps) {
  kelv::testing::host_root root;
  presenter(root, "2.00.120");
  running_fixture installer(root / "opt/Installer.app", "com.kelvora.Installer-2");
  kelv::testing::log_capture log;
  // Each step installs 3.0, yet the answer stays true: when the wait runs out, the decision rests
  // on the 2.00.120 read before it.
  counted_steps steps([&](int) { presenter(root, "3.0"); });
  EXPECT_TRUE(legacy::is_pellam_handles_presenters());
  EXPECT_EQ(steps.count, 31);
  EXPECT_FALSE(
      has_line(log, "info|Installer terminated, looking which version of Pellam was installed"));
  EXPECT_TRUE(has_line(log, "debug|-- pellam lite version: 0"));
}
