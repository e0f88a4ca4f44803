#pragma once
// The installer's front-end crash reporting: class operations over the process-wide client of
// compat/crashclient.
//
//   SentryInstaller::startup(isUIMode, consent);
//   SentryInstaller::addDirectoryWithAttachments(logFolder);
//   SentryInstaller::captureMessage("Download failed", SentryInstaller::Level::error);
//   SentryInstaller::sendFeedbackWithAllCachedEvents(text);  // what the user typed
//
// Which events leave the machine: the previous run's crash (sent with consent, dropped in a
// quiet run without it, else the user is asked in the crash-report dialog); every other event is
// held back in memory the first time it is captured and sent only when sendAllCachedEvents
// captures it again (with the newest log files attached). Held-back events that are never sent
// are lost when the process ends. Data source: the service table's "installer_sentry_dsn", empty
// by default (then nothing is uploaded).
//
// Levels are the client's (2 information, 4 error). Breadcrumbs and captures before `startup` go
// nowhere.
// Threads: the capture, breadcrumb, cache and attachment operations may be called from any
// thread. Dialogs run on the main thread: showCrashReportModal from another thread posts to the
// main run loop and blocks the caller, without a time limit, until the user answers (so a main
// thread that never runs its loop leaves it waiting); showSendErrorLogsDialog does its work on
// the main run loop. Nothing throws but allocation.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "compat/crashclient/crashclient.h"

namespace kelv::compat::appkit {
class Window;
}

class SendErrorLogsDialogController;
class DALVOAlertController;

class SentryInstaller {
 public:
  using Level = kelv::compat::crashclient::level;
  using Event = kelv::compat::crashclient::event_ptr;
  using Window = kelv::compat::appkit::Window;

  // Records the window mode and the consent, starts the client (data source from the service
  // table; release: the main bundle's "CFBundleVersion"; environment "Production"; crash handler
  // and stack traces on, hang tracking off; the before-send and crashed-last-run hooks below),
  // then sets the client's user to the machine identifier. A client that cannot use its database
  // folder is not started.
  static void startup(bool uiAllowed, bool consent);

  // Registers a folder whose newest files reports carry.
  static void addDirectoryWithAttachments(const std::string& folder);

  static void addBreadcrumb(const std::string& message, Level level, const std::string& category);
  static void addBreadcrumb(const std::string& message, Level level);  // category "default"
  static void addBreadcrumb(const std::string& message);               // level 2

  // Captures a message event of the level with the log attachments; the event's id, or the
  // client's empty id (held back events answer the empty id).
  static std::string captureMessage(const std::string& message, Level level);

  // Captures every held-back event again, in arrival order, each at its own level with the log
  // attachments, and forgets them (events held back meanwhile stay). The last id the client
  // answered, or the empty id.
  static std::string sendAllCachedEvents();
  // Nothing for an empty text; else sendAllCachedEvents, then one user report with the text for
  // the id it answered (also the empty id).
  static void sendFeedbackWithAllCachedEvents(const std::string& feedback);

  // Replaces the scope's attachments with getAllAttachmentFiles.
  static void attachLogsToScope(kelv::compat::crashclient::scope& scope);
  // The newest four files of each registered folder, folder by folder (sorted by path).
  static std::vector<std::string> getAllAttachmentFiles();
  // The folder's `numberOfFiles` newest regular files, newest first: direct entries only, hidden
  // entries, links, folders and other kinds left out. None (with a system-log line) when the
  // folder cannot be listed.
  static std::optional<std::vector<std::string>> getNewestFiles(const std::string& folder,
                                                                std::size_t numberOfFiles);

  static bool isSentryDebug() { return false; }
  static std::string environment() { return "Production"; }

  // The client's before-send hook: the event to send, or null to keep it from leaving now.
  static Event sentryBeforeSend(const Event& event);

  // Asks the user whether the event (the previous run's crash) may be sent: the crash-report
  // dialog as the application's modal window. True when the user chose to send.
  static bool showCrashReportModal(const Event& event);

  // The send-error-logs sheet on `window` (in the first form the application's main window;
  // nothing without one): at most one at a time, a second request while one is open does nothing.
  // When the user sends, the feedback goes out with every held-back event and a one-button alert
  // confirms it; the completion gets that alert's answer. The completion is not called when the
  // user does not send. The window must outlive the sheet.
  static void showSendErrorLogsDialog(std::function<void(bool)> completion);
  static void showSendErrorLogsDialog(Window& window, std::function<void(bool)> completion);
  // Forgets the process state (choices, crash handled, folders, held-back events) so
  // a later start begins afresh; the client itself is closed by crashclient::close(). Main thread,
  // with no dialog open.
  static void reset();

  static bool consentGiven();
  static bool uiAllowed();
  static bool lastRunCrashHandled();
  static std::vector<std::string> attachmentDirectories();
  static std::size_t cachedEventCount();
  // The open send-error-logs dialog, or null; main thread.
  static SendErrorLogsDialogController* logsModalController();
  // The feedback-sent alert while it is shown, or null; main thread.
  static std::shared_ptr<DALVOAlertController> feedbackSentAlert();
};
