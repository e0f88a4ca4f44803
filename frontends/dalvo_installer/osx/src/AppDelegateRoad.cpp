// The delegate's checks before an install, the hand-over to an installed front end, and the road
// itself: a fresh pipeline, the online check or the offline archive, the pipeline's status
// reports, the core installer's check and run, "Install Complete" and the end; and the uninstall
// through the installed updater.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>
#include <thread>

#include "AppDelegate.h"
#include "ArgParser.h"
#include "CheckedProgram.h"
#include "DialogSupport.h"
#include "InstallArguments.h"
#include "ProductNaming.h"
#include "SentryInstaller.h"
#include "compat/appkit/workspace.h"
#include "compat/core/host.h"
#include "compat/core/host_facts.h"
#include "compat/core/random_hex.h"
#include "compat/core/temp_dir.h"
#include "compat/corefoundation/run_loop.h"
#include "compat/foundation/bundle.h"
#include "compat/foundation/distributed_notifications.h"
#include "compat/foundation/localization.h"
#include "compat/foundation/string_template.h"
#include "compat/foundation/system_log.h"
#include "concurrent/dp_queue.h"
#include "dalvo/paths.h"
#include "downloader/result_code.h"
#include "error_code.h"
#include "feature_flags/features.h"
#include "filesystem/operations.h"
#include "installer/src/installer.h"
#include "installer/src/pipeline_defaults.h"
#include "kelv/common_protocol/updates.pb.h"
#include "legacy/legacy.h"
#include "log/log.h"
#include "pipeline.h"
#include "platform/processes.h"
#include "process/process.h"
#include "storage/pipeline_storage.h"

namespace appkit = kelv::compat::appkit;
namespace cf = kelv::compat::cf;
namespace foundation = kelv::compat::foundation;
namespace updates = kelv::protocol::updates;
using Level = SentryInstaller::Level;

namespace {

// Drives an install from one pipeline report to the next: _download builds a pipeline and
// registers pipelineStatusHandler, whose handlers queue the next job, update the window or end the
// run. Downloading, verifying and preparing the install are jobs on the dp queue, while the core
// installer is started from a block posted to the main run loop. The pipeline is shared state that
// can be replaced or released between steps, so a queued job fetches it again and gives up when it
// is null. After a pipeline error a window run offers a retry, and a windowless run sets a failing
// exit status and quits. The core installer and the updater are opened as a CheckedProgram first
// and then run by _runSubProcess.
constexpr const char* kInstallCompleteNotification = "Install Complete";
constexpr const char* kInstallerBundleIdentifier = "com.kelv.pilvex.installer";
// The lowest version accepted: the comparison below is strict, so an installed 8.54 passes and
// only something lower is refused.
constexpr const char* kMinimumTessovVersion = "8.54";
constexpr unsigned kActivateAllWindows = 1;

// A name from the model "%%%%-%%%%-%%%%-%%%%", each "%" a random lower-case hexadecimal digit.
std::string uniqueName() {
  // The model holds sixteen "%" marks and each takes one character, so the string returned here
  // has to be at least sixteen characters long; the index is not checked against its length.
  const std::string digits = kelv::compat::random_hex(8);
  std::string name = "%%%%-%%%%-%%%%-%%%%";
  std::size_t next = 0;
  for (char& c : name) {
    if (c == '%') c = digits[next++];
  }
  return name;
}

// Gives a switch its value as text. The core installer's switches are passed as two separate
// words, for example "--sso" followed by "0", so a switch that is off is still spelled out.
const char* flag(bool value) { return value ? "1" : "0"; }

// The path with its final separators dropped, so that removing it removes a link itself rather
// than what the link names.
std::string withoutTrailingSeparator(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // The size test keeps the root folder whole: "/a/b//" becomes "/a/b", but "/" stays "/" rather
  // than becoming an empty path.
  return path;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Checks

bool AppDelegate::_isIncompatibleTessovVersionInstalled() {
  // The information file's bundle: ".../Kelv Tessov.app" above "Contents/Info.plist".
  const std::string infoPath = Paths::kelvTessovApplicationInfoPath();
  // Two steps up from the file: "X.app/Contents/Info.plist" gives "X.app/Contents", then "X.app",
  // which is the folder info_dictionary is given.
  const std::string bundle = kelv::filesystem::path(infoPath).parent_path().parent_path().string();
  const auto dictionary = foundation::info_dictionary(bundle);
  // An application that is not there, or whose information cannot be read, counts as compatible,
  // as does one without a version string. Only a version that was read and found too low blocks
  // the install.
  if (!dictionary) return false;
  const auto version = dictionary->find("CFBundleShortVersionString");
  if (version == dictionary->end()) return false;
  return kelv::util::legacy::compare_numeric(version->second, kMinimumTessovVersion) < 0;
}

// Turns the version check into a go-ahead, so true means the install may continue. It only logs
// the outcome; acting on a refusal is left to the caller.
bool AppDelegate::validatePreconditions() {
  const bool incompatible = _isIncompatibleTessovVersionInstalled();
  if (incompatible) {
    KELV_LOG_INFO("Incompatible Tessov version is installed!\n");
  } else {
    KELV_LOG_INFO("All preconditions are passed for installation.\n");
  }
  return !incompatible;
}

// Tells whether an offline archive is worth installing over the present build. True for the same
// build as well as for a newer one, so an archive of the installed version can be used to install
// it again; false when there is no archive or no current build.
bool AppDelegate::_canInstallOfflineUpdate() {
  const auto archive = _get_offline_depots_path();
  if (!archive) return false;
  auto storage = kelv::pipeline::pipeline_read_only_storage::build_default_storage(
      kelv::configuration::paths::updater_storage_directory());
  // The storage is prepared before it is asked anything; the queries below rely on this order.
  storage->prepare();
  // Without an installed build there is nothing the archive could be the same as or newer than.
  if (storage->depository_info(updates::Depot_Usage_CURRENT).version().empty()) return false;
  if (storage->is_local_depository_installed(*archive)) return true;
  return storage->is_local_depository_version_higher(*archive);
}

// Clears what an earlier install left behind. It acts only when the front end is not installed and
// the shared folder still exists; otherwise it returns true at once. The result depends on the
// final permission step alone: a leftover folder that cannot be removed is logged and passed over.
bool AppDelegate::_cleanupExistingDALVODirectoriesIfExist() {
  const std::string frontEnd = Paths::frontEndDalvoPath();
  const std::string applicationSupport = Paths::dalvoApplicationSupportPath();
  const std::string shared = Paths::sharedDalvoPath();

  const bool installed = _alreadyInstalled();
  struct stat st {};
  const bool sharedExists = ::stat(shared.c_str(), &st) == 0;
  KELV_LOG_INFO("Cheking for cleaning up existing updater storage directory.\n");
  // This guard keeps the removal below away from a working installation. Removing the test of
  // installed would delete the front end of a machine that has one.
  if (installed || !sharedExists) return true;

  KELV_LOG_INFO("app not installed but updater storage directory exists.\n");
  for (const std::string& folder : {frontEnd, applicationSupport}) {
    const std::string target = withoutTrailingSeparator(folder);
    // lstat looks at the entry itself, so a link whose target is gone still counts as present and
    // is removed. It needs the path without its final separator, since "link/" would be resolved
    // to the folder behind the link.
    if (::lstat(target.c_str(), &st) != 0) {
      KELV_LOG_INFO("directory does not exist: %s\n", folder.c_str());
      continue;
    }
    KELV_LOG_INFO("Directory exists: %s\n", folder.c_str());
    const std::string parent = kelv::filesystem::path(target).parent_path().string();
    // Deleting an entry needs write and search permission on the folder that holds it, which is
    // why the parent is tested and not the target.
    if (::access(parent.c_str(), W_OK | X_OK) != 0) {
      KELV_LOG_INFO("directory cannot be deleted: %s\n", folder.c_str());
      continue;
    }
    std::error_code error;
    // The error_code form reports a failure through error instead of throwing, so one folder that
    // resists does not keep the loop from the next one or from the permission step.
    kelv::filesystem::remove_all(kelv::filesystem::path(target), error);
    if (!error) {
      KELV_LOG_INFO("Successfully deleted directory: %s\n", folder.c_str());
    } else {
      KELV_LOG_INFO("Failed to delete directory: %s with error: %s\n", folder.c_str(),
                    error.message().c_str());
    }
  }

  // The shared folder is not deleted here; the updater's storage folder has its permissions put
  // right instead, and a failure of that is the one thing that makes the clean-up fail.
  if (kelv::installer::installer::fix_folder_permissions(
          kelv::configuration::paths::updater_storage_directory(), true)) {
    return true;
  }
  foundation::system_log("Cannot init shared updater folder!");
  return false;
}

// Finds the front end by its bundle identifier. With several instances running the first one
// listed is used; with none the result is empty, which _openDALVO takes as the sign to launch it.
std::optional<appkit::RunningApplication> AppDelegate::runningDALVOApplication() {
  const auto found = appkit::running_applications_with_bundle_identifier(Paths::frontEndBundleId());
  if (found.empty()) return std::nullopt;
  return found.front();
}

// ---------------------------------------------------------------------------------------------
// Hand-over to the front end

void AppDelegate::afterHandOverDelay(std::chrono::milliseconds delay, std::function<void()> block) {
  // The scale stretches or shrinks every hand-over delay alike. With a scale of 0.1, a delay of
  // 1500 ms becomes 150 ms; the arithmetic is done in double so that fractions survive until the
  // final cast to the clock's unit.
  const auto scaled = std::chrono::duration_cast<cf::RunLoopClock::duration>(
      std::chrono::duration<double, std::milli>(delay.count() * m_handOverTimeScale));
  auto timer = cf::RunLoopTimer::create(scaled, cf::RunLoopClock::duration::zero(),
                                        [block = std::move(block)](cf::RunLoopTimer&) { block(); });
  // The delegate keeps its own reference to the timer, and the block runs later on the main run
  // loop, so whatever the block captures must still be alive then.
  m_timers.push_back(timer);
  cf::RunLoop::main()->add_timer(timer, cf::kCommonModes);
}

// Brings a running front end forward, or launches one, and then quits the installer. The look-up
// is done inside the posted block, so it sees what is running when the main loop gets to it and
// not when the method was called.
void AppDelegate::_openDALVO() {
  cf::RunLoop::main()->post([this] {
    const auto application = runningDALVOApplication();
    if (!application) {
      _launchDALVOWithDelay();
      return;
    }
    // The application is captured by value because the local variable is gone when the timer
    // fires. The second delay starts only after the activation, so at a scale of 1 the installer
    // quits about 2.5 seconds after the look-up.
    afterHandOverDelay(std::chrono::milliseconds(1500), [this, application] {
      appkit::activate(*application, kActivateAllWindows);
      afterHandOverDelay(std::chrono::milliseconds(1000), [this] { _quit(); });
    });
  });
}

void AppDelegate::_launchDALVOWithDelay() {
  KELV_LOG_INFO("Launching dalvo in 5 secs.\n");
  afterHandOverDelay(std::chrono::milliseconds(5000), [this] {
    cf::RunLoop::main()->post([this] {
      KELV_LOG_INFO("Launching dalvo...\n");
      // The front end belongs to the user at the console: the open tool, run by root, starts it
      // as that user. Nobody at the console: it is not started at all, never as root.
      if (kelv::compat::host_facts().console_user.value_or("").empty()) {
        KELV_LOG_WARN("No user is logged in at the console; the front end is not launched.\n");
      } else {
        // Runs only with a user at the console. The quit that follows is outside the branch, so
        // the installer ends whether or not the front end was started.
        appkit::open_with_tool({Paths::dalvoApplicationPath()});
      }
      _quit();
    });
  });
}

// ---------------------------------------------------------------------------------------------
// The road

void AppDelegate::_download() {
  // Starts the road from the beginning, with a new pipeline each time. It returns once the check
  // or the unpacking has been started; the rest arrives through pipelineStatusHandler.
  SentryInstaller::addBreadcrumb("Starting downloading");
  // The crash-test switch ("crash_macos_installer_on_downloading_enabled") is not offered.
  if (pipeline()) KELV_LOG_DEBUG("destroying old pipline and creating new pipeline\n");

  std::shared_ptr<kelv::pipeline::pipeline> fresh;
  try {
    // The new pipeline is built before the old one is touched, because the constructor may throw
    // and the failure has to be handled before anything is swapped.
    fresh = std::make_shared<kelv::pipeline::pipeline>(
        kelv::pipeline::default_configuration(pipeline_sentry(), nullptr));
  } catch (const std::exception& error) {
    KELV_LOG_ERROR("Cannot create the update pipeline: %s\n", error.what());
    setPipeline(nullptr);
    // A failure to build the pipeline is turned into an ordinary error report, so it takes the
    // same path as one sent by a pipeline: logging, then the error screen or the failing exit. No
    // error code is set on it.
    updates::Status status;
    status.set_state(updates::Status_State_UPDATER_ERROR);
    pipelineStatusHandler(status);
    return;
  }
  // A pipeline reports "no updates" when it stops, as the one replaced here does once released:
  // that is no news of this road, which would take it for a finished check and install nothing.
  if (const auto previous = pipeline()) previous->set_status_callback(nullptr);
  // Stored before any work is started, because the handlers and the queued jobs reach the pipeline
  // through pipeline() and must find this one.
  setPipeline(fresh);
  // Registered before the check or the unpacking begins, so that no report is lost. The callback
  // holds a plain pointer to the delegate, which therefore has to outlive the pipeline.
  fresh->set_status_callback(
      [this](const updates::Status& status) { pipelineStatusHandler(status); });

  // An archive takes precedence over the network: when there is one, check_for_updates is not
  // called and the reports come from verifying the unpacked folder.
  if (const auto archive = _get_offline_depots_path()) {
    SentryInstaller::addBreadcrumb("Unzipping offline depots.");
    KELV_LOG_INFO("Unzippig offline depots...\n");
    _unzip_offline_depots(*archive);
    return;
  }
  SentryInstaller::addBreadcrumb("Checking pipeline for updates");
  KELV_LOG_INFO("Checking pipeline for updates...\n");
  fresh->check_for_updates();
}

// Unpacks the archive into a new folder and then queues its verification. The waiting is done on a
// separate thread, so the caller is not held up while unzip runs.
void AppDelegate::_unzip_offline_depots(const std::string& archive) {
  if (isUIMode()) _showDownloadedUI();

  // The target is a new folder of root's private temporary folder, made here and by nobody else.
  std::error_code error;
  const std::string temporary = kelv::compat::private_temp_directory(error);
  std::string target;
  if (error) {
    KELV_LOG_ERROR("Cannot use the temporary folder %s for the offline depots: %s\n",
                   temporary.c_str(), error.message().c_str());
  } else {
    // A name that is already taken is simply tried again with another, up to sixteen times. Any
    // other error, such as a full disk, would hit the next name as well, so it ends the loop at
    // once.
    for (int attempt = 0; attempt < 16 && target.empty(); ++attempt) {
      const std::string candidate = temporary + "/" + uniqueName();
      // mkdir creates the folder or fails if anything, even a link, has that name, so success
      // proves the folder is new. Mode 0700 closes it to other users.
      if (::mkdir(candidate.c_str(), 0700) == 0) {
        target = candidate;
      } else if (errno != EEXIST) {
        KELV_LOG_ERROR("Cannot create the folder %s for the offline depots: %s\n",
                       candidate.c_str(), std::strerror(errno));
        break;
      }
    }
  }
  // An empty target stands for failure. The job is queued all the same, so that the run gets its
  // error from the pipeline instead of waiting for a report that would not come.
  if (target.empty()) {
    // Nothing is unpacked; the pipeline's verification of no folder reports the failure.
    kelv::concurrent::dpAsync(
        [this](bool cancelled) { offlineDepositoryJob(cancelled, std::string()); });
    return;
  }

  auto unzip = std::make_shared<kelv::platform::Process>("/usr/bin/unzip");
  // With -o unzip overwrites without asking, which matters because nobody is there to answer a
  // prompt; -d names the folder to unpack into.
  unzip->setArguments({"-o", archive, "-d", target});
  if (!unzip->spawn(false, {})) {
    KELV_LOG_ERROR("Cannot start /usr/bin/unzip for %s\n", archive.c_str());
  }
  // The termination handler: waits for unzip (its status is not read) and queues the job.
  std::thread([this, unzip, target] {
    // The shared pointer captured by the thread keeps the process object alive after this method
    // has returned. Verification is queued only after the wait, so it does not read a folder that
    // is still being filled.
    unzip->wait();
    kelv::concurrent::dpAsync(
        [this, target](bool cancelled) { offlineDepositoryJob(cancelled, target); });
  }).detach();
}

// Hands the unpacked folder to the pipeline for verification. An empty folder name is a valid
// call: it is how _unzip_offline_depots passes on its own failure.
void AppDelegate::offlineDepositoryJob(bool cancelled, const std::string& folder) {
  if (cancelled) {
    KELV_LOG_INFO("_unzip_offline_depots: Operation cancelled.\n");
    return;
  }
  // The local shared pointer keeps this pipeline alive for the whole call, even if _download puts
  // another in its place meanwhile.
  const auto current = pipeline();
  if (!current) {
    KELV_LOG_WARN("_unzip_offline_depots: the pipeline is released, nothing to verify.\n");
    return;
  }
  current->load_and_verify_offline_depository(kelv::filesystem::path(folder),
                                              installArguments().skipKeysSync());
}

void AppDelegate::pipelineStatusHandler(const updates::Status& reported) {
  // The handlers work on a copy, so they do not depend on how long the caller keeps its own
  // object.
  const updates::Status status = reported;
  _logPipelineStatus(status);
  // States without a case are logged above and otherwise ignored. Downloading and unpacking share
  // one handler, which tells them apart by the state.
  switch (status.state()) {
    case updates::Status_State_NO_UPDATES:
      _onNoUpdates();
      break;
    case updates::Status_State_UPDATE_AVAILABLE:
      _onUpdateAvailable();
      break;
    case updates::Status_State_UPDATE_DOWNLOADING:
    case updates::Status_State_UPDATE_UNPACKING:
      _onDownloadProgress(status);
      break;
    case updates::Status_State_UPDATE_READY:
      _onUpdateReady();
      break;
    case updates::Status_State_UPDATER_ERROR:
      _onPipelineError(status.error_code());
      break;
    default:
      break;
  }
}

void AppDelegate::_logPipelineStatus(const updates::Status& status) {
  const auto& progress = status.progress();
  KELV_LOG_INFO(
      "Download status: %d errorCode: %d percentage: %d rate: %f downloadSize: %f expectedSize: "
      "%f retryCountdown: %d\n",
      static_cast<int>(status.state()), status.error_code(), static_cast<int>(progress.percent()),
      static_cast<double>(progress.rate()), static_cast<double>(progress.download_size()),
      static_cast<double>(progress.expected_size()), static_cast<int>(status.retry_countdown()));
}

void AppDelegate::_onNoUpdates() {
  SentryInstaller::addBreadcrumb("Pipeline callback: no updates.");
  KELV_LOG_INFO("Status: No Update Available.\n");
  // In a window run this report still leads to an install, since the next depository may already
  // hold the build; installJob fails and quits if no installer is found in it. A windowless run
  // quits and leaves the exit status as it was.
  if (isUIMode()) {
    KELV_LOG_INFO("Starts installation with UI.\n");
    _install();
    _showDownloadedUI();
  } else {
    cf::RunLoop::main()->post([this] { _quitImmediate(); });
  }
}

void AppDelegate::_onUpdateAvailable() {
  SentryInstaller::addBreadcrumb("Pipeline callback: update available.");
  KELV_LOG_INFO("Update available!\n");
  KELV_LOG_INFO("Starting the download...\n");
  if (isUIMode()) _showDownloadingUI();
  // The download is queued rather than started from inside the pipeline's own callback. The job
  // ignores its cancelled flag and depends only on the pipeline still being there.
  kelv::concurrent::dpAsync([this](bool /*cancelled*/) {
    SentryInstaller::addBreadcrumb("Starting downloading updates through pipeline.");
    if (const auto current = pipeline()) {
      current->download_updates();
    } else {
      KELV_LOG_WARN("downloadUpdatesJob: the pipeline is released, nothing to download.\n");
    }
  });
}

void AppDelegate::_onDownloadProgress(const updates::Status& status) {
  const auto& progress = status.progress();
  const bool downloading = status.state() == updates::Status_State_UPDATE_DOWNLOADING;
  // Progress reports come repeatedly, so the breadcrumb is left only on the first one. The test
  // must stay ahead of setState below, which makes it false for the reports that follow.
  if (state() != kStateDownloading) {
    SentryInstaller::addBreadcrumb(downloading ? "Pipeline callback: downloading/unpacking."
                                               : "Pipeline callback: unpacking/downloading.");
  }
  KELV_LOG_INFO(downloading ? "Downloading...\n" : "Unpacking...\n");
  setState(kStateDownloading);
  // Unpacking is shown as progress only in an online run. With an offline archive
  // _unzip_offline_depots has already put up the downloaded screen, and a progress update would
  // disturb it.
  if (isUIMode() && (downloading || !_get_offline_depots_path())) {
    _updateProgress(progress.percent(), progress.rate(),
                    static_cast<double>(progress.download_size()),
                    static_cast<double>(progress.expected_size()), status.error_code(),
                    status.retry_countdown(), static_cast<std::int32_t>(status.state()));
  }
}

void AppDelegate::_onUpdateReady() {
  SentryInstaller::addBreadcrumb("Pipeline callback: update ready.");
  setState(kStateDownloaded);
  KELV_LOG_INFO("UPDATE_READY or DOWNLOADED\n");
  // This only queues the job, so the screen is changed below without waiting for the install.
  _install();
  if (isUIMode()) {
    KELV_LOG_INFO("Starts installation with UI.\n");
    _showDownloadedUI();
  } else {
    KELV_LOG_INFO("Starts installation.\n");
  }
}

void AppDelegate::_onPipelineError(std::int32_t errorCode) {
  // The "%@" is replaced by the code, so code 7 gives "Pipeline callback: update error. Error
  // code: 7;". The same text serves as breadcrumb and as captured message.
  const std::string message = foundation::fill_template(
      "Pipeline callback: update error. Error code: %@;", {std::to_string(errorCode)});
  setState(kStatePipelineError);
  KELV_LOG_INFO("Update error with code: %d\n", errorCode);
  SentryInstaller::addBreadcrumb(message, Level::error);
  SentryInstaller::captureMessage(message, Level::error);
  if (isUIMode()) {
    _showGenericErrorUIWithTitle(localizedText("INSTALLER_ERROR_HEADER_GENERIC"),
                                 _getErrorMessageText(errorCode),
                                 localizedText("INSTALLER_RETRY_BUTTON"));
  } else {
    // The exit status is set in the same block as the quit and before it, so the process cannot
    // end with the earlier status.
    cf::RunLoop::main()->post([this] {
      setExitStatus(kExitFailure);
      _quitImmediate();
    });
  }
}

void AppDelegate::_install() {
  SentryInstaller::addBreadcrumb("Scheduling install");
  kelv::concurrent::dpAsync([this](bool cancelled) { installJob(cancelled); });
}

// Builds the core installer's command line: the manifest's own arguments first, then the switches
// of this run. An example of a silent install with an offline archive: the manifest's words,
// "--analytics", "1", and so on, with "--refresh" in the middle and "--attach", "--admin" at the
// end.
std::vector<std::string> AppDelegate::coreInstallerArguments(
    const std::vector<std::string>& manifestArguments) const {
  const InstallArguments& args = installArguments();
  std::vector<std::string> list = manifestArguments;
  const auto add = [&list](std::initializer_list<const char*> words) {
    for (const char* word : words) list.emplace_back(word);
  };
  add({"--analytics", flag(args.analytics())});
  add({"--trevo", flag(args.trevo())});
  add({"--sso", flag(args.sso())});
  add({"--update", flag(args.update())});
  // The switch and its path are added together or not at all, so "--log" is never left to swallow
  // the next word as its value.
  if (args.logFilePath()) {
    list.emplace_back("--log");
    list.push_back(*args.logFilePath());
  }
  if (_get_offline_depots_path()) add({"--refresh"});
  add({"--backlight", flag(args.backlight())});
  add({"--cantilo", flag(args.cantilo())});
  add({"--saywell", flag(args.saywell())});
  add({"--device-recommendation", flag(args.deviceRecommendation())});
  add({"--dfu", flag(args.dfu())});
  add({"--pivrel", flag(args.pivrel())});
  add({"--attach"});
  // Added only when there is no window and the action is an install or an update; a window run or
  // another action goes without it.
  if (!isUIMode() && (action() == kActionInstall || action() == kActionUpdate)) add({"--admin"});
  return list;
}

// Looks for the installer in the build that was made ready, checks it and passes it to the main
// run loop. A released pipeline ends the job quietly, while a missing or refused installer ends
// the run with a failing exit status.
void AppDelegate::installJob(bool cancelled) {
  if (cancelled) {
    KELV_LOG_INFO("application_delegate : _install : Operation cancelled.\n");
    return;
  }
  SentryInstaller::addBreadcrumb("Install");
  KELV_LOG_INFO("Update installing...\n");

  const auto current = pipeline();
  if (!current) {
    KELV_LOG_WARN(
        "application_delegate : _install : the pipeline is released, nothing to install.\n");
    return;
  }
  const updates::Depository build = current->next_depository();
  kelv::platform::Process process;
  std::shared_ptr<CheckedProgram> program;
  // The process object is only a carrier here: find_installer fills in a path and arguments, which
  // are read below, and it is not started itself.
  if (kelv::installer::find_installer(build, &process)) {
    std::string why;
    program = CheckedProgram::open(process.getPath(), &why);
    if (!program) KELV_LOG_ERROR("The core installer is refused: %s\n", why.c_str());
  }
  if (!program) {
    KELV_LOG_INFO("Installer not found on next depository.\n");
    setExitStatus(kExitFailure);
    _quit();
    return;
  }
  SentryInstaller::addBreadcrumb("Installer found in next depository");
  KELV_LOG_INFO("Installer found on next depository.\n");
  const std::vector<std::string> arguments = coreInstallerArguments(process.getArguments());
  // The block holds its own copies of the shared pointer and the arguments, so the opened program
  // lasts until the launch although this job has ended.
  cf::RunLoop::main()->post(
      [this, program, arguments] { launchCoreInstallerBlock(program, arguments); });
}

void AppDelegate::launchCoreInstallerBlock(const std::shared_ptr<CheckedProgram>& program,
                                           const std::vector<std::string>& arguments) {
  if (isRunningWithRootAccess()) {
    // This waits for the core installer to end, so the main run loop handles nothing else in the
    // meantime. A run without a window asks for a quiet installer.
    const int status = launchCoreInstallerAsSubprocess(*program, arguments, !isUIMode());
    setExitStatus(status);
  } else {
    KELV_LOG_INFO("Installer not running as root. Exiting.\n");
    setExitStatus(kExitFailure);
    _quit();
  }
  KELV_LOG_INFO("Posting Installation complete notification.\n");
  foundation::DistributedNotificationCenter::default_center().post(
      kInstallCompleteNotification, kInstallerBundleIdentifier, std::string());
  _quitImmediate();
}

int AppDelegate::launchCoreInstallerAsSubprocess(const CheckedProgram& program,
                                                 const std::vector<std::string>& arguments,
                                                 bool quiet) {
  SentryInstaller::addBreadcrumb("Launching core installer as subprocess.");
  std::vector<std::string> list;
  // Placed ahead of the manifest's arguments and the switches, and only for a windowless run.
  if (quiet) list.emplace_back("--quiet");
  list.insert(list.end(), arguments.begin(), arguments.end());
  KELV_LOG_INFO("Launching Updater as sub process %s %s\n", program.path().c_str(),
                listDescription(list).c_str());
  const int status = _runSubProcess(program, &list);
  if (status == 0) {
    SentryInstaller::addBreadcrumb("Launched successfully");
    KELV_LOG_INFO("Installation successful.\n");
  } else {
    SentryInstaller::addBreadcrumb(
        foundation::fill_template("Launched with failure. Status: %@", {std::to_string(status)}));
    KELV_LOG_INFO("Installation failed with termination status: %d\n", status);
  }
  return status;
}

// Runs a checked program to its end and returns its status. A null arguments pointer means that
// none are set; a program that cannot be started gives kExitFailure, which the callers treat like
// any other non-zero status.
int AppDelegate::_runSubProcess(const CheckedProgram& program,
                                const std::vector<std::string>* arguments) {
  kelv::platform::Process process(program.path());
  if (arguments) {
    process.setArguments(*arguments);
    KELV_LOG_INFO("Starting subprocess: %s with arguments %s.\n", program.path().c_str(),
                  listDescription(*arguments).c_str());
  } else {
    KELV_LOG_INFO("Starting subprocess: %s\n", program.path().c_str());
  }
  // The child gets the installer's own environment, as a task does.
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string text = *entry;
    // Only the first "=" separates name from value: "A=b=c" gives the name "A" and the value
    // "b=c". An entry without "=" has no value to pass and is left out.
    const auto equals = text.find('=');
    if (equals != std::string::npos) {
      process.setEnvironmentVariable(text.substr(0, equals), text.substr(equals + 1));
    }
  }
  // Started from the open descriptor and not by path, so the file that runs is the one that was
  // checked, even if the path has since come to name another.
  if (!process.spawnDescriptor(program.descriptor(), false, {})) {
    KELV_LOG_ERROR("Cannot start %s: %s\n", program.path().c_str(), std::strerror(errno));
    return kExitFailure;
  }
  process.wait();
  // A child ended by a signal reports the signal's number in place of a return code: one killed by
  // SIGKILL gives 9, which cannot be told from an ordinary exit with 9.
  const int status = process.getTerminationSignal() != 0 ? process.getTerminationSignal()
                                                         : process.getReturnCode();
  KELV_LOG_INFO("Subprocess terminated with status: %d\n", status);
  return status;
}

// Runs the installed updater with its uninstall switches and waits for it. Each way out sets the
// exit status, and the result says whether the uninstall succeeded; quitting is left to the
// caller.
bool AppDelegate::_uninstall() {
  SentryInstaller::addBreadcrumb("Uninstall");
  const std::string path =
      (kelv::filesystem::path(kelv::configuration::paths::updater_directory()) /
       kelv::configuration::paths::updater_process_name())
          .string();
  struct stat st {};
  std::shared_ptr<CheckedProgram> updater;
  // The existence test separates an absent updater from a refused one, so the refusal is logged
  // only when there was a file to refuse. Both then end in the same "not found" failure.
  if (::stat(path.c_str(), &st) == 0) {
    std::string why;
    updater = CheckedProgram::open(path, &why);
    if (!updater) KELV_LOG_ERROR("The updater is refused: %s\n", why.c_str());
  }
  if (!updater) {
    SentryInstaller::addBreadcrumb("Uninstallation updater is not found.", Level::error);
    KELV_LOG_INFO("Updater is not found on this system.\n");
    setExitStatus(kExitFailure);
    return false;
  }
  SentryInstaller::addBreadcrumb(
      foundation::fill_template("Uninstallation updater is found: %@", {path}));
  KELV_LOG_INFO("Updater is found at %s path. Starts updater for uninstallation.\n", path.c_str());
  const std::vector<std::string> arguments = {"--uninstall", "--full", "--admin"};
  const int status = _runSubProcess(*updater, &arguments);
  setExitStatus(status);
  if (status != 0) {
    SentryInstaller::addBreadcrumb(
        foundation::fill_template("Uninstallation failed. Status: %@", {std::to_string(status)}),
        Level::error);
    KELV_LOG_INFO("Failed to uninstall by the updater with exit code: %d.\n", status);
    return false;
  }
  SentryInstaller::addBreadcrumb("Uninstallation successful");
  KELV_LOG_INFO("Uninstall Successful.\n");
  return true;
}

std::string AppDelegate::_getErrorMessageText(std::int32_t errorCode) {
  // A depot download's failure carries the downloader's result; the update document's failures
  // carry the pipeline's own codes.
  using kelv::downloader::ResultCode;
  using kelv::pipeline::ErrorCode;
  // Two enumerations meet in one switch over a plain integer, so their listed values must differ,
  // or the compiler rejects the duplicate case. A code not listed, including 0 if it has no case
  // here, gets the generic text.
  switch (errorCode) {
    case static_cast<int>(ResultCode::Failed):
    case static_cast<int>(ResultCode::CouldNotConnect):
    case static_cast<int>(ResultCode::TimedOut):
      return localizedText("INSTALLER_ERROR_NETWORK");
    case static_cast<int>(ResultCode::WriteError):
      return localizedText("INSTALLER_ERROR_WRITE");
    case static_cast<int>(ResultCode::InitFailed):
    case static_cast<int>(ResultCode::MaxRetriesReached):
    case static_cast<int>(ResultCode::NotFound):
    case static_cast<int>(ResultCode::Forbidden):
    case static_cast<int>(ResultCode::RedirectRefused):
    case kelv::pipeline::code_value(ErrorCode::UpdateEmpty):
    case kelv::pipeline::code_value(ErrorCode::UpdateUnreadable):
    case kelv::pipeline::code_value(ErrorCode::UpdateInvalid):
      return localizedText("INSTALLER_ERROR_INITIALIZE");
    default:
      return localizedText("INSTALLER_ERROR_GENERIC");
  }
}

// ---------------------------------------------------------------------------------------------
// Utilities nothing calls

void start_stop_options(bool start) {
  const std::string plist = "/Library/LaunchAgents/com.kelvora.manager.daemon.plist";
  struct stat st {};
  // Without the property list there is nothing to load or unload, so the function returns without
  // a log line.
  if (::stat(kelv::compat::host_path(plist).c_str(), &st) != 0) return;
  kelv::platform::Process launchctl("/bin/launchctl");
  launchctl.setArguments({start ? "load" : "unload", plist});
  KELV_LOG_INFO("Launching Detached as user : %s\n", launchctl.buildCommandLine().c_str());
  if (!launchctl.spawn(false, {kelv::platform::Channel::STDERR})) {
    KELV_LOG_INFO("Spawn failed\n");
    return;
  }
  KELV_LOG_INFO("Collecting output\n");
  // The error output is read to its end before the wait. In the other order, a child that filled
  // the pipe would block on writing while this side waited for it to exit.
  const auto bytes = launchctl.getChannel(kelv::platform::Channel::STDERR)->readAll();
  const std::string output(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  KELV_LOG_INFO("Waiting for status\n");
  const bool exited = launchctl.wait();
  KELV_LOG_INFO("Status is %d, return code %d, stderr output: %s\n", exited ? 1 : 0,
                launchctl.getReturnCode(), output.c_str());
}

bool isDfuRunning() {
  return kelv::util::platform::is_executable_running(
      kelv::configuration::paths::backend_firmware_exe_file());
}
