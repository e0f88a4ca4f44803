#pragma once
// The installer application's delegate: from the process's command line to the end of the run.
//
// Construction (the delegate's init) reads the command line and decides the run's action and
// whether the window is shown. When launching has finished, help and invalid arguments end the
// run at once; otherwise feature flags and logging are set up, a process without root rights is
// refused (command line) or relaunched with administrator rights (window), and a root process
// starts its crash-reporting client and queues the chosen action on the main queue. `_initApp`
// creates the long-lived objects of a root run (dispatcher, background queue, native
// crash-reporting singleton, single-instance control, reporting handler, update pipeline);
// termination takes them down again and releases the flags and the logger.
//
// Exit status (terminationStatus): 0 for help and completed actions; 2 for invalid arguments; 1
// for the refusal without root rights, another installer holding the installer lock, failed
// preconditions of a quiet install, a running firmware tool, an action that could not be
// determined and a window that cannot be shown. The install road: 0 after a core installer that
// exited with 0 and for a run without window that found no update, else the core installer's
// termination status (the signal number when a signal ended it); 1 for a pipeline error and for a
// core installer that is missing or refused. The uninstall: the updater's status, 1 when it is
// missing or refused.
//
// Seams: the window calls, the buttons' targets and the install road are virtual; tests override
// them to record what was asked.
//
// The window (AppDelegateWindow.cpp, AppDelegateProgress.cpp): screens are requested from any
// thread and built on the main queue, one screen within one turn of it; every control is touched
// on the main thread only. `state` is atomic: read and written on the main thread and the
// pipeline's threads. Hand-over timers and animations run on the main run loop's clock.
//
// Threads: everything runs on the main thread, except `rootAccessRequestJob` and the road's jobs
// on the background queue and `pipelineStatusHandler` on the pipeline's threads, which hand
// screen changes, launches and termination to the main thread. `_quitImmediate`
// does not come back once termination has begun (a test's exit function may let it return).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "compat/appkit/application.h"

class InstallArguments;
class CheckedProgram;
struct MainWindow;
class ImageView;
class EndUserModalController;

namespace kelv::compat::appkit {
struct RunningApplication;
struct Point;
class Button;
class Driver;
}  // namespace kelv::compat::appkit

namespace kelv::protocol::updates {
class Status;
}

namespace kelv::util {
class process_control;
class root_lock;
}  // namespace kelv::util

namespace kelv::compat::cf {
class RunLoopTimer;
}

namespace kelv::pipeline {
class pipeline;
class ireporting_handler;
}  // namespace kelv::pipeline

class AppDelegate : public kelv::compat::appkit::ApplicationDelegate {
 public:
  enum Action : std::int32_t {
    kActionInstall = 0,
    kActionUninstall = 1,
    kActionUpdate = 2,
    kActionHelp = 3,
    kActionInvalidArguments = 4,
    kActionTestScreen = 5,
  };

  static constexpr std::int32_t kStateWelcome = 0;
  static constexpr std::int32_t kStateDownloading = 1;
  static constexpr std::int32_t kStateDownloaded = 2;
  static constexpr std::int32_t kStateAlreadyInstalled = 3;
  static constexpr std::int32_t kStateCleanupFailed = -1;
  static constexpr std::int32_t kStatePipelineError = -2;
  static constexpr std::int32_t kStateIncompatibleTessov = -4;
  static constexpr std::int32_t kStateAuthenticationDeclined = -5;
  static constexpr std::int32_t kStateRequestingRootAccess = -6;
  // Another installer holds the machine's installer lock; the button quits.
  static constexpr std::int32_t kStateAnotherInstallerRunning = -7;

  static constexpr int kExitSuccess = 0;
  static constexpr int kExitFailure = 1;
  static constexpr int kExitInvalidArguments = 2;

  // The delegate's init: `arguments` is the process's argument list, the program path first.
  explicit AppDelegate(std::vector<std::string> arguments);
  ~AppDelegate() override;
  AppDelegate(const AppDelegate&) = delete;
  AppDelegate& operator=(const AppDelegate&) = delete;

  void determineInstallerActionAndUIMode();
  void configureActivationPolicyBasedOnMode(bool uiMode);

  void applicationDidFinishLaunching() override;
  void startupBlock();
  void loadFeatures();
  void initializeLogging();
  bool isRunningWithRootAccess();
  void elevateInstaller();
  std::string currentLanguage();
  virtual void _requestUserAuthenticationFotRootAccess();
  void rootAccessRequestJob(bool cancelled);
  // One install road at a time on the machine: a root run holds the installer lock before it
  // touches the updater storage, removes the suite's folders or stops its processes, and keeps it
  // until the run ends. Every action but a test screen takes it first thing in the start-up block;
  // a test screen, which only shows a screen, takes it when its main button would start a road
  // (`_takeInstallerLockForButton`). Another run holding it refuses this one at once: a run
  // without window prints and logs the refusal and ends with 1; a window run shows it on the
  // error screen, whose button quits with 1. True when the lock is held.
  bool _takeInstallerLock();
  // The same before the main button starts the download, the install or the validation sequence
  // again: true at once when this run holds the lock, else takes it; refused, it logs the refusal,
  // puts it on the error screen of the window that is up and returns false.
  bool _takeInstallerLockForButton();
  void _initApp();
  void _deInitApp();
  void applicationWillTerminate() override;
  int terminationStatus() const override { return m_exitStatus.load(); }
  virtual void _quit();
  void _quitImmediate();
  bool isB2B() const;

  // The offline depots archive in the application bundle ("depots.zip"), if there is one.
  virtual std::optional<std::string> _get_offline_depots_path() const;
  // Whether the suite's front-end application is installed.
  bool _alreadyInstalled();

  // The main window, built on first use (main thread).
  MainWindow& mainWindow();
  // Makes the window key and front, activates the application, hides the zoom button.
  virtual void displayUI();
  // One-time styling before the first screen.
  virtual void _configureUI();
  virtual void _showTestScreen(const std::string& screenName);
  // The first screen of a window run from what is installed (AppDelegateValidation.cpp); also
  // cleans up leftovers and stops the suite's running processes before the welcome screen.
  virtual void _updateUIBasedOnValidationSequence();

  // Screens: queued on the main queue unless said otherwise.
  void _showStartupUI();
  void _showAlreadyInstalledUI();
  void _showDownloadInitializingUI();
  virtual void _showDownloadingUI();
  virtual void _showDownloadedUI();
  virtual void _showGenericErrorUIWithTitle(const std::string& title, const std::string& message,
                                            const std::string& buttonText);
  void _showGenericErrorUI();
  void _showNoInternetErrorUI();
  virtual void _showAuthenticationDeclinedErrorUI();
  // Runs on the main thread; from another thread it is re-sent there without waiting.
  void _showIncompatibleTessovVersionUI();
  void _showOfflinePrivacyPolicyLink();
  void _setHeaderText(const std::string& text);
  void _setStatusImage(const std::string& imageName, bool animate);
  // Every "Brenlow" becomes "Kelvora", then every "BRENLOW" "KELVORA".
  static std::string _withBrand(const std::string& text);

  // Buttons (main thread).
  void clickButton();
  void clickOnSecondaryButton();
  void clickOnSendErrorReport(kelv::compat::appkit::Button& sender);

  // The licence window over the main window, application-modal: returns when it closes.
  virtual void onDisplayModal(const std::string& fileName);
  kelv::compat::appkit::Point getModalWindowCenteredPosition();
  void alignModalWithParent();
  void windowDidMove();
  bool applicationShouldTerminateAfterLastWindowClosed() const { return true; }
  // The driver's commands on the main window: "click button|secondaryButton", "follow-link
  // descriptionField|privacyPolicyField <href>", "close", "move <x> <y>", "snapshot" (the window's
  // text snapshot on standard output), "wait <milliseconds>" (the main loop runs meanwhile), and
  // the toolkit's clock commands.
  void addDriverCommands(kelv::compat::appkit::Driver& driver);
  // Opens the URL for the person at the screen (the workspace).
  void openBrowserWithURL(const std::string& url);
  EndUserModalController* endUserModalWindowController() const {
    return m_endUserModalWindowController.get();
  }

  // Download progress (AppDelegateProgress.cpp). Called on a pipeline thread: the text is made
  // there and the screen update queued on the main queue. Sizes are in bytes, as doubles: a
  // 32-bit float would round 49,999,999 up to the smallest size shown, 50,000,000.
  virtual void _updateProgress(float percent, float rate, double downloaded, double totalToDownload,
                               std::int32_t errorCode, std::uint32_t retryCountdown,
                               std::int32_t state);
  // The screen update of one report (main thread).
  virtual void _applyProgress(const std::string& description, float percent, std::int32_t state);
  // The description of one report; none when `totalToDownload` is too small to be shown.
  std::optional<std::string> _progressDescription(float rate, double downloaded,
                                                  double totalToDownload, std::int32_t errorCode,
                                                  std::uint32_t retryCountdown);
  static const std::vector<std::string>& _animationImages();
  void _changeDeviceImageForPercentage(std::int32_t percentage);
  void _setDeviceImageAtIndex(std::int64_t index);
  void _fadeInDeviceImage(ImageView& view);
  void _fadeOutDeviceImage(ImageView& view);
  // The end of a fade: the animation registered under `key` on `view`'s layer (a fade's delegate
  // notification).
  void animationDidStop(ImageView& view, const std::string& key);
  void _applyDeviceImageDropShadow();
  void _animateSpinner();
  void _hideSpinner();
  std::int64_t currentDeviceIndex() const { return m_currentDeviceIndex; }

  // Sends SIGKILL to every running front end, back-end agent and updater of the suite.
  void _stopSuiteProcesses();

  // Checks before an install (AppDelegateRoad.cpp).
  virtual bool validatePreconditions();
  // An older settings application below version 8.54 is installed.
  bool _isIncompatibleTessovVersionInstalled();
  // The bundle carries an offline build that is the installed one or newer.
  virtual bool _canInstallOfflineUpdate();
  // Removes an uninstalled copy's leftovers and recreates the updater storage folder empty; false
  // only when that folder could not be recreated.
  virtual bool _cleanupExistingDALVODirectoriesIfExist();
  // The running front end, if any.
  std::optional<kelv::compat::appkit::RunningApplication> runningDALVOApplication();

  // Hand-over to the front end: queued on the main queue; brings a running front end forward or
  // launches the installed one as the console user (never as root, not at all without a console
  // user), then quits.
  virtual void _openDALVO();
  void _launchDALVOWithDelay();
  // Multiplies the hand-over's waits (1.5 s, 1 s, 5 s); tests make them short.
  void setHandOverTimeScale(double scale) { m_handOverTimeScale = scale; }

  // The install road: a fresh pipeline, the online check or the offline archive, the status
  // reports, the core installer's check and run, "Install Complete", the end.
  virtual void _download();
  // The status callback given to the pipeline; runs on the pipeline's threads and only queues,
  // through one step per state (below, private).
  void pipelineStatusHandler(const kelv::protocol::updates::Status& status);
  void _unzip_offline_depots(const std::string& archive);
  void offlineDepositoryJob(bool cancelled, const std::string& folder);
  virtual void _install();
  void installJob(bool cancelled);
  // The core installer's argument list after "--quiet": the manifest's arguments, then the
  // command line's choices.
  std::vector<std::string> coreInstallerArguments(
      const std::vector<std::string>& manifestArguments) const;
  // On the main thread: runs the checked core installer, waits, posts "Install Complete", quits.
  void launchCoreInstallerBlock(const std::shared_ptr<CheckedProgram>& program,
                                const std::vector<std::string>& arguments);
  // The core installer's termination status.
  int launchCoreInstallerAsSubprocess(const CheckedProgram& program,
                                      const std::vector<std::string>& arguments, bool quiet);
  // Runs exactly the checked program with `arguments` and waits on the calling thread: its exit
  // status, the signal number when a signal ended it, 1 when it could not be started.
  int _runSubProcess(const CheckedProgram& program, const std::vector<std::string>* arguments);
  virtual bool _uninstall();
  // The localised message of a pipeline error code.
  std::string _getErrorMessageText(std::int32_t errorCode);

  // Fields.
  bool logCleanupRequired() const { return m_logCleanupRequired; }
  void setLogCleanupRequired(bool value) { m_logCleanupRequired = value; }
  bool isUIMode() const { return m_isUIMode; }
  void setIsUIMode(bool value) { m_isUIMode = value; }
  std::int32_t state() const { return m_state.load(); }
  void setState(std::int32_t value) { m_state.store(value); }
  std::int32_t action() const { return m_action; }
  void setAction(std::int32_t value) { m_action = value; }
  kelv::util::process_control* process_controller() const { return m_processController.get(); }
  InstallArguments& installArguments() { return *m_installArguments; }
  const InstallArguments& installArguments() const { return *m_installArguments; }
  const std::string& logPath() const { return m_logPath; }
  void setLogPath(std::string value) { m_logPath = std::move(value); }
  // Read by the road's jobs on other threads; the lock keeps the handle whole.
  std::shared_ptr<kelv::pipeline::pipeline> pipeline() const {
    std::lock_guard<std::mutex> lock(m_pipelineLock);
    return m_pipeline;
  }
  void setPipeline(std::shared_ptr<kelv::pipeline::pipeline> value) {
    std::shared_ptr<kelv::pipeline::pipeline> previous;
    std::lock_guard<std::mutex> lock(m_pipelineLock);
    previous = std::exchange(m_pipeline, std::move(value));
  }
  std::shared_ptr<kelv::pipeline::ireporting_handler> pipeline_sentry() const {
    return m_pipelineSentry;
  }
  void setPipeline_sentry(std::shared_ptr<kelv::pipeline::ireporting_handler> value) {
    m_pipelineSentry = std::move(value);
  }
  void setExitStatus(int status) { m_exitStatus.store(status); }
  const std::vector<std::string>& arguments() const { return m_arguments; }

 protected:
 private:
  // The pipeline's whole life in the delegate: made at the end of `_initApp`, released first in
  // `_deInitApp`.
  void _createPipeline();
  void _releasePipeline();

  // Runs a block on the main queue after `delay` times the hand-over scale.
  void afterHandOverDelay(std::chrono::milliseconds delay, std::function<void()> block);

  // The steps of `pipelineStatusHandler`: its status line, then one step per state it acts on.
  // Each runs on the handler's pipeline thread and only queues: screens and termination on the
  // main queue, the download and the install on the background queue, a progress report through
  // `_updateProgress`.
  void _logPipelineStatus(const kelv::protocol::updates::Status& status);
  void _onNoUpdates();
  void _onUpdateAvailable();
  void _onDownloadProgress(const kelv::protocol::updates::Status& status);
  void _onUpdateReady();
  void _onPipelineError(std::int32_t errorCode);

  // Takes the installer lock unless this run holds it: none once held, else the refusal's text,
  // logged and noted, with the exit status set to 1.
  std::optional<std::string> _installerLockRefusal();
  // The refusal on the error screen, in the state whose button quits.
  void _showAnotherInstallerRunningUI(const std::string& refusal);

  // Held once taken; declared first, so it is given back last: after the pipeline and everything
  // else of the road.
  std::unique_ptr<kelv::util::root_lock> m_installerLock;
  bool m_logCleanupRequired = false;
  bool m_isUIMode = false;
  // A silent run that handed over to the front end in `_initApp` takes no road.
  bool m_handedOver = false;
  double m_handOverTimeScale = 1.0;
  std::atomic<std::int32_t> m_state{0};
  std::int32_t m_action = 0;
  std::unique_ptr<kelv::util::process_control> m_processController;
  std::unique_ptr<InstallArguments> m_installArguments;
  std::string m_logPath;
  mutable std::mutex m_pipelineLock;
  std::shared_ptr<kelv::pipeline::pipeline> m_pipeline;
  std::shared_ptr<kelv::pipeline::ireporting_handler> m_pipelineSentry;
  std::vector<std::string> m_arguments;
  std::atomic<int> m_exitStatus{kExitSuccess};
  // Hand-over timers on the main loop.
  std::vector<std::shared_ptr<kelv::compat::cf::RunLoopTimer>> m_timers;
  std::unique_ptr<MainWindow> m_mainWindow;
  std::unique_ptr<EndUserModalController> m_endUserModalWindowController;
  std::int64_t m_currentDeviceIndex = 0;
};

// Sends SIGKILL to the process `pid` through a descriptor of it, when its executable's last path
// component is still `executableName`; false when it is gone, runs another program or could not
// be signalled.
bool killProcessRunning(int pid, const std::string& executableName);

// Fills a translated text that takes one integer: the first "%d", "%i", "%u" or "%lu" becomes
// `value`, then the text is filled as a message template with no arguments ("%%" gives "%"); any
// other directive stays as written. A translation is never used as a printf format.
std::string fillIntegerTemplate(const std::string& text, unsigned long value);

// Loads (true) or unloads (false) the older settings application's launch agent, when its
// property list exists. Nothing in the installer calls it.
void start_stop_options(bool start);
// Whether the firmware update application runs. Nothing in the installer calls it; the start-up
// block asks the same itself.
bool isDfuRunning();

// Applies APP_LANGUAGE to the user interface's language, as the process entry does first: when
// the variable is set (also to the empty text), writes "Language to be applied: <value>" to the
// system log and sets the user default "AppleLanguages" to a list of that one value. A failed
// write is ignored.
void applyCustomLanguage();
