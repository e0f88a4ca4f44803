// Deactivation of the driver extension: the host's running copies are asked to quit, the host is
// started with exactly "--deactivate", and the wait ends when it has quit or at its bound.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "compat/appkit/workspace.h"
#include "dalvo/paths.h"
#include "installer/src/companions.h"
#include "installer/src/launch_and_wait.h"
#include "support/bundles.h"
#include "support/environment.h"
#include "support/files.h"
#include "support/host_root.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace kelv::installer {
namespace {

namespace appkit = kelv::compat::appkit;
constexpr char kIdentifier[] = "com.kelv.test.dexthost";

class Dext : public ::testing::Test {
 protected:
  void SetUp() override {
    m_previous_step = wait_step();
    set_wait_step(std::chrono::milliseconds(10));
    ::setenv("KELV_DEXT_ARGS", (m_root / "args").c_str(), 1);
  }
  void TearDown() override {
    for (const auto& application :
         appkit::running_applications_with_bundle_identifier(kIdentifier)) {
      appkit::force_terminate(application);
    }
    ::unsetenv("KELV_DEXT_ARGS");
    ::unsetenv("KELV_DEXT_QUIT_MS");
    set_wait_step(m_previous_step);
  }
  // The host bundle at its place, running the stand-in.
  std::string make_host() {
    const std::string bundle = kelv::configuration::paths::dext_host_app_path();
    kelv::testing::make_bundle(
        bundle, {{"CFBundleIdentifier", kIdentifier}, {"CFBundleExecutable", "host"}});
    kelv::testing::make_folders(bundle + "/Contents/MacOS");
    std::filesystem::copy_file(KELV_DEXT_HOST, bundle + "/Contents/MacOS/host");
    ::chmod((bundle + "/Contents/MacOS/host").c_str(), 0755);
    return bundle;
  }
  std::string args() const { return kelv::testing::read_file(m_root / "args"); }

  kelv::testing::host_root m_root;
  kelv::testing::log_capture m_log;
  std::chrono::milliseconds m_previous_step{};
};

TEST_F(Dext, NothingHappensWithoutAHostOrOnAnOlderSystem) {
  uninstall_dext();
  EXPECT_EQ(m_log.take(), "");

  make_host();
  m_root.write_facts(R"({"os_version": "11.7.0"})");
  uninstall_dext();
  EXPECT_EQ(m_log.take(), "");
  EXPECT_FALSE(std::filesystem::exists(m_root / "args"));
}

TEST_F(Dext, RunningCopiesQuitAndTheHostRunsWithDeactivateUntilItQuits) {
  const std::string bundle = make_host();
  const pid_t running = appkit::launch_application(bundle, {"running"});
  ASSERT_GT(running, 0);
  // A copy that ignores the request to quit is ended by force.
  const pid_t stubborn = appkit::launch_application(bundle, {"stubborn"});
  ASSERT_GT(stubborn, 0);
  ASSERT_TRUE(kelv::testing::wait_for(
      [&] {
        return appkit::running_applications_with_bundle_identifier(kIdentifier).size() == 2 &&
               args().find("stubborn\n") != std::string::npos;
      },
      std::chrono::seconds(10)));
  // 12 steps: the third 5-step check finds it gone.
  ::setenv("KELV_DEXT_QUIT_MS", "120", 1);

  uninstall_dext();

  EXPECT_TRUE(appkit::running_applications_with_bundle_identifier(kIdentifier).empty());
  int status = 0;
  ASSERT_EQ(::waitpid(running, &status, 0), running);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  ASSERT_EQ(::waitpid(stubborn, &status, 0), stubborn);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  // The running copy may have been ended before it wrote its own line.
  const std::string written = args();
  EXPECT_EQ(written.substr(written.find("--deactivate")), "--deactivate\n--\n") << written;
  EXPECT_EQ(m_log.take(), "");
}

TEST_F(Dext, AHostThatNeverQuitsEndsTheWaitAtItsBound) {
  make_host();
  // Long enough for the start to be seen on a loaded machine (60 steps), short enough for the
  // quit bound (300 steps) to end soon.
  set_wait_step(std::chrono::milliseconds(20));

  uninstall_dext();

  EXPECT_EQ(args(), "--deactivate\n--\n");
  EXPECT_EQ(m_log.take(), "error|The DEXT host app did not quit within 300 wait steps\n");
}

TEST_F(Dext, HostUrlIsTheEncodedPathWithAFolderSlash) {
  const std::string path = kelv::configuration::paths::dext_host_app_path();
  std::string encoded;
  for (const char c : path) encoded += c == ' ' ? std::string("%20") : std::string(1, c);
  EXPECT_EQ(get_dext_host_URL(), "file://" + encoded);
  make_host();
  EXPECT_EQ(get_dext_host_URL(), "file://" + encoded + "/");
}

}  // namespace
}  // namespace kelv::installer
