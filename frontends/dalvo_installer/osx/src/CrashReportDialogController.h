#pragma once
// The crash-report question: an application-modal window with a header, an explanation with a
// link to the privacy policy, an expandable view of the report's content and the send and
// don't-send buttons. Its modal response is 1 for send and 0 otherwise (don't send, or the window
// closed without a choice).
//
//   CrashReportDialogController dialog(event);
//   const bool send = dialog.runModal() == 1;
//
// The controller owns its window, loaded from the bundle's interface file "CrashReportDialog" on
// first use. The report shows one line per member of the event's serialised form:
// "\"key\": \"value\"", text values as they are, other values (numbers, flags, objects, lists)
// as compact JSON.
// Main thread only. Loading the window throws kelv::compat::appkit::InterfaceError when the
// interface file is missing or faulty; nothing else throws but allocation.

#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "DialogSupport.h"
#include "compat/appkit/scroll_view.h"
#include "compat/crashclient/crashclient.h"

class CrashReportDialogController {
 public:
  using Window = kelv::compat::appkit::Window;
  using TextView = kelv::compat::appkit::TextView;
  using LayoutConstraint = kelv::compat::appkit::LayoutConstraint;

  // Keeps the event's serialised form (none without an event or when it does not serialise).
  explicit CrashReportDialogController(const kelv::compat::crashclient::event_ptr& event);
  ~CrashReportDialogController();
  CrashReportDialogController(const CrashReportDialogController&) = delete;
  CrashReportDialogController& operator=(const CrashReportDialogController&) = delete;

  Window& window();
  // Runs the window as the application's modal window; the modal response.
  int runModal();

  void windowDidLoad();
  void sendPressed();
  void dontSendPressed();
  void openReportInfoClicked();
  std::string prepareReportDetails() const;
  double updateHeight(TextView& view) { return fitHeightToText(view); }
  void windowWillClose();

  bool resultRecorded = false;
  MainView* view = nullptr;
  TextView* labelHeader = nullptr;
  LinkTextView* labelDetails = nullptr;
  ClickableCaption* labelErrorDetails = nullptr;
  DALVOButton* buttonDontSend = nullptr;
  DALVOButton* buttonSend = nullptr;
  kelv::compat::appkit::ScrollView* reportInfoScrollView = nullptr;
  TextView* reportInfoTextView = nullptr;
  ImageButton* reportInfoShowButton = nullptr;
  // From the interface file.
  LayoutConstraint headerScrollViewHeightConstraint;
  LayoutConstraint detailsScrollViewHeightConstraint;
  LayoutConstraint reportInfoScrollViewHeightConstraint;
  LayoutConstraint reportInfoScrollViewTopConstraint;
  // The serialised event, or null.
  std::unique_ptr<nlohmann::json> serializedEvent;

  // Runs with every dialog once its window is loaded, just before its modal run (a test answers
  // through it). Returns the previous observer.
  static std::function<void(CrashReportDialogController&)> setModalObserver(
      std::function<void(CrashReportDialogController&)> observer);

 private:
  void loadWindow();
  void finish(int code);
  std::unique_ptr<Window> window_;
};
