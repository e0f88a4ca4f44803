#pragma once
// The send-error-logs sheet: a header and explanation, a feedback box of at most 512 UTF-16 units
// with a live counter, the list of log files that go with the feedback (each with a button that
// opens its folder), a privacy caption with a link, and the send and cancel buttons. It collects
// the text and reports whether the user chose to send; the caller sends.
//
//   auto dialog = std::make_shared<SendErrorLogsDialogController>(logs);
//   dialog->showWindowAsSheet(window, [dialog](bool sent) { ... dialog->feedbackText() ... });
//
// Ending: send (only with text) ends with 1; cancel or closing ends with -1001 when the box is
// empty, else with 0, which asks in an alert sheet on the parent whether to go back (the dialog
// shows again with its text) or close (-1001). The completion runs once, when the dialog finally
// closes: true for send, false otherwise.
//
// Ownership: the controller must be held by a shared_ptr; a shown sheet keeps it alive until the
// sheet ends (one never ended keeps it for good). The parent window must outlive the dialog.
// The window comes from the bundle's interface file "SendErrorLogsDialog" on first use.
// Main thread only. Loading the window throws kelv::compat::appkit::InterfaceError when the
// interface file is missing or faulty; nothing else throws but allocation.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "DialogSupport.h"
#include "compat/appkit/scroll_view.h"
#include "compat/appkit/table_view.h"

class DALVOAlertController;

// Draws a column header of the file list: off-white fill, its title in the regular face at 12
// points, left-aligned and centred vertically.
class LogsListHeaderCell : public kelv::compat::appkit::TableHeaderCell {
 public:
  explicit LogsListHeaderCell(std::string title);
  void drawWithFrame(const kelv::compat::appkit::Rect& frame) { draw_with_frame(frame); }
  void draw_with_frame(const kelv::compat::appkit::Rect& frame) override;
};

class SendErrorLogsDialogController
    : public std::enable_shared_from_this<SendErrorLogsDialogController> {
 public:
  using Window = kelv::compat::appkit::Window;
  using View = kelv::compat::appkit::View;
  using TextView = kelv::compat::appkit::TextView;
  using LayoutConstraint = kelv::compat::appkit::LayoutConstraint;
  using Range = kelv::compat::appkit::TextRange;

  static constexpr std::size_t kFeedbackLimit = 512;
  static constexpr int kCancelledEmpty = -1001;

  // File name → its folder (ending in "/").
  explicit SendErrorLogsDialogController(std::map<std::string, std::string> logsList);
  ~SendErrorLogsDialogController();
  SendErrorLogsDialogController(const SendErrorLogsDialogController&) = delete;
  SendErrorLogsDialogController& operator=(const SendErrorLogsDialogController&) = delete;

  Window& window();
  bool windowLoaded() const { return window_ != nullptr; }
  void showWindowAsSheet(Window& parent, std::function<void(bool)> completion);
  void sheetCompletionHandler(int returnCode);

  void sendPressed();
  void dontSendPressed();
  // Opens the folder of the file at the sender's row (its tag).
  void openFileAtPath(const kelv::compat::appkit::Button& sender);
  void handleCancelation();
  void windowWillClose();

  void windowDidLoad();
  void prepareDialogHeader();
  void prepareDialogDescription();
  void prepareFeedbackTextBox();
  void prepareErrorReportHeader();
  void prepareLogsTable();
  void preparePrivacyCaption();
  void prepareButtons();

  // The text box's delegate: whether replacing `range` (UTF-16 units) by `replacement` may go
  // ahead (the result stays within 512 units), and what follows a change.
  bool shouldChangeTextInRange(Range range, const std::string& replacement) const;
  void textDidChange();
  void updateCharacterCount();
  // The user's edits at the text box's selection: typing goes character by character (each
  // refused one is left out), a paste is one edit, refused whole. Whether everything went in.
  bool typeText(const std::string& text);
  bool pasteText(const std::string& text);
  const std::string& feedbackText() const;

  std::size_t numberOfRowsInTableView() const;
  // The cell of a column and row, made from the table's cell view registered under the column's
  // identifier: "LogFileName" shows the file name, "LogFileOpen" a button that opens its folder;
  // other columns' cells as made (null without one).
  std::unique_ptr<View> viewForTableColumn(const std::string& identifier, std::size_t row);
  double updateHeight(TextView& view) { return fitHeightToText(view); }

  bool resultRecorded = false;
  MainView* view = nullptr;
  TextView* labelHeader = nullptr;
  TextView* labelDetails = nullptr;
  kelv::compat::appkit::ScrollView* userFeedbackScrollView = nullptr;
  kelv::compat::appkit::ClipView* userFeedbackClipView = nullptr;
  DALVOTextViewWithPlaceHolder* userFeedbackTextView = nullptr;
  TextView* textCounterTextField = nullptr;
  TextView* logsListTiteleTextField = nullptr;
  kelv::compat::appkit::TableView* logsListTableView = nullptr;
  LinkTextView* privacyTextView = nullptr;
  DALVOButton* buttonCancel = nullptr;
  DALVOButton* buttonSend = nullptr;
  // From the interface file.
  LayoutConstraint headerScrollViewHeightConstraint;
  LayoutConstraint detailsScrollViewHeightConstraint;
  LayoutConstraint privacyScrollViewHeightConstraint;
  LayoutConstraint buttonSendWidthConstraint;
  LayoutConstraint buttonCancelWidthConstraint;
  std::map<std::string, std::string> logsList;
  std::function<void(bool)> externalCompletionHandler;
  // The go-back-or-close question while it is shown.
  std::weak_ptr<DALVOAlertController> cancelAlert;

 private:
  void loadWindow();
  void beginSheet();
  std::unique_ptr<Window> window_;
  Window* parent_ = nullptr;
  // Around the file list.
  kelv::compat::appkit::ScrollView* logsScrollView_ = nullptr;
};
