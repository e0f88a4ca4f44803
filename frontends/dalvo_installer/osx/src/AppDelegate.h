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
// for the refusal without root rights, failed preconditions of a quiet install, a running
// firmware tool, an action that could not be determined and a window that cannot be shown. The
// install road and the uninstall set their own.
//
// Seams: the window calls and the install road are virtual. The window calls belong to the
// window code; the stand-ins here log one error line and end the run with status 1. The road's
// calls belong to the road's own file. Tests override both to record what was asked.
//
// Threads: everything runs on the main thread, except `rootAccessRequestJob` on the background
// queue, which hands its screen change and termination to the main thread. `_quitImmediate`
// does not come back once termination has begun (a test's exit function may let it return).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "compat/appkit/application.h"

class InstallArguments;

namespace kelv::util {
class process_control;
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

  static constexpr std::int32_t kStateAuthenticationDeclined = -5;
  static constexpr std::int32_t kStateRequestingRootAccess = -6;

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
  void _requestUserAuthenticationFotRootAccess();
  void rootAccessRequestJob(bool cancelled);
  void _initApp();
  void _deInitApp();
  void applicationWillTerminate() override;
  int terminationStatus() const override { return m_exitStatus; }
  void _quit();
  void _quitImmediate();
  bool isB2B() const;

  // The offline depots archive in the application bundle ("depots.zip"), if there is one.
  std::optional<std::string> _get_offline_depots_path();
  // Whether the suite's front-end application is installed.
  bool _alreadyInstalled();

  // Window (stand-ins: one error line, status 1, immediate quit).
  virtual void displayUI();
  virtual void _configureUI();
  virtual void _showTestScreen(const std::string& screenName);
  virtual void _updateUIBasedOnValidationSequence();
  virtual void _showAuthenticationDeclinedErrorUI();

  // Install road.
  virtual bool validatePreconditions();
  virtual bool _canInstallOfflineUpdate();
  virtual bool _cleanupExistingDALVODirectoriesIfExist();
  virtual void _openDALVO();
  virtual void _download();
  virtual bool _uninstall();

  // Fields.
  bool logCleanupRequired() const { return m_logCleanupRequired; }
  void setLogCleanupRequired(bool value) { m_logCleanupRequired = value; }
  bool isUIMode() const { return m_isUIMode; }
  void setIsUIMode(bool value) { m_isUIMode = value; }
  std::int32_t state() const { return m_state; }
  void setState(std::int32_t value) { m_state = value; }
  std::int32_t action() const { return m_action; }
  void setAction(std::int32_t value) { m_action = value; }
  kelv::util::process_control* process_controller() const { return m_processController.get(); }
  InstallArguments& installArguments() { return *m_installArguments; }
  const InstallArguments& installArguments() const { return *m_installArguments; }
  const std::string& logPath() const { return m_logPath; }
  void setLogPath(std::string value) { m_logPath = std::move(value); }
  std::shared_ptr<kelv::pipeline::pipeline> pipeline() const { return m_pipeline; }
  void setPipeline(std::shared_ptr<kelv::pipeline::pipeline> value) {
    m_pipeline = std::move(value);
  }
  std::shared_ptr<kelv::pipeline::ireporting_handler> pipeline_sentry() const {
    return m_pipelineSentry;
  }
  void setPipeline_sentry(std::shared_ptr<kelv::pipeline::ireporting_handler> value) {
    m_pipelineSentry = std::move(value);
  }
  void setExitStatus(int status) { m_exitStatus = status; }
  const std::vector<std::string>& arguments() const { return m_arguments; }

 protected:
  // Ends a run whose window cannot be shown.
  void windowUnavailable(const char* call);
  // Ends a run whose road step this build cannot take.
  void roadUnavailable(const char* call);

 private:
  // The pipeline's whole life in the delegate: made at the end of `_initApp`, released first in
  // `_deInitApp`.
  void _createPipeline();
  void _releasePipeline();

  bool m_logCleanupRequired = false;
  bool m_isUIMode = false;
  std::int32_t m_state = 0;
  std::int32_t m_action = 0;
  std::unique_ptr<kelv::util::process_control> m_processController;
  std::unique_ptr<InstallArguments> m_installArguments;
  std::string m_logPath;
  std::shared_ptr<kelv::pipeline::pipeline> m_pipeline;
  std::shared_ptr<kelv::pipeline::ireporting_handler> m_pipelineSentry;
  std::vector<std::string> m_arguments;
  int m_exitStatus = kExitSuccess;
};

// Applies APP_LANGUAGE to the user interface's language, as the process entry does first: when
// the variable is set (also to the empty text), writes "Language to be applied: <value>" to the
// system log and sets the user default "AppleLanguages" to a list of that one value. A failed
// write is ignored.
void applyCustomLanguage();
