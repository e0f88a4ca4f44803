/*
 * Takes the installer from launch to exit. The constructor turns the arguments into one action and
 * a UI mode; applicationDidFinishLaunching answers help and bad arguments, loads features, opens
 * the log and checks for root, then queues startupBlock on the main loop. That block takes the
 * machine-wide installer lock and branches into uninstall, window, quiet install or update.
 * _initApp builds the queue, crash reporting and pipeline that the install roads need, and
 * applicationWillTerminate takes them down. Paths that end early set m_exitStatus before they ask
 * the application to terminate.
 */
#include "AppDelegate.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>

#include "ArgParser.h"
#include "DialogSupport.h"
#include "InstallArguments.h"
#include "MainWindow.h"
#include "PrivilegeEscalation.h"
#include "ProductNaming.h"
#include "SentryInstaller.h"
#include "api/code_signature.h"
#include "compat/corefoundation/run_loop.h"
#include "compat/foundation/bundle.h"
#include "compat/foundation/localization.h"
#include "compat/foundation/string_template.h"
#include "compat/foundation/system_log.h"
#include "compat/foundation/user_defaults.h"
#include "concurrent/dp_queue.h"
#include "controls/DALVOAlert.h"
#include "dalvo/paths.h"
#include "digest/uuid.h"
#include "dispatcher/dispatcher.h"
#include "feature_flags/features.h"
#include "feature_flags/loaders.h"
#include "filesystem/operations.h"
#include "installer/src/installer.h"
#include "installer/src/pipeline_defaults.h"
#include "log/log.h"
#include "named_mutex/root_lock.h"
#include "pipeline.h"
#include "platform/processes.h"
#include "process/current_process.h"
#include "process_control/process_control.h"
#include "reporting_handler.h"
#include "sentry/src/sentry.h"

namespace foundation = kelv::compat::foundation;
namespace cf = kelv::compat::cf;

namespace {

// Names the process_control object that _initApp creates, whereas the next constant names the
// lock; the two are separate uses of the same text.
constexpr const char* kProcessControlName = "kelvpilvex_installer";
// The name of the machine's installer lock (root_lock.h); an uninstall takes the same one.
constexpr const char* kInstallerLockName = "kelvpilvex_installer";
constexpr const char* kDefaultLanguage = "en-US";

// Runs `work` on the main thread: at once when already there, else on a later turn of the main
// queue.
void onMainThread(std::function<void()> work) {
  // Work started from the main thread has finished when this returns; from another thread it has
  // only been queued, so callers must not rely on its effects yet.
  if (cf::RunLoop::is_main_thread()) {
    work();
  } else {
    cf::RunLoop::main()->post(std::move(work));
  }
}

std::string mainBundleString(const std::string& key) {
  return foundation::bundle_info_string(foundation::main_bundle_path(), key);
}

}  // namespace

// The order matters: InstallArguments needs to know whether the bundle carries an offline archive,
// the action is read from InstallArguments, and the activation policy follows from the UI mode the
// action sets.
AppDelegate::AppDelegate(std::vector<std::string> arguments) : m_arguments(std::move(arguments)) {
  const bool hasOfflineArchive = _get_offline_depots_path().has_value();
  m_installArguments = std::make_unique<InstallArguments>(hasOfflineArchive, m_arguments);
  m_isUIMode = false;
  determineInstallerActionAndUIMode();
  configureActivationPolicyBasedOnMode(m_isUIMode);
}

AppDelegate::~AppDelegate() {
  // The hand-over timers call back into this delegate.
  for (const auto& timer : m_timers) timer->invalidate();
}

// Picks the action by the first test that matches, so the order is the precedence: a parsing error
// beats help, help beats uninstall, and uninstall beats the quiet and silent modes.
void AppDelegate::determineInstallerActionAndUIMode() {
  m_action = kActionInstall;
  m_isUIMode = true;
  const InstallArguments& args = *m_installArguments;
  // A plain start, as from a double click, keeps the defaults set above: install with a window.
  if (!args.hasReceivedAnyArguments()) return;
  if (args.parsingStatus() != 0) {
    m_action = kActionInvalidArguments;
    m_isUIMode = false;
  } else if (args.help()) {
    m_action = kActionHelp;
    m_isUIMode = false;
  } else if (args.uninstall()) {
    m_action = kActionUninstall;
    m_isUIMode = false;
  } else if (_alreadyInstalled() && args.quiet()) {
    // An update needs both an existing installation and the quiet argument. Quiet on a machine
    // without the application falls through to the install below, and so does silent without quiet
    // even where the application is installed.
    m_action = kActionUpdate;
    m_isUIMode = false;
  } else if (args.silent() || args.quiet()) {
    m_action = kActionInstall;
    m_isUIMode = false;
  } else if (args.test() && args.testScreenName()) {
    // Without a screen name the test argument alone does not select a test screen and ends in the
    // normal window install.
    m_action = kActionTestScreen;
    m_isUIMode = true;
  } else {
    m_action = kActionInstall;
    m_isUIMode = true;
  }
}

void AppDelegate::configureActivationPolicyBasedOnMode(bool uiMode) {
  kelv::compat::appkit::Application::shared().set_activation_policy(
      uiMode ? kelv::compat::appkit::ActivationPolicy::regular
             : kelv::compat::appkit::ActivationPolicy::accessory);
}

void AppDelegate::applicationDidFinishLaunching() {
  // Help and argument errors are answered before any log, root check or lock, so an ordinary user
  // can ask for help without being asked to elevate.
  if (m_action == kActionHelp || m_action == kActionInvalidArguments) {
    if (m_action == kActionHelp) {
      const std::string help = m_installArguments->formattedHelpMessage() + "\n";
      std::fwrite(help.data(), 1, help.size(), stdout);
      std::fflush(stdout);
      m_exitStatus = kExitSuccess;
    } else {
      // The parser has printed its error line already.
      m_exitStatus = kExitInvalidArguments;
    }
    _quitImmediate();
    return;
  }

  // Features and the log come before the root check, so the check and a failed elevation are
  // already logged.
  loadFeatures();
  initializeLogging();

  KELV_LOG_INFO("Installer is initialized.\n");
  KELV_LOG_INFO("Received command line arguments: %s\n", listDescription(m_arguments).c_str());
  KELV_LOG_INFO("Installer Info: version: %s isUIMode: %d\n",
                mainBundleString("CFBundleVersion").c_str(), m_isUIMode ? 1 : 0);

  // A process without root stops here, whether or not elevation works: crash reporting, the lock
  // and startupBlock are left to the elevated process.
  if (!isRunningWithRootAccess()) {
    elevateInstaller();
    return;
  }

  const InstallArguments& args = *m_installArguments;
  // The analytics argument counts only together with silent; every other start passes false.
  SentryInstaller::startup(m_isUIMode, args.silent() ? args.analytics() : false);
  if (!m_logPath.empty()) SentryInstaller::addDirectoryWithAttachments(m_logPath);

  // Runs on a later turn of the main loop, after this launch callback has returned. The block
  // holds a bare pointer, so the delegate must still exist by then.
  cf::RunLoop::main()->post([this] { startupBlock(); });
}

// Runs the chosen action once the process has root. Each branch either quits or returns to the
// main loop with a window or a download under way.
void AppDelegate::startupBlock() {
  // Test screens only show a picture of a state, so they may run beside a real installer. For the
  // others, a refusal has already been shown or printed and nothing more may start.
  if (m_action != kActionTestScreen && !_takeInstallerLock()) return;

  if (m_action == kActionUninstall) {
    SentryInstaller::addBreadcrumb("Starting uninstall.");
    KELV_LOG_INFO("Starting Uninstall.\n");
    _uninstall();
    _quitImmediate();
    return;
  }

  if (m_isUIMode) {
    SentryInstaller::addBreadcrumb("UIMode is ON.");
    _configureUI();
    // A test screen skips validation and _initApp, so it has no pipeline, process controller or
    // crash reporting singleton behind it.
    if (m_action == kActionTestScreen) {
      _showTestScreen(m_installArguments->testScreenName().value_or(std::string()));
    } else {
      SentryInstaller::addBreadcrumb("Initing UI...");
      _updateUIBasedOnValidationSequence();
      _initApp();
    }
    displayUI();
    return;
  }

  if (m_action == kActionInstall) {
    SentryInstaller::addBreadcrumb("UIMode is OFF. Action = Install");
    if (validatePreconditions()) {
      KELV_LOG_INFO("Starts downloading...\n");
      _initApp();
      // _initApp may have handed over to the installed application, in which case a download must
      // not start. The update branch below makes the same check.
      if (!m_handedOver) _download();
    } else {
      KELV_LOG_INFO("Preconditions are not met for quiet installation.\n");
      m_exitStatus = kExitFailure;
      _quitImmediate();
    }
    return;
  }

  if (m_action == kActionUpdate) {
    SentryInstaller::addBreadcrumb("UIMode is OFF. Action = Update");
    // An update is refused while the firmware tool runs. The check comes before _initApp, so
    // nothing has been set up or cleaned at that point.
    if (kelv::util::platform::is_executable_running(
            kelv::configuration::paths::backend_firmware_exe_file())) {
      SentryInstaller::addBreadcrumb("DFU is running. Shutting down...");
      KELV_LOG_INFO(
          "Dorvak is updating the firmware of your device(s). Please finish that up, close the "
          "tool, and try again.\n");
      m_exitStatus = kExitFailure;
      _quitImmediate();
      return;
    }
    SentryInstaller::addBreadcrumb("Starting update");
    KELV_LOG_INFO("App is already installed. It is an Update Flow...\n");
    _initApp();
    if (!m_handedOver) _download();
    return;
  }

  // Reached only by an action that none of the branches above handles; it ends as a failure
  // instead of leaving the process running with nothing to do.
  KELV_LOG_INFO("No Installer action determined.\n");
  m_exitStatus = kExitFailure;
  _quitImmediate();
}

// Returns true when the run may go on. On refusal a window run shows the error and stays open for
// the user, while a run without a window prints the text and quits; _installerLockRefusal has
// already set the failing exit status.
bool AppDelegate::_takeInstallerLock() {
  const std::optional<std::string> refusal = _installerLockRefusal();
  if (!refusal) return true;
  if (m_isUIMode) {
    // startupBlock asks for the lock before it configures the window, so the window has to be set
    // up here for the error to appear.
    _configureUI();
    _showAnotherInstallerRunningUI(*refusal);
    displayUI();
    return false;
  }
  const std::string line = *refusal + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  _quitImmediate();
  return false;
}

// The variant for a window that is already configured and on screen: it only swaps in the error
// screen, and does not quit.
bool AppDelegate::_takeInstallerLockForButton() {
  const std::optional<std::string> refusal = _installerLockRefusal();
  if (!refusal) return true;
  _showAnotherInstallerRunningUI(*refusal);
  return false;
}

// Returns nothing when this delegate holds the lock, otherwise the text to show. Asking again
// while holding it succeeds at once, so several entry points can call this without releasing or
// retaking the lock.
std::optional<std::string> AppDelegate::_installerLockRefusal() {
  // Two roads at once would share the updater storage, its depot cache and the download files of
  // one build, and each would remove or replace what the other placed. A second installer is
  // refused rather than queued: a script that started it sees at once why, and may try again.
  if (m_installerLock) return std::nullopt;
  // Kept in a local until it is really held. A failed attempt therefore leaves m_installerLock
  // empty, and a later call makes a fresh try.
  auto lock = std::make_unique<kelv::util::root_lock>(kInstallerLockName);
  const auto taken = lock->try_lock();
  if (taken == kelv::util::root_lock::result::held) {
    m_installerLock = std::move(lock);
    return std::nullopt;
  }

  std::string text;
  if (taken == kelv::util::root_lock::result::busy) {
    text = foundation::localized_string(foundation::main_bundle_path(),
                                        "CMDLINE_INSTALLER_ALREADY_RUNNING", std::string());
  } else {
    // Any result other than held or busy means the lock itself could not be used, so the path and
    // system error are given instead of blaming another installer.
    text = "Cannot take the installer lock " + lock->path() + ": " + lock->error().message();
  }
  KELV_LOG_ERROR("%s\n", text.c_str());
  SentryInstaller::addBreadcrumb(text, SentryInstaller::Level::error);
  m_exitStatus = kExitFailure;
  return text;
}

void AppDelegate::_showAnotherInstallerRunningUI(const std::string& refusal) {
  setState(kStateAnotherInstallerRunning);
  _showGenericErrorUIWithTitle(localizedText("INSTALLER_ERROR_HEADER_GENERIC"), refusal,
                               localizedText("INSTALLER_CLOSE_BUTTON"));
}

// The singleton has to exist before the two loaders run, since they fill it: first from the
// default list file, then from the cached JSON.
void AppDelegate::loadFeatures() {
  kelv::util::feature_flags::features::create_singleton();
  kelv::util::feature_flags::list_loader(kelv::util::feature_flags::kDefaultListFile).load();
  kelv::util::feature_flags::json_loader().load(kelv::configuration::paths::features_cache());
}

// Opens the log in the folder given by argument, or passes an empty path when there is none. An
// empty result means that failed, and a randomly named folder under the temporary directory is
// tried instead; m_logCleanupRequired then makes applicationWillTerminate delete it. If the second
// try fails too, m_logPath stays empty and later users of it skip their step.
void AppDelegate::initializeLogging() {
  const std::string folder = m_installArguments->logFilePath().value_or(std::string());
  std::string path = kelv::installer::initialize_logger(folder).string();
  if (path.empty()) {
    m_logCleanupRequired = true;
    std::error_code ignored;
    const kelv::filesystem::path temporary = kelv::filesystem::temp_directory_path(ignored) /
                                             kelv::util::uuid::generate_random_uuid_string();
    path = kelv::installer::initialize_logger(temporary).string();
  }
  m_logPath = path;
}

bool AppDelegate::isRunningWithRootAccess() {
  KELV_LOG_INFO("Checking process permission...\n");
  // Tests the real user id, not the effective one.
  if (::getuid() == 0) {
    KELV_LOG_INFO("Process has root access.\n");
    return true;
  }
  KELV_LOG_INFO("Process does not have root access.\n");
  return false;
}

// Gets root by starting an elevated copy, or reports why it cannot. It is called at launch on the
// main thread and again from a background job when the user retries, so its window work goes
// through onMainThread.
void AppDelegate::elevateInstaller() {
  const InstallArguments& args = *m_installArguments;
  // A start with arguments or without a window is never offered elevation, even if it would show a
  // window: it gets a line on standard output and a failing status.
  if (!m_isUIMode || args.hasReceivedAnyArguments()) {
    const char* key = args.uninstall() ? "CMDLINE_INSTALLER_NO_PRIVILEGES_UNINSTALL"
                                       : "CMDLINE_INSTALLER_NO_PRIVILEGES_INSTALL";
    const std::string text =
        foundation::localized_string(foundation::main_bundle_path(), key, std::string()) + "\n";
    KELV_LOG_ERROR("Installer must be run priviliged to support argumets!\n");
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    m_exitStatus = kExitFailure;
    _quitImmediate();
    return;
  }

  KELV_LOG_INFO("Installer is not root. It requires elevation! Elevating...\n");
  // Read from the defaults of the user who started the installer and handed to the escalation,
  // because the elevated process runs as another user.
  const std::string language = currentLanguage();
  PrivilegeHelper::PrivilegeEscalation escalation;
  escalation.authorize();
  // On success the elevated process carries on with the installation, and this one leaves with a
  // success status that says nothing about how the installation ends.
  if (escalation.elevateCurrentProcess({"features.cfg"}, language)) {
    foundation::system_log("Process launched as root successfully!");
    KELV_LOG_INFO("Launched installer elevated successfully!\n");
    m_exitStatus = kExitSuccess;
    _quitImmediate();
    return;
  }
  foundation::system_log("Couldn't run the process as root!");
  KELV_LOG_ERROR("Couldn't run the process as root!\n");
  onMainThread([this] {
    _showAuthenticationDeclinedErrorUI();
    displayUI();
    m_state = kStateAuthenticationDeclined;
  });
}

std::string AppDelegate::currentLanguage() {
  const auto languages =
      foundation::UserDefaults::standard().string_array_for_key("AppleLanguages");
  // A missing list and an empty one are treated alike. Otherwise the first entry wins, as
  // AppleLanguages is ordered by preference.
  if (!languages || languages->empty()) return kDefaultLanguage;
  return languages->front();
}

void AppDelegate::_requestUserAuthenticationFotRootAccess() {
  m_state = kStateRequestingRootAccess;
  // A process without root has not been through _initApp, which normally starts the queue, so it
  // is started here; a second request finds it running.
  if (!kelv::concurrent::dpBackgroundQueue()) kelv::concurrent::dpInitialize();
  // Elevation runs on the background queue so that the window keeps responding meanwhile.
  kelv::concurrent::dpAsync([this](bool cancelled) { rootAccessRequestJob(cancelled); });
}

void AppDelegate::rootAccessRequestJob(bool cancelled) {
  if (cancelled) {
    KELV_LOG_INFO(
        "application_delegate : _requestUserAuthenticationFotRootAccess : Operation "
        "cancelled.\n");
    return;
  }
  elevateInstaller();
}

// Sets up what an install or update needs. The queue must be running before the certificate job is
// posted, and m_pipelineSentry must exist before _createPipeline passes it into the configuration.
void AppDelegate::_initApp() {
  kelv::platform::Dispatcher::createInstance();
  kelv::concurrent::dpInitialize();
  KELV_LOG_INFO("Looking for features file from %s\n",
                kelv::util::process::executable_directory().c_str());
  kelv::util::singleton<kelv::crash_reporting::sentry>::create_singleton();
  m_processController = std::make_unique<kelv::util::process_control>(kProcessControlName);
  m_processController->initialize();

  const InstallArguments& args = *m_installArguments;
  // The cleanup runs unless this is a silent start on a machine that already has the application.
  // In that one case the existing directories are left alone, and the run either continues with
  // the offline update or opens the installed application.
  if (!args.silent() || !_alreadyInstalled()) {
    _cleanupExistingDALVODirectoriesIfExist();
  } else if (!_canInstallOfflineUpdate()) {
    // The front end takes over and the run ends with its quit; no road starts.
    m_handedOver = true;
    _openDALVO();
    return;
  }

  // The core installer's check compares its signer with this program's own: that one is worked
  // out while the build downloads, not once it is ready to launch.
  kelv::concurrent::dpAsync([](bool cancelled) {
    if (!cancelled) kelv::api::PrepareOwnCertificate();
  });
  m_pipelineSentry =
      std::make_shared<kelv::pipeline::reporting_handler<kelv::crash_reporting::sentry,
                                                         kelv::crash_reporting::level_t>>();
  _createPipeline();
}

// Goes roughly backwards through _initApp: the pipeline, which was configured with a handler for
// the crash reporting singleton, is released before that singleton, and the queue is shut down
// last.
void AppDelegate::_deInitApp() {
  _releasePipeline();
  m_processController.reset();
  {
    // The owning pointer is cleared before the object goes, so nobody reaches a half-destroyed
    // singleton through it.
    std::unique_ptr<kelv::crash_reporting::sentry> doomed =
        std::move(kelv::util::singleton<kelv::crash_reporting::sentry>::s_instance);
  }
  kelv::concurrent::dpShutdown(true);
}

// Takes the process apart in dependency order. The logger goes after everything that may still
// log, and the temporary log folder is removed only once the logger has let go of it.
void AppDelegate::applicationWillTerminate() {
  SentryInstaller::addBreadcrumb("App is about to terminate...");
  // A process that stopped at the root check never ran _initApp, so there is no pipeline or
  // controller to take down.
  if (::geteuid() == 0) _deInitApp();
  {
    // Moved out of the singleton first, as in _deInitApp, so the shared pointer is already null
    // while the object is destroyed.
    std::unique_ptr<kelv::util::feature_flags::features> doomed =
        std::move(kelv::util::singleton<kelv::util::feature_flags::features>::s_instance);
  }
  kelv::installer::release_logger();
  if (!m_logPath.empty() && m_logCleanupRequired) {
    // Goes to the system log because the installer's own logger has just been released.
    foundation::system_log(
        foundation::fill_template("About to cleanup temp logs at %@", {m_logPath}));
    std::error_code ignored;
    kelv::filesystem::remove_all(kelv::filesystem::path(m_logPath), ignored);
  }
}

// Queues the termination, so the code that asked for it can finish its current turn of the main
// loop first. _quitImmediate calls terminate directly, and its callers return straight afterwards.
void AppDelegate::_quit() {
  KELV_LOG_INFO("Shutting down...\n");
  cf::RunLoop::main()->post([] { kelv::compat::appkit::Application::shared().terminate(); });
}

void AppDelegate::_quitImmediate() {
  KELV_LOG_INFO("Immediate Shutting down...\n");
  kelv::compat::appkit::Application::shared().terminate();
}

// Counts quiet and uninstall runs; silent on its own does not qualify.
bool AppDelegate::isB2B() const {
  return m_installArguments->quiet() || m_installArguments->uninstall();
}

// Reads only the bundle and no member, which matters because the constructor calls it before
// m_installArguments exists. An empty path from the lookup means the bundle has no depots.zip.
std::optional<std::string> AppDelegate::_get_offline_depots_path() const {
  std::string path = foundation::path_for_resource(foundation::main_bundle_path(), "depots", "zip");
  if (path.empty()) return std::nullopt;
  return path;
}

// Checks only that something exists at the application path, not its version or whether it is
// complete. Any stat failure counts as not installed, including a symbolic link whose target is
// gone.
bool AppDelegate::_alreadyInstalled() {
  struct stat st {};
  return ::stat(Paths::dalvoApplicationPath().c_str(), &st) == 0;
}

void AppDelegate::_createPipeline() {
  try {
    setPipeline(std::make_shared<kelv::pipeline::pipeline>(
        kelv::pipeline::default_configuration(m_pipelineSentry, nullptr)));
  } catch (const std::exception& error) {
    // The road builds a pipeline of its own for each download; a run without one here goes on.
    KELV_LOG_ERROR("Cannot create the update pipeline: %s\n", error.what());
  }
}

// Drops only this delegate's reference; the pipeline is destroyed when the last shared owner lets
// go.
void AppDelegate::_releasePipeline() { setPipeline(nullptr); }

// Replaces the whole AppleLanguages list with the single value from APP_LANGUAGE, and leaves the
// list untouched when the variable is unset. currentLanguage reads the same key, so an override
// applied before elevation is also the language passed to the elevated process.
void applyCustomLanguage() {
  const char* language = std::getenv("APP_LANGUAGE");
  if (language == nullptr) return;
  foundation::system_log(foundation::fill_template("Language to be applied: %@", {language}));
  foundation::UserDefaults::standard().set_string_array_for_key("AppleLanguages", {language});
}
