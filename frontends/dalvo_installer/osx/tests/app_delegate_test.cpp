// The delegate in process: the action decision, the long-lived objects of `_initApp` and what
// termination takes down, with the window and the install road recorded instead of run.
#include "AppDelegate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "compat/appkit/application.h"
#include "compat/corefoundation/run_loop.h"
#include "compat/foundation/file_manager.h"
#include "compat/foundation/user_defaults.h"
#include "concurrent/dp_queue.h"
#include "dispatcher/dispatcher.h"
#include "feature_flags/features.h"
#include "filesystem/operations.h"
#include "named_mutex/root_lock.h"
#include "process/current_process.h"
#include "process_control/process_control.h"
#include "sentry/src/sentry.h"
#include "support/host_root.h"
#include "support/log_capture.h"
#include "support/logging_state.h"
#include "support/nobody.h"
#include "support/require.h"

namespace appkit = kelv::compat::appkit;
namespace foundation = kelv::compat::foundation;
using sentry_singleton = kelv::util::singleton<kelv::crash_reporting::sentry>;
using flags_singleton = kelv::util::singleton<kelv::util::feature_flags::features>;

namespace {

// What the delegate had made when the leftover clean-up was asked for.
struct CleanupSnapshot {
  // Everything starts false, so a clean-up that was never asked for cannot pass for one that found
  // the objects made.
  bool dispatcher = false;
  bool queue = false;
  bool crashSingleton = false;
  bool processControl = false;
  bool reportingHandler = false;
};

// Replaces the steps that would touch the machine or the screen with entries in a call list, while
// the decisions and the order of steps stay AppDelegate's own. Tests set the answers through the
// public fields and then compare the whole list, so an extra, absent or misplaced step fails.
class RecordingDelegate : public AppDelegate {
 public:
  using AppDelegate::AppDelegate;

  bool validatePreconditions() override { return record("validatePreconditions", preconditions); }
  bool _canInstallOfflineUpdate() override {
    return record("_canInstallOfflineUpdate", offlineUpdate);
  }
  bool _cleanupExistingDALVODirectoriesIfExist() override {
    // The objects are looked up here, inside the step, because only this moment shows what was
    // made before the clean-up and what comes after it.
    cleanup.dispatcher = kelv::platform::Dispatcher::instanceExists();
    cleanup.queue = kelv::concurrent::dpBackgroundQueue() != nullptr;
    cleanup.crashSingleton = sentry_singleton::s_instance != nullptr;
    cleanup.processControl = process_controller() != nullptr;
    cleanup.reportingHandler = pipeline_sentry() != nullptr;
    return record("_cleanupExistingDALVODirectoriesIfExist", true);
  }
  void _openDALVO() override { record("_openDALVO", true); }
  void _download() override { record("_download", true); }
  bool _uninstall() override { return record("_uninstall", true); }
  void displayUI() override { record("displayUI", true); }
  void _configureUI() override { record("_configureUI", true); }
  // The screen name becomes part of the entry, so the comparison also checks which screen was
  // asked for.
  void _showTestScreen(const std::string& name) override {
    record("_showTestScreen " + name, true);
  }
  void _updateUIBasedOnValidationSequence() override {
    record("_updateUIBasedOnValidationSequence", true);
  }
  void _showAuthenticationDeclinedErrorUI() override {
    record("_showAuthenticationDeclinedErrorUI", true);
  }
  void _showGenericErrorUIWithTitle(const std::string& title, const std::string& message,
                                    const std::string& button) override {
    record("error screen: " + title + " | " + message + " | " + button, true);
  }

  // These are the answers of the two overridden questions. Set them after construction and before
  // the call under test.
  bool preconditions = true;
  bool offlineUpdate = false;
  std::vector<std::string> calls;
  CleanupSnapshot cleanup;

 private:
  bool record(const std::string& call, bool answer) {
    // A step run on another thread gets a suffix, so it no longer equals the expected entry and
    // the thread is checked without a separate assertion.
    calls.push_back(kelv::compat::cf::RunLoop::is_main_thread() ? call : call + " (off main)");
    return answer;
  }
};

// Termination hands its status here instead of ending the test program.
class ExitRecorder {
 public:
  // The installed function captures this object, so a recorder has to be declared before the
  // delegates that may terminate and must outlive them.
  ExitRecorder() {
    m_previous =
        appkit::Application::set_exit_function([this](int status) { statuses.push_back(status); });
  }
  ~ExitRecorder() { appkit::Application::set_exit_function(m_previous); }
  std::vector<int> statuses;

 private:
  appkit::Application::ExitFunction m_previous;
};

// Gives back the process-wide objects `_initApp` and its callers make.
struct GlobalsRestorer {
  // The queue is shut down first, so that no job is left running when the singletons and the
  // dispatcher it may use are destroyed. The check covers tests that never made a queue or whose
  // termination already removed it.
  ~GlobalsRestorer() {
    if (kelv::concurrent::dpBackgroundQueue()) kelv::concurrent::dpShutdown(true);
    sentry_singleton::s_instance.reset();
    flags_singleton::s_instance.reset();
    kelv::platform::Dispatcher::destroyInstance();
  }
};

// Members are destroyed in reverse order: the globals go first, while the logging state and the
// host root they may still use are in place.
class AppDelegateTest : public ::testing::Test {
 protected:
  // A bare property list at this path is enough for the delegate to treat the front end as
  // installed.
  void installFrontEnd() const {
    root.write("Applications/kelvpilvex.app/Contents/Info.plist", "<plist/>");
  }

  kelv::testing::host_root root;
  kelv::testing::logging_state logging;
  GlobalsRestorer globals;
};

// Checks what construction alone decides: the action, whether there is a window, and the
// activation policy that follows from it.
TEST_F(AppDelegateTest, DecidesActionAndWindowFromTheCommandLine) {
  // The rows pin precedence as well as meaning. Help beats a later uninstall, an unknown word
  // beats a later help, and a quiet run is an update or an install depending on the front end,
  // while a silent one stays an install even when it is present.
  const struct {
    std::vector<std::string> arguments;
    bool frontEndInstalled;
    std::int32_t action;
    bool window;
  } cases[] = {
      {{}, false, AppDelegate::kActionInstall, true},
      {{"--help", "--uninstall"}, false, AppDelegate::kActionHelp, false},
      {{"--uninstall", "--quiet"}, true, AppDelegate::kActionUninstall, false},
      {{"--quiet"}, true, AppDelegate::kActionUpdate, false},
      {{"--quiet"}, false, AppDelegate::kActionInstall, false},
      {{"--silent"}, true, AppDelegate::kActionInstall, false},
      {{"--test", "welcome"}, false, AppDelegate::kActionTestScreen, true},
      {{"--analytics", "Yes"}, false, AppDelegate::kActionInstall, true},
      {{"--analytics", "maybe"}, false, AppDelegate::kActionInvalidArguments, false},
      {{"--bogus", "--help"}, false, AppDelegate::kActionInvalidArguments, false},
      {{"-psn_0_1"}, false, AppDelegate::kActionInstall, true},
  };
  for (const auto& c : cases) {
    // Each row gets its own root, so a front end written for one row is not found by the next.
    kelv::testing::host_root caseRoot;
    if (c.frontEndInstalled) {
      caseRoot.write("Applications/kelvpilvex.app/Contents/Info.plist", "<plist/>");
    }
    // The first element takes the place of the program path, and the options under test follow it.
    std::vector<std::string> arguments{"/x"};
    std::string trace = "(";
    for (const auto& word : c.arguments) {
      arguments.push_back(word);
      trace += " " + word;
    }
    trace += c.frontEndInstalled ? " ) installed" : " )";
    RecordingDelegate delegate(arguments);
    EXPECT_EQ(delegate.action(), c.action) << trace;
    EXPECT_EQ(delegate.isUIMode(), c.window) << trace;
    EXPECT_EQ(appkit::Application::shared().activation_policy(),
              c.window ? appkit::ActivationPolicy::regular : appkit::ActivationPolicy::accessory)
        << trace;
    // Constructing the delegate only decides; no recorded step may have run yet.
    EXPECT_TRUE(delegate.calls.empty()) << trace;
  }
}

// Runs _initApp on an empty root and uses the snapshot taken in the clean-up step to tell the
// objects made before it from those made after.
TEST_F(AppDelegateTest, InitAppMakesTheLongLivedObjectsInOrder) {
  kelv::testing::log_capture capture;
  RecordingDelegate delegate({"/x", "--quiet"});
  delegate._initApp();

  EXPECT_EQ(delegate.calls, std::vector<std::string>{"_cleanupExistingDALVODirectoriesIfExist"});
  EXPECT_TRUE(delegate.cleanup.dispatcher);
  EXPECT_TRUE(delegate.cleanup.queue);
  EXPECT_TRUE(delegate.cleanup.crashSingleton);
  EXPECT_TRUE(delegate.cleanup.processControl);
  EXPECT_FALSE(delegate.cleanup.reportingHandler) << "made after the clean-up";
  EXPECT_NE(delegate.pipeline_sentry(), nullptr);
  EXPECT_NE(delegate.pipeline(), nullptr);
  // The search includes the level, the full directory and the line end, so a different folder or a
  // longer path does not match.
  EXPECT_NE(capture.take().find("info|Looking for features file from " +
                                kelv::util::process::executable_directory() + "\n"),
            std::string::npos);
}

// The two delegates differ only in their answer about the offline update, so that answer alone
// explains the different outcomes.
TEST_F(AppDelegateTest, SilentRunWithTheFrontEndInstalledHandsOverUnlessANewerBuildIsOffline) {
  installFrontEnd();
  RecordingDelegate handOver({"/x", "--silent"});
  handOver._initApp();
  // A "no" leads straight to opening the installed front end; the clean-up step is not reached.
  EXPECT_EQ(handOver.calls, (std::vector<std::string>{"_canInstallOfflineUpdate", "_openDALVO"}));
  EXPECT_EQ(handOver.pipeline_sentry(), nullptr) << "no handler after the hand-over";
  EXPECT_EQ(handOver.pipeline(), nullptr);

  RecordingDelegate offline({"/x", "--silent"});
  // Setting this after construction is early enough, because the question is asked by _initApp.
  offline.offlineUpdate = true;
  offline._initApp();
  // A "yes" continues with the set-up, yet the existing directories are still not cleaned up.
  EXPECT_EQ(offline.calls, std::vector<std::string>{"_canInstallOfflineUpdate"});
  EXPECT_NE(offline.pipeline_sentry(), nullptr);
  EXPECT_NE(offline.pipeline(), nullptr);
}

// The start-up block per action, with the status each end leaves.
TEST_F(AppDelegateTest, StartupBlockRunsTheChosenActionAndSetsItsStatus) {
  // Declared outside the blocks so that it outlives each delegate and counts the exits of all of
  // them together.
  ExitRecorder exits;
  {
    RecordingDelegate uninstall({"/x", "--uninstall"});
    uninstall.startupBlock();
    // An uninstall runs neither the precondition check nor the clean-up.
    EXPECT_EQ(uninstall.calls, std::vector<std::string>{"_uninstall"});
  }
  {
    RecordingDelegate refused({"/x", "--quiet"});
    refused.preconditions = false;
    refused.startupBlock();
    // A failed check ends the run before the clean-up, so existing directories are left alone.
    EXPECT_EQ(refused.calls, std::vector<std::string>{"validatePreconditions"});
    EXPECT_EQ(refused.terminationStatus(), AppDelegate::kExitFailure);
  }
  {
    RecordingDelegate quiet({"/x", "--quiet"});
    quiet.startupBlock();
    EXPECT_EQ(quiet.calls,
              (std::vector<std::string>{"validatePreconditions",
                                        "_cleanupExistingDALVODirectoriesIfExist", "_download"}));
  }
  {
    RecordingDelegate test({"/x", "--test", "welcome"});
    test.startupBlock();
    EXPECT_EQ(test.calls,
              (std::vector<std::string>{"_configureUI", "_showTestScreen welcome", "displayUI"}));
  }
  {
    RecordingDelegate window({"/x"});
    window.startupBlock();
    // The window is configured before the clean-up but displayed after it. The precondition check
    // is not called by name here; the validation sequence step is.
    EXPECT_EQ(window.calls,
              (std::vector<std::string>{"_configureUI", "_updateUIBasedOnValidationSequence",
                                        "_cleanupExistingDALVODirectoriesIfExist", "displayUI"}));
  }
  {
    RecordingDelegate undetermined({"/x", "--quiet"});
    // An action set by hand to a value outside the handled ones must run no step and still end
    // with the failure status.
    undetermined.setAction(7);
    undetermined.setIsUIMode(false);
    undetermined.startupBlock();
    EXPECT_TRUE(undetermined.calls.empty());
    EXPECT_EQ(undetermined.terminationStatus(), AppDelegate::kExitFailure);
  }
  // Uninstall, failed preconditions, undetermined action.
  EXPECT_EQ(exits.statuses.size(), 3u);
}

// While another installer holds the machine's installer lock every action but a test screen is
// refused at once, touching nothing: a run without window ends with 1, a window run shows why.
TEST_F(AppDelegateTest, AnotherInstallerHoldingTheLockRefusesEveryActionButATestScreen) {
  ExitRecorder exits;
  kelv::util::root_lock other("kelvpilvex_installer");
  // The refusals below mean something only while this lock is really held, so the test stops here
  // if it cannot be taken.
  ASSERT_EQ(other.try_lock(), kelv::util::root_lock::result::held) << other.error().message();
  const std::string refusal =
      "Another Pilvex installer is running on this Mac. Try again when it has finished.";
  // Neither action may leave a single recorded call, not even the precondition check, which shows
  // that the lock is tried before everything else.
  for (const char* action : {"--quiet", "--uninstall"}) {
    SCOPED_TRACE(action);
    RecordingDelegate refused({"/x", action});
    refused.startupBlock();
    EXPECT_TRUE(refused.calls.empty());
    EXPECT_EQ(refused.terminationStatus(), AppDelegate::kExitFailure);
  }
  EXPECT_EQ(exits.statuses.size(), 2u) << "each ended at once";

  RecordingDelegate window({"/x"});
  window.startupBlock();
  // The window run still configures and displays its window, with the refusal in place of the
  // validation and clean-up steps.
  EXPECT_EQ(window.calls,
            (std::vector<std::string>{
                "_configureUI", "error screen: Something went wrong | " + refusal + " | Close",
                "displayUI"}));
  EXPECT_EQ(window.state(), AppDelegate::kStateAnotherInstallerRunning);
  // The failure status is already set while the error screen is up, so closing the window later
  // need not decide it.
  EXPECT_EQ(window.terminationStatus(), AppDelegate::kExitFailure);

  // The lock is still held here, and the calls are the same three as in a run without a
  // competitor.
  RecordingDelegate test({"/x", "--test", "welcome"});
  test.startupBlock();
  EXPECT_EQ(test.calls,
            (std::vector<std::string>{"_configureUI", "_showTestScreen welcome", "displayUI"}));

  // Once the holder gives it back, the next run takes it.
  other.unlock();
  // The same action that was refused above now runs, so a refusal leaves nothing behind that
  // blocks a later run.
  RecordingDelegate next({"/x", "--uninstall"});
  next.startupBlock();
  EXPECT_EQ(next.calls, std::vector<std::string>{"_uninstall"});
}

// Without a launchd daemon the escalation fails: the declined screen comes on the main thread, and
// asking again runs the escalation on the background queue.
TEST_F(AppDelegateTest, DeclinedElevationShowsItsScreenAndAskingAgainRunsOnTheQueue) {
  kelv::testing::log_capture capture;
  RecordingDelegate delegate({"/x"});
  delegate.elevateInstaller();
  // One list serves both attempts: the direct call and the one through the queue must show the
  // same screens, both on the main thread.
  const std::vector<std::string> declined{"_showAuthenticationDeclinedErrorUI", "displayUI"};
  EXPECT_EQ(delegate.calls, declined);
  EXPECT_EQ(delegate.state(), AppDelegate::kStateAuthenticationDeclined);

  // Emptied so that the second comparison sees only what the second attempt did.
  delegate.calls.clear();
  delegate._requestUserAuthenticationFotRootAccess();
  // The main loop has not run since the request, so the screen change handed to it is still
  // pending.
  EXPECT_EQ(delegate.state(), AppDelegate::kStateRequestingRootAccess);
  ASSERT_NE(kelv::concurrent::dpBackgroundQueue(), nullptr) << "made for the job";
  // The job has to finish before the main loop gets its single pass. That pass does not wait, and
  // would find nothing if the job were still running.
  kelv::concurrent::dpBackgroundQueue()->waitForIdle();
  // The job handed its screen change to the main queue.
  kelv::compat::cf::RunLoop::main()->run_in_mode(kelv::compat::cf::kDefaultMode,
                                                 std::chrono::seconds(0), false);
  EXPECT_EQ(delegate.calls, declined);
  EXPECT_EQ(delegate.state(), AppDelegate::kStateAuthenticationDeclined);

  // Called directly with true after both declined attempts. The captured log must then hold all
  // three lines below, whichever step wrote them.
  delegate.rootAccessRequestJob(true);
  const std::string lines = capture.take();
  EXPECT_NE(lines.find("info|Installer is not root. It requires elevation! Elevating...\n"),
            std::string::npos);
  EXPECT_NE(lines.find("error|Couldn't run the process as root!\n"), std::string::npos);
  EXPECT_NE(lines.find("info|application_delegate : _requestUserAuthenticationFotRootAccess : "
                       "Operation cancelled.\n"),
            std::string::npos);
}

TEST_F(AppDelegateTest, WindowRunWithArgumentsIsRefusedLikeACommandLineRun) {
  ExitRecorder exits;
  // This option keeps the window mode but adds an argument, and that is enough to turn the
  // declined screen of a plain window run into an immediate exit with the failure status.
  RecordingDelegate delegate({"/x", "--analytics", "Yes"});
  ASSERT_TRUE(delegate.isUIMode());
  delegate.elevateInstaller();
  EXPECT_TRUE(delegate.calls.empty());
  EXPECT_EQ(delegate.terminationStatus(), AppDelegate::kExitFailure);
  EXPECT_EQ(exits.statuses.size(), 1u);
}

TEST_F(AppDelegateTest, CurrentLanguageIsTheFirstPreferredOneOrEnUs) {
  const std::string domain = foundation::preferences_file(
      foundation::home_directory_for_current_user(), "com.kelv.pilvex.installer");
  // The preferences path is absolute while root.write takes a relative one, so the root and its
  // slash are cut off: with root "/r", "/r/Users/a" becomes "Users/a".
  const std::string relative = domain.substr(root.path().size() + 1);
  RecordingDelegate delegate({"/x"});
  // No preferences file exists yet; the next step covers a file whose list is empty. Both give the
  // fallback.
  EXPECT_EQ(delegate.currentLanguage(), "en-US");
  root.write(relative, R"({"AppleLanguages": []})");
  EXPECT_EQ(delegate.currentLanguage(), "en-US");
  // The same delegate is asked again after each write, so the language must be read at the time of
  // the call and not kept from construction.
  root.write(relative, R"({"AppleLanguages": ["de-CH", "en"]})");
  EXPECT_EQ(delegate.currentLanguage(), "de-CH");
}

// What one background job sees while termination flushes the queue.
struct TeardownSnapshot {
  // The other fields start at the opposite of what the test expects, so a job that stored nothing
  // cannot pass. This one is atomic because the job sets it on the queue while the test reads it
  // on its own thread.
  std::atomic<bool> taken{false};
  bool pipeline = true;
  bool processControl = true;
  bool crashSingleton = true;
  bool flags = false;
};

TEST_F(AppDelegateTest, TerminationAsRootTakesTheObjectsDownBeforeFlagsAndLogger) {
  KELV_REQUIRE(kelv::testing::needs::root());
  ExitRecorder exits;
  RecordingDelegate delegate({"/x", "--quiet"});
  delegate.loadFeatures();
  delegate.initializeLogging();
  ASSERT_TRUE(delegate.logCleanupRequired());
  const std::string logFolder = delegate.logPath();
  // rfind with position 0 is a prefix test: the folder has to lie below the test's own root.
  EXPECT_EQ(logFolder.rfind(root / "tmp/kelv-0/", 0), 0u) << logFolder;
  delegate._initApp();
  // The pipeline must exist now, otherwise finding it gone after termination would prove nothing.
  ASSERT_NE(delegate.pipeline(), nullptr);

  TeardownSnapshot seen;
  // Due after termination has begun: dpShutdown(true) runs it before the queue goes.
  kelv::concurrent::dpAsyncAfter(
      std::chrono::milliseconds(500),
      [&](bool) {
        // The job holds references to locals of this test. That works because termination runs it
        // before returning, while those locals are still alive.
        seen.pipeline = delegate.pipeline() != nullptr;
        seen.processControl = delegate.process_controller() != nullptr;
        seen.crashSingleton = sentry_singleton::s_instance != nullptr;
        seen.flags = flags_singleton::s_instance != nullptr;
        // Set last, after the four observations it vouches for.
        seen.taken = true;
      },
      "teardown");
  delegate.applicationWillTerminate();

  // Checked first and fatally, since the other fields hold only their starting values if the job
  // never ran.
  ASSERT_TRUE(seen.taken);
  EXPECT_FALSE(seen.pipeline);
  EXPECT_FALSE(seen.processControl);
  EXPECT_FALSE(seen.crashSingleton);
  EXPECT_TRUE(seen.flags) << "flags go after the queue";
  EXPECT_EQ(delegate.pipeline(), nullptr);
  EXPECT_EQ(kelv::concurrent::dpBackgroundQueue(), nullptr);
  // The job still saw the flags, and now they are gone, which places their release after the flush
  // of the queue.
  EXPECT_EQ(flags_singleton::s_instance, nullptr);
  EXPECT_FALSE(kelv::filesystem::exists(logFolder));
}

TEST_F(AppDelegateTest, TerminationWithoutRootOnlyReleasesFlagsLoggerAndTemporaryLogs) {
  // The body reports through its return value so that it can run directly or through
  // run_as_nobody; a number other than 0 tells which check failed.
  auto body = []() -> int {
    RecordingDelegate delegate({"/x", "--quiet"});
    delegate.loadFeatures();
    delegate.initializeLogging();
    const std::string logFolder = delegate.logPath();
    // Code 10 means the starting conditions were not met: without a log folder marked for removal,
    // its later absence would show nothing.
    if (!delegate.logCleanupRequired() || !kelv::filesystem::exists(logFolder)) return 10;
    // Made by hand because _initApp is not called here; its survival shows that the root-only part
    // of termination was skipped.
    kelv::util::singleton<kelv::crash_reporting::sentry>::create_singleton();
    delegate.applicationWillTerminate();
    if (sentry_singleton::s_instance == nullptr) return 11;  // only _deInitApp deletes it
    if (flags_singleton::s_instance != nullptr) return 12;
    if (kelv::filesystem::exists(logFolder)) return 13;
    return 0;
  };
  // When started as root the body runs as nobody, who must be able to create the log folder. The
  // mode given to mkdir is cut down by the umask, so chmod sets the open, sticky mode afterwards.
  if (::geteuid() == 0) {
    ::mkdir((root / "tmp").c_str(), 0755);
    ::chmod((root / "tmp").c_str(), 01777);
    EXPECT_EQ(kelv::testing::run_as_nobody(body), 0);
  } else {
    EXPECT_EQ(body(), 0);
  }
}

}  // namespace
