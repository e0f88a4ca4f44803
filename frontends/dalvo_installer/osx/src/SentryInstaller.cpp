/*
 * Sets up crash reporting for the installer and holds its events back until the user agrees to
 * send them. startup registers sentryBeforeSend, which decides on a crash of the previous run at
 * once and caches other events the first time it sees them. The feedback dialog later leads to
 * sendAllCachedEvents, which captures the cached events again; on that second pass they are
 * recognised and let through. Log files from the registered folders are attached at capture time.
 * The shared state has one lock for flags and folders and another for the cache, and the dialog's
 * pointers are used on the main thread.
 */
#include "SentryInstaller.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <semaphore>
#include <set>
#include <unordered_set>

#include "CrashReportDialogController.h"
#include "DialogSupport.h"
#include "SendErrorLogsDialogController.h"
#include "compat/appkit/toolkit.h"
#include "compat/corefoundation/run_loop.h"
#include "compat/foundation/bundle.h"
#include "compat/foundation/system_log.h"
#include "controls/DALVOAlert.h"
#include "dalvo/application.h"
#include "host/machine.h"

namespace crashclient = kelv::compat::crashclient;
namespace cf = kelv::compat::cf;

namespace {

// Bounds what one report carries: three registered folders give at most 12 files.
constexpr std::size_t kNewestFilesPerFolder = 4;

// The two locks are not held together anywhere here. Keep it so, and call neither the crash client
// nor a dialog while holding one, since both can come back into methods that lock.
struct State {
  std::mutex lock;  // the flags and the folders
  bool consentGiven = false;
  bool uiAllowed = true;
  bool lastRunCrashHandled = false;
  std::set<std::string> attachmentDirectories;

  std::mutex cacheLock;  // the held-back events
  std::vector<SentryInstaller::Event> cachedEvents;
  // Identity is the address of the event object, not its content: two events with equal text are
  // both cached, while the same object is recognised when it is captured again. Entries are added
  // and removed together with those of cachedEvents.
  std::unordered_set<const crashclient::event*> cachedIdentities;

  // Main thread only.
  std::shared_ptr<SendErrorLogsDialogController> logsModalController;
  std::weak_ptr<DALVOAlertController> feedbackSentAlert;
};

State& state() {
  static auto* s = new State();  // never destroyed: breadcrumbs may come during exit
  return *s;
}

}  // namespace

void SentryInstaller::startup(bool uiAllowed, bool consent) {
  {
    // The flags are set before the client starts, because sentryBeforeSend reads them and may be
    // called as soon as it runs.
    std::lock_guard guard(state().lock);
    state().uiAllowed = uiAllowed;
    state().consentGiven = consent;
  }
  const std::string release = kelv::compat::foundation::bundle_info_string(
      kelv::compat::foundation::main_bundle_path(), "CFBundleVersion");
  const std::string dsn = kelv::configuration::application::installer_sentry_dsn();
  const bool started = crashclient::start([&](crashclient::options& options) {
    options.dsn = dsn;
    options.debug = isSentryDebug();
    options.release_name = release;
    options.environment = environment();
    options.enable_crash_handler = true;
    options.enable_auto_breadcrumb_tracking = true;
    options.attach_stacktrace = true;
    options.enable_app_hang_tracking = false;
    options.enable_auto_session_tracking = true;
    options.before_send = &SentryInstaller::sentryBeforeSend;
    // Marks the crash as dealt with, so events that reach sentryBeforeSend afterwards go to the
    // cache instead of raising the crash question.
    options.on_crashed_last_run = [](const Event&) {
      std::lock_guard guard(state().lock);
      state().lastRunCrashHandled = true;
    };
  });
  if (started) crashclient::set_user({kelv::util::platform::get_machine_uuid(), "", ""});
}

// Returning the event lets it go out, returning null drops it from this capture. For a held-back
// event null means "not yet": the cache keeps it for sendAllCachedEvents. A declined crash report
// is not cached and is gone.
SentryInstaller::Event SentryInstaller::sentryBeforeSend(const Event& event) {
  if (!event) return nullptr;
  if (crashclient::crashed_last_run()) {
    bool first = false;
    bool consent = false;
    bool windowed = false;
    {
      std::lock_guard guard(state().lock);
      // Reading and setting the flag under one lock lets a single event count as the crash, even
      // when several threads arrive together.
      first = !state().lastRunCrashHandled;
      state().lastRunCrashHandled = true;
      consent = state().consentGiven;
      windowed = state().uiAllowed;
    }
    if (first) {
      // Consent given at startup sends without asking; without consent and without permission for
      // windows nobody can be asked, so the report is dropped. The question is put after the lock
      // is released, as it blocks until answered.
      if (consent) return event;
      if (!windowed) return nullptr;
      return showCrashReportModal(event) ? event : nullptr;
    }
  }
  std::lock_guard guard(state().cacheLock);
  // The insertion succeeds on the first sight of an event, which is then held back. It fails when
  // sendAllCachedEvents captures the same object again, and the event passes.
  if (state().cachedIdentities.insert(event.get()).second) {
    state().cachedEvents.push_back(event);
    return nullptr;
  }
  return event;
}

void SentryInstaller::addDirectoryWithAttachments(const std::string& folder) {
  std::lock_guard guard(state().lock);
  // A set, so registering the same folder string twice does not attach its files twice.
  state().attachmentDirectories.insert(folder);
}

void SentryInstaller::addBreadcrumb(const std::string& message, Level level,
                                    const std::string& category) {
  crashclient::breadcrumb crumb;
  crumb.level = level;
  crumb.category = category;
  crumb.message = message;
  crashclient::add_breadcrumb(crumb);
}

void SentryInstaller::addBreadcrumb(const std::string& message, Level level) {
  addBreadcrumb(message, level, "default");
}

void SentryInstaller::addBreadcrumb(const std::string& message) {
  addBreadcrumb(message, Level::info);
}

std::string SentryInstaller::captureMessage(const std::string& message, Level level) {
  return crashclient::capture_message(message, [level](crashclient::scope& scope) {
    scope.set_level(level);
    attachLogsToScope(scope);
  });
}

// Captures each held-back event again and returns the id of the last one that got one, or the
// empty id when there was none. The logs are collected afresh for each event.
std::string SentryInstaller::sendAllCachedEvents() {
  std::vector<Event> copy;
  {
    std::lock_guard guard(state().cacheLock);
    // Works on a copy so that the lock is free during the captures: they run sentryBeforeSend,
    // which takes the same non-recursive lock and would block forever.
    copy = state().cachedEvents;
  }
  std::string last = crashclient::kEmptyEventId;
  for (const auto& event : copy) {
    const std::string id = crashclient::capture_event(event, [&event](crashclient::scope& scope) {
      scope.set_level(event->level());
      attachLogsToScope(scope);
    });
    if (id != crashclient::kEmptyEventId) last = id;
  }
  if (!copy.empty()) {
    // Only events from the copy are removed, whether or not their capture returned an id. If three
    // were copied and a fourth was cached meanwhile, the fourth stays for the next call. Removal
    // waits until after the captures, because an identity erased earlier would make
    // sentryBeforeSend hold the event back again.
    std::unordered_set<const crashclient::event*> sent;
    for (const auto& event : copy) sent.insert(event.get());
    std::lock_guard guard(state().cacheLock);
    auto& cached = state().cachedEvents;
    cached.erase(std::remove_if(cached.begin(), cached.end(),
                                [&](const Event& e) { return sent.count(e.get()) != 0; }),
                 cached.end());
    for (const auto* event : sent) state().cachedIdentities.erase(event);
  }
  return last;
}

void SentryInstaller::sendFeedbackWithAllCachedEvents(const std::string& feedback) {
  if (feedback.empty()) return;
  // The events go first because the feedback is tied to the id this returns.
  const std::string id = sendAllCachedEvents();
  crashclient::capture_user_feedback(id, feedback);
}

void SentryInstaller::attachLogsToScope(crashclient::scope& scope) {
  // Starts from an empty list, so files already attached to the scope are not sent a second time.
  scope.clear_attachments();
  for (const auto& file : getAllAttachmentFiles()) scope.add_attachment(file);
}

std::vector<std::string> SentryInstaller::getAllAttachmentFiles() {
  std::vector<std::string> files;
  for (const auto& folder : attachmentDirectories()) {
    // A folder that cannot be listed is skipped; the others still contribute.
    if (auto newest = getNewestFiles(folder, kNewestFilesPerFolder)) {
      files.insert(files.end(), newest->begin(), newest->end());
    }
  }
  return files;
}

// An empty list means the folder holds no suitable file, nullopt that it could not be opened.
// Files are compared by modification time.
std::optional<std::vector<std::string>> SentryInstaller::getNewestFiles(const std::string& folder,
                                                                        std::size_t numberOfFiles) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* listing = fd < 0 ? nullptr : ::fdopendir(fd);
  if (!listing) {
    // Saved before close, which may overwrite errno. The descriptor is closed by hand only when
    // fdopendir failed; on success it belongs to the listing, and closedir closes it.
    const int error = errno;
    if (fd >= 0) ::close(fd);
    kelv::compat::foundation::system_log(
        "Error occurred while listing files in directory: " + folder + ": " + std::strerror(error));
    return std::nullopt;
  }
  // Only the newest n are kept while listing: newest first, ties by name.
  struct entry {
    timespec modified;
    std::string name;
  };
  const auto newer = [](const entry& a, const entry& b) {
    if (a.modified.tv_sec != b.modified.tv_sec) return a.modified.tv_sec > b.modified.tv_sec;
    if (a.modified.tv_nsec != b.modified.tv_nsec) return a.modified.tv_nsec > b.modified.tv_nsec;
    return a.name < b.name;
  };
  std::vector<entry> kept;
  // One place more than asked for, as the list is briefly one too long before its last entry is
  // dropped.
  kept.reserve(numberOfFiles + 1);
  while (const dirent* item = ::readdir(listing)) {
    if (item->d_name[0] == '.') continue;  // hidden, "." and ".."
    // Some file systems do not report a type; those entries are decided by the fstatat below,
    // which does not follow links, so a link to a file is left out.
    if (item->d_type != DT_REG && item->d_type != DT_UNKNOWN) continue;
    struct stat info {};
    if (::fstatat(::dirfd(listing), item->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(info.st_mode)) {
      continue;
    }
    entry candidate{info.st_mtim, item->d_name};
    // A full list takes only files newer than its oldest entry. The test for zero comes first
    // because back() on an empty list is undefined.
    if (kept.size() == numberOfFiles && (numberOfFiles == 0 || !newer(candidate, kept.back()))) {
      continue;
    }
    // Inserts in sorted position, then drops the oldest. With a limit of 4 and times 50, 40, 30,
    // 20, a file of time 35 gives 50, 40, 35, 30 and pushes 20 out.
    kept.insert(std::upper_bound(kept.begin(), kept.end(), candidate, newer), std::move(candidate));
    if (kept.size() > numberOfFiles) kept.pop_back();
  }
  ::closedir(listing);
  const std::string prefix = folder.ends_with('/') ? folder : folder + "/";
  std::vector<std::string> files;
  files.reserve(kept.size());
  for (const auto& e : kept) files.push_back(prefix + e.name);
  return files;
}

// Blocks the calling thread until the user answers; true means the report may be sent.
bool SentryInstaller::showCrashReportModal(const Event& event) {
  const auto ask = [&event] {
    CrashReportDialogController controller(event);
    return controller.runModal() == 1;
  };
  // On the main thread the question is asked directly, since posting it there and then waiting
  // would block the very thread that has to run it. Other threads wait on the semaphore, which
  // also keeps the locals captured by reference alive; they need the main run loop to be running.
  if (cf::RunLoop::is_main_thread()) return ask();
  bool answer = false;
  std::binary_semaphore done(0);
  cf::RunLoop::main()->post([&] {
    answer = ask();
    done.release();
  });
  done.acquire();
  return answer;
}

void SentryInstaller::showSendErrorLogsDialog(std::function<void(bool)> completion) {
  cf::RunLoop::main()->post([completion = std::move(completion)]() mutable {
    // The window is looked up on the main thread when the task runs. Without one, no dialog
    // appears.
    if (Window* window = kelv::compat::appkit::main_window()) {
      showSendErrorLogsDialog(*window, std::move(completion));
    }
  });
}

void SentryInstaller::showSendErrorLogsDialog(Window& window,
                                              std::function<void(bool)> completion) {
  // Built on the calling thread: file name → its folder, ending in "/".
  std::map<std::string, std::string> logs;
  for (const auto& file : getAllAttachmentFiles()) {
    // Splits "/logs/a.log" into the name "a.log" and the folder "/logs/".
    const auto slash = file.find_last_of('/');
    const std::string name = slash == std::string::npos ? file : file.substr(slash + 1);
    std::string folder = slash == std::string::npos ? std::string() : file.substr(0, slash);
    if (!folder.ends_with('/')) folder += '/';
    // The name is the key, so files of the same name in two folders take one row, showing the
    // folder that came last. This affects the list only, not what is attached.
    logs[name] = folder;
  }
  cf::RunLoop::main()->post(
      [&window, logs = std::move(logs), completion = std::move(completion)]() mutable {
        auto& open = state().logsModalController;
        // One dialog at a time: a request made while one is open is dropped.
        if (open) return;
        open = std::make_shared<SendErrorLogsDialogController>(std::move(logs));
        open->showWindowAsSheet(window, [&window, completion = std::move(completion)](bool sent) {
          // The dialog keeps itself alive while its handler runs.
          const auto dialog = std::move(state().logsModalController);
          // After a cancel the held-back events stay cached for a later attempt.
          if (!sent) return;
          SentryInstaller::sendFeedbackWithAllCachedEvents(dialog->feedbackText());
          // The caller's completion is handed on to the thank-you alert rather than called here.
          state().feedbackSentAlert = DALVOAlert::showWithOneButtonAsSheetWithCompletion(
              window, localizedText("INSTALLER_FEEDBACK_WINDOW_MODAL_SENT_HEADER"),
              localizedText("INSTALLER_FEEDBACK_WINDOW_MODAL_SENT_MESSAGE"),
              localizedText("INSTALLER_FEEDBACK_WINDOW_MODAL_SENT_BUTTON_DONE"), completion);
        });
      });
}

// Puts flags, folders and cache back to their initial values. The crash client keeps running, and
// an open dialog is left alone.
void SentryInstaller::reset() {
  {
    std::lock_guard guard(state().lock);
    state().consentGiven = false;
    state().uiAllowed = true;
    state().lastRunCrashHandled = false;
    state().attachmentDirectories.clear();
  }
  {
    std::lock_guard guard(state().cacheLock);
    state().cachedEvents.clear();
    state().cachedIdentities.clear();
  }
}

bool SentryInstaller::consentGiven() {
  std::lock_guard guard(state().lock);
  return state().consentGiven;
}

bool SentryInstaller::uiAllowed() {
  std::lock_guard guard(state().lock);
  return state().uiAllowed;
}

bool SentryInstaller::lastRunCrashHandled() {
  std::lock_guard guard(state().lock);
  return state().lastRunCrashHandled;
}

// Returns a copy, so callers can read the folders from disk without holding the lock.
std::vector<std::string> SentryInstaller::attachmentDirectories() {
  std::lock_guard guard(state().lock);
  return {state().attachmentDirectories.begin(), state().attachmentDirectories.end()};
}

std::size_t SentryInstaller::cachedEventCount() {
  std::lock_guard guard(state().cacheLock);
  return state().cachedEvents.size();
}

// A borrowed pointer, null when no dialog is open. It is valid until the dialog ends, so do not
// store it.
SendErrorLogsDialogController* SentryInstaller::logsModalController() {
  return state().logsModalController.get();
}

std::shared_ptr<DALVOAlertController> SentryInstaller::feedbackSentAlert() {
  return state().feedbackSentAlert.lock();
}
