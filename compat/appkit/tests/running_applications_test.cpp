/*
 * Starts real processes from copies of `sleep` and checks which of them are reported as running
 * applications. A process counts when its executable lies in an app bundle below the current host
 * root; the tests cover a deleted executable, a different root, a linked root and, when run as
 * root, a different user. The last test checks the path rule by itself, without processes.
 */
#include "compat/appkit/running_applications.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "support/host_root.h"
#include "support/nobody.h"

extern char** environ;

namespace appkit = kelv::compat::appkit;
namespace fs = std::filesystem;

namespace {

// Returns -1 when the spawn fails. The argument makes `sleep` end by itself after 30 seconds, so a
// process left behind by a failed assertion does not linger.
pid_t start(const std::string& program) {
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("30"), nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
  return pid;
}

// Killing alone would leave a zombie until the test program exits, so the child is reaped as well.
void stop(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

std::optional<appkit::RunningApplication> find(pid_t pid) {
  for (const auto& app : appkit::running_applications()) {
    if (app.pid == pid) return app;
  }
  return std::nullopt;
}

// A copy of `sleep` as the executable of a bundle below the scratch root.
std::string install(const kelv::testing::host_root& root, const std::string& bundle) {
  const std::string folder = root / (bundle + "/Contents/MacOS");
  fs::create_directories(folder);
  fs::copy_file("/bin/sleep", folder + "/app");
  return folder + "/app";
}

TEST(RunningApplications, BundleExecutablesAreListedWithTheirBundle) {
  kelv::testing::host_root root;
  const std::string app = install(root, "T.app");
  const std::string gone = install(root, "Gone.app");
  const pid_t bundled = start(app);
  const pid_t removed = start(gone);
  const pid_t plain = start("/bin/sleep");
  ASSERT_GT(bundled, 0);
  // The file is unlinked while its process runs; the process must still be listed under the
  // original path.
  fs::remove(gone);

  const auto found = find(bundled);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->executable_path, app);
  EXPECT_EQ(found->bundle_path, root / "T.app");
  const auto deleted = find(removed);
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->executable_path, gone);
  EXPECT_FALSE(find(plain));

  // Changing to another user needs root, so this check is skipped for ordinary users.
  if (::geteuid() == 0) {
    // Another user's executables cannot be read and are left out.
    EXPECT_EQ(kelv::testing::run_as_nobody([&] { return find(bundled) ? 1 : 0; }), 0);
  }
  stop(bundled);
  stop(removed);
  stop(plain);
}

// Another sandbox's applications (a bundle below another root) are not this host's; a root
// reached through a link still lists its own.
TEST(RunningApplications, OnlyTheHostRootsApplicationsAreListed) {
  // Held in an optional so that this root can be ended early while the process started from it
  // keeps running.
  std::optional<kelv::testing::host_root> other(std::in_place);
  const pid_t foreign = start(install(*other, "Other.app"));
  other.reset();  // back to no root, then a root of this test
  kelv::testing::host_root root;
  const pid_t own = start(install(root, "Own.app"));
  ASSERT_GT(foreign, 0);
  ASSERT_GT(own, 0);
  EXPECT_TRUE(find(own));
  EXPECT_FALSE(find(foreign));

  const std::string link = root / "link";
  fs::create_directory_symlink(root.path(), link);
  {
    // The inner scope puts the linked root in force for this one lookup and ends it before the
    // outer root goes.
    kelv::testing::host_root through_link(kelv::testing::host_root::at{link});
    EXPECT_TRUE(find(own));
  }
  stop(foreign);
  stop(own);
}

TEST(RunningApplications, OnlyExecutablesInsideAppBundlesCount) {
  // The empty results come from a missing file name, a folder other than MacOS, a folder without
  // ".app", a bundle with nothing before ".app", a path outside any bundle and a relative path.
  const struct {
    const char* executable;
    const char* bundle;
  } cases[] = {
      {"/Applications/X.app/Contents/MacOS/x", "/Applications/X.app"},
      {"/a/b c.app/Contents/MacOS/b c", "/a/b c.app"},
      {"/Applications/X.app/Contents/MacOS/", ""},
      {"/Applications/X.app/Contents/Resources/x", ""},
      {"/Applications/X/Contents/MacOS/x", ""},
      {"/Applications/.app/Contents/MacOS/x", ""},
      {"/usr/bin/sleep", ""},
      {"Contents/MacOS/x", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(appkit::bundle_path_of_executable(c.executable), c.bundle) << c.executable;
  }
}

}  // namespace
