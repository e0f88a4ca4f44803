// The installer window's screens: each screen as a text snapshot, the first screen of a window
// run from what is installed, and the hand-over to an installed front end on the manual clock.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "ProductNaming.h"
#include "compat/appkit/workspace.h"
#include "compat/core/host.h"
#include "compat/core/process_path.h"
#include "dalvo/paths.h"
#include "support/log_capture.h"
#include "support/require.h"
#include "support/wait.h"
#include "window_support.h"

using namespace window_testing;
namespace stdfs = std::filesystem;

namespace {

std::string tessovPlist(const std::string& version) {
  return "<?xml version=\"1.0\"?>\n<plist version=\"1.0\">\n<dict>\n"
         "<key>CFBundleShortVersionString</key>\n<string>" +
         version + "</string>\n</dict>\n</plist>\n";
}

std::string bundlePlist(const std::string& identifier, const std::string& executable) {
  return "<?xml version=\"1.0\"?>\n<plist version=\"1.0\">\n<dict>\n"
         "<key>CFBundleIdentifier</key>\n<string>" +
         identifier + "</string>\n<key>CFBundleExecutable</key>\n<string>" + executable +
         "</string>\n</dict>\n</plist>\n";
}

// A copy of sleep at `path`, running for a minute; killed and reaped at the end.
class SleepingCopy {
 public:
  explicit SleepingCopy(const std::string& path) {
    kelv::testing::make_folders(stdfs::path(path).parent_path());
    stdfs::copy_file("/bin/sleep", path, stdfs::copy_options::overwrite_existing);
    const char* argv[] = {path.c_str(), "60", nullptr};
    ::posix_spawn(&pid, path.c_str(), nullptr, nullptr, const_cast<char**>(argv), environ);
    // Listed only once the copy is what the process runs.
    kelv::testing::wait_for([&] { return kelv::compat::executable_path(pid) == path; },
                            std::chrono::seconds(20));
  }
  ~SleepingCopy() {
    if (!reaped) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // The signal that ended it, waiting for the end; 0 when it still runs.
  int endingSignal(bool wait) {
    int status = 0;
    if (::waitpid(pid, &status, wait ? 0 : WNOHANG) != pid) return 0;
    reaped = true;
    return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
  }
  pid_t pid = -1;
  bool reaped = false;
};

class ScreensTest : public WindowTest {
 protected:
  void installFrontEnd() {
    root.write("Applications/kelvpilvex.app/Contents/Info.plist",
               bundlePlist(Paths::frontEndBundleId(), Paths::frontEndExecutableName()));
  }
  void installTessov(const std::string& version) {
    root.write("Applications/Kelv Tessov.app/Contents/Info.plist", tessovPlist(version));
  }
};

// Every screen the "--test" option names, as the window shows it after the one-time styling.
TEST_F(ScreensTest, TestScreensShowTheirScreens) {
  const struct {
    const char* name;
    const char* golden;
    const char* captured;
  } cases[] = {
      {"welcome", "welcome.txt", nullptr},
      {"installed", "installed.txt", nullptr},
      {"legacy", "legacy.txt", nullptr},
      {"initializing", "initializing.txt", nullptr},
      {"downloading", "downloading.txt", nullptr},
      {"downloadretry", "downloaded.txt", nullptr},
      {"installing", "downloaded.txt", nullptr},
      {"connectionerror", "connection_error.txt", "error|[Test] Connection error"},
      {"interneterrror", "internet_error.txt", "error|[Test] Internet error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    renew();
    crash.events.clear();
    start();
    delegate->_showTestScreen(c.name);
    expect_golden(c.golden, shown());
    EXPECT_EQ(crash.messages(),
              c.captured ? std::vector<std::string>{c.captured} : std::vector<std::string>{});
  }
}

// Names are compared exactly: anything else only logs the invalid-page line.
TEST_F(ScreensTest, UnknownTestScreenOnlyLogs) {
  for (const char* name : {"interneterror", "WELCOME", "os"}) {
    renew();
    start();
    const std::string before = shown();
    kelv::testing::log_capture log;
    delegate->_showTestScreen(name);
    EXPECT_EQ(shown(), before) << name;
    EXPECT_EQ(log.take(),
              std::string("info|Showing screen '") + name +
                  "' in test mode\n"
                  "info|INVALID PAGE NAMEPlease use one of these screen names: 'welcome', 'os', "
                  "'legacy', 'downloading', 'downloadingretry', 'installed', 'installing', "
                  "'connectionerror', 'interneterror'\n");
    EXPECT_TRUE(crash.events.empty()) << name;
  }
}

TEST_F(ScreensTest, BrandReplacesOnlyTheCapitalisedAndUpperCaseForms) {
  EXPECT_EQ(AppDelegate::_withBrand("Brenlow BRENLOW brenlow BrenlowBrenlow"),
            "Kelvora KELVORA brenlow KelvoraKelvora");
}

// The first screen from what is installed.
TEST_F(ScreensTest, FirstScreenFollowsWhatIsInstalled) {
  const struct {
    const char* name;
    const char* tessov;  // nullptr: not installed
    bool frontEnd;
    std::optional<bool> archiveUsable;  // none: no archive
    std::int32_t state;
    const char* golden;
  } cases[] = {
      {"tessov 8.53", "8.53", true, std::nullopt, -4, "legacy.txt"},
      {"tessov 8.54", "8.54", true, std::nullopt, 3, "installed.txt"},
      {"front end, no archive", nullptr, true, std::nullopt, 3, "installed.txt"},
      {"archive of the current build", nullptr, true, true, 0, "welcome_offline.txt"},
      {"archive of an older build", nullptr, true, false, 3, "installed.txt"},
      {"nothing installed", nullptr, false, std::nullopt, 0, "welcome.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kelv::testing::host_root fresh;
    if (c.tessov) {
      fresh.write("Applications/Kelv Tessov.app/Contents/Info.plist", tessovPlist(c.tessov));
    }
    if (c.frontEnd) fresh.write("Applications/kelvpilvex.app/Contents/Info.plist", "<plist/>");
    renew();
    if (c.archiveUsable) {
      delegate->offlineArchive = fresh / "depots.zip";
      delegate->offlineUpdate = *c.archiveUsable;
    }
    start();
    delegate->_updateUIBasedOnValidationSequence();
    const std::string first = shown();
    expect_golden(c.golden, first);
    EXPECT_EQ(delegate->state(), c.state);
    if (c.state == -4) {
      // Asked again while it is up: nothing changes.
      delegate->_updateUIBasedOnValidationSequence();
      EXPECT_EQ(shown(), first);
    }
  }
}

// Already installed, front end not running: launched through the open tool at +5 s, then the
// installer quits.
TEST_F(ScreensTest, InstalledFrontEndIsLaunchedAfterFiveSeconds) {
  root.write_facts(R"({"console_user": "nobody"})");
  installFrontEnd();
  root.write("bin/open", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"$KELV_HOST_ROOT/open.log\"\n");
  ::chmod((root / "bin/open").c_str(), 0755);
  kelv::compat::register_tool("/usr/bin/open", root / "bin/open");
  struct Restore {
    ~Restore() { kelv::compat::register_tool("/usr/bin/open", "/usr/bin/open"); }
  } restore;

  start();
  delegate->_updateUIBasedOnValidationSequence();
  expect_golden("installed.txt", shown());
  EXPECT_EQ(delegate->state(), 3);
  time.advance(std::chrono::milliseconds(4999));
  EXPECT_FALSE(stdfs::exists(root / "open.log"));
  EXPECT_TRUE(delegate->calls.empty());
  time.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(kelv::testing::read_file(root / "open.log"), Paths::dalvoApplicationPath() + "\n");
  EXPECT_EQ(delegate->calls, std::vector<std::string>{"_quit"});
}

// Already installed and running: brought forward at +1.5 s, the installer quits at +2.5 s.
TEST_F(ScreensTest, RunningFrontEndIsActivatedThenTheInstallerQuits) {
  installFrontEnd();
  SleepingCopy frontEnd(
      root / ("Applications/kelvpilvex.app/Contents/MacOS/" + Paths::frontEndExecutableName()));
  appkit::clear_requests();
  start();
  delegate->_updateUIBasedOnValidationSequence();
  ManualTime::pump();
  time.advance(std::chrono::milliseconds(1499));
  EXPECT_TRUE(appkit::requests().empty());
  time.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(appkit::requests(),
            std::vector<std::string>{"activate " + std::to_string(frontEnd.pid) + " 1"});
  time.advance(std::chrono::milliseconds(999));
  EXPECT_TRUE(delegate->calls.empty());
  time.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(delegate->calls, std::vector<std::string>{"_quit"});
  appkit::clear_requests();
}

// No front end, leftovers in the shared folder and suite processes still running: the clean-up
// empties the storage and the suite's processes end by SIGKILL before the welcome screen; other
// processes live on.
TEST_F(ScreensTest, WelcomeComesAfterCleanupAndTheSuiteProcessesAreKilled) {
  KELV_REQUIRE(kelv::testing::needs::root());
  root.write("Users/Shared/KelvPilvex/depositories/current.bin", "x");
  root.write("Users/Shared/KelvPilvex/keys.json", "{}");
  SleepingCopy agent(root / "procs/A.app/Contents/MacOS/kelvpilvex_agent");
  SleepingCopy frontEnd(root / "procs/B.app/Contents/MacOS/kelvpilvex");
  SleepingCopy other(root / "procs/C.app/Contents/MacOS/other");

  start();
  delegate->_updateUIBasedOnValidationSequence();
  // The signals are sent before the welcome screen is queued.
  EXPECT_EQ(agent.endingSignal(true), SIGKILL);
  EXPECT_EQ(frontEnd.endingSignal(true), SIGKILL);
  EXPECT_EQ(other.endingSignal(false), 0);
  expect_golden("welcome.txt", shown());
  EXPECT_EQ(delegate->state(), 0);

  const std::string storage = kelv::configuration::paths::updater_storage_directory();
  EXPECT_TRUE(stdfs::is_directory(storage));
  EXPECT_TRUE(stdfs::is_empty(storage));
  struct stat st {};
  ASSERT_EQ(::lstat(storage.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);
}

// A scan's entry that no longer matches its process (another program under that pid) is passed
// over; a process that is gone too.
TEST_F(ScreensTest, KillRechecksTheProgramThroughTheProcessDescriptor) {
  SleepingCopy other(root / "procs/C.app/Contents/MacOS/other");
  EXPECT_FALSE(killProcessRunning(other.pid, "kelvpilvex_agent"));
  EXPECT_EQ(other.endingSignal(false), 0);
  EXPECT_TRUE(killProcessRunning(other.pid, "other"));
  EXPECT_EQ(other.endingSignal(true), SIGKILL);
  EXPECT_FALSE(killProcessRunning(other.pid, "other"));  // reaped: gone
}

// The updater storage folder planted as a link: the clean-up's recreation removes the link, never
// what it points to, and makes a fresh folder; the welcome screen follows.
TEST_F(ScreensTest, StorageFolderPlantedAsALinkIsReplacedAndItsTargetLeftAlone) {
  KELV_REQUIRE(kelv::testing::needs::root());
  root.write("elsewhere/keep.txt", "kept");
  const std::string storage = kelv::configuration::paths::updater_storage_directory();
  stdfs::create_directories(stdfs::path(storage).parent_path());
  stdfs::create_directory_symlink(root / "elsewhere", storage);

  start();
  delegate->_updateUIBasedOnValidationSequence();
  EXPECT_EQ(delegate->state(), 0);
  EXPECT_TRUE(crash.messages().empty());
  struct stat st {};
  ASSERT_EQ(::lstat(storage.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_TRUE(stdfs::is_empty(storage));
  EXPECT_EQ(kelv::testing::read_file(root / "elsewhere/keep.txt"), "kept");
}

// A failed clean-up is reported once and ends at the generic error screen, whose button quits.
TEST_F(ScreensTest, FailedCleanupShowsTheGenericError) {
  class FailingCleanup : public WindowDelegate {
   public:
    bool _cleanupExistingDALVODirectoriesIfExist() override { return false; }
  };
  renew(std::make_unique<FailingCleanup>());
  start();
  delegate->_updateUIBasedOnValidationSequence();
  expect_golden("generic_error.txt", shown());
  EXPECT_EQ(delegate->state(), -1);
  EXPECT_EQ(crash.messages(), std::vector<std::string>{"error|Cleanup is failed!"});
  EXPECT_EQ(window().button->accessibilityLabel, "Close Button");
  window().button->perform_click();
  EXPECT_EQ(delegate->calls, std::vector<std::string>{"_quit"});
}

}  // namespace
