/*
 * Runs the feedback sheet from loading its window to reporting the user's choice. The first call
 * of window() binds the outlets and lets windowDidLoad fill in texts, heights, the file table and
 * the buttons; before that the view pointers are null. Edits pass through shouldChangeTextInRange,
 * then textDidChange refreshes the counter and the look of the send button. Each way out ends the
 * sheet with a code, and sheetCompletionHandler turns that code into the caller's completion or
 * into the go-back question, which may start the same window as a sheet again.
 */
#include "SendErrorLogsDialogController.h"

#include <cstdio>

#include "compat/appkit/workspace.h"
#include "compat/foundation/system_log.h"
#include "controls/DALVOAlert.h"
#include "controls/DALVOColor.h"
#include "dalvo/application.h"

namespace appkit = kelv::compat::appkit;
using appkit::make_rect;

namespace {

constexpr double kRowHeight = 28;

// Without a positive minimum line height no paragraph style is set at all, which leaves line
// spacing to the text system; the dialog header, with 30, is the one text here that asks for it.
appkit::TextAttributes attributes(const char* face, double size, appkit::Color colour,
                                  double minimumLineHeight = 0) {
  return {colour, appkit::Font{face, size},
          minimumLineHeight > 0 ? std::optional<appkit::ParagraphStyle>(appkit::ParagraphStyle{
                                      appkit::TextAlignment::natural, minimumLineHeight})
                                : std::nullopt};
}

// The file list's columns: identifier, title key, width.
struct Column {
  const char* identifier;
  const char* titleKey;
  double width;
};
// The identifiers tie several places together: the table's columns, the cells registered in
// loadWindow, the title lookup in prepareLogsTable and the branches of viewForTableColumn. Rename
// one in all of them, or the column loses its title or its content.
constexpr Column kColumns[] = {{"LogFileName", "INSTALLER_FEEDBACK_WINDOW_COLUMN_FILENAME", 360},
                               {"LogFileOpen", "INSTALLER_FEEDBACK_WINDOW_COLUMN_LOCATION", 160}};

}  // namespace

LogsListHeaderCell::LogsListHeaderCell(std::string title)
    : TableHeaderCell(std::move(title),
                      {DALVOColor::softTertiaryColor(), appkit::Font{kRegularFace, 12},
                       appkit::ParagraphStyle{appkit::TextAlignment::left, 0}}) {}

void LogsListHeaderCell::draw_with_frame(const appkit::Rect& frame) {
  fill_rect(frame, DALVOColor::offWhiteColor());
  draw_title(attributed_title(), frame);
}

SendErrorLogsDialogController::SendErrorLogsDialogController(
    std::map<std::string, std::string> logs)
    : logsList(std::move(logs)) {}

SendErrorLogsDialogController::~SendErrorLogsDialogController() {
  kelv::compat::foundation::system_log("SendErrorLogsDialogController dealloc");
}

// Callers that touch a view must come through here first, since loading is what sets the outlets.
appkit::Window& SendErrorLogsDialogController::window() {
  if (!window_) loadWindow();
  return *window_;
}

// The bindings are filled before the interface is loaded, because loading resolves the outlet,
// action and constraint names through them. The table's columns and cell factories follow, and
// windowDidLoad comes last because it uses all of these.
void SendErrorLogsDialogController::loadWindow() {
  appkit::InterfaceBindings bindings;
  addDialogClasses(bindings);
  bindings.outlet("view", view);
  bindings.outlet("labelHeader", labelHeader);
  bindings.outlet("labelDetails", labelDetails);
  bindings.outlet("userFeedbackScrollView", userFeedbackScrollView);
  bindings.outlet("userFeedbackClipView", userFeedbackClipView);
  bindings.outlet("userFeedbackTextView", userFeedbackTextView);
  bindings.outlet("textCounterTextField", textCounterTextField);
  bindings.outlet("logsListTiteleTextField", logsListTiteleTextField);
  bindings.outlet("logsListScrollView", logsScrollView_);
  bindings.outlet("logsListTableView", logsListTableView);
  bindings.outlet("privacyTextView", privacyTextView);
  bindings.outlet("buttonCancel", buttonCancel);
  bindings.outlet("buttonSend", buttonSend);
  bindings.action("dontSendPressed", [this](appkit::Button&) { dontSendPressed(); });
  bindings.action("sendPressed", [this](appkit::Button&) { sendPressed(); });
  bindings.constraint("headerScrollViewHeightConstraint", headerScrollViewHeightConstraint);
  bindings.constraint("detailsScrollViewHeightConstraint", detailsScrollViewHeightConstraint);
  bindings.constraint("privacyScrollViewHeightConstraint", privacyScrollViewHeightConstraint);
  bindings.constraint("buttonSendWidthConstraint", buttonSendWidthConstraint);
  bindings.constraint("buttonCancelWidthConstraint", buttonCancelWidthConstraint);
  window_ = appkit::load_interface("SendErrorLogsDialog", bindings).take_window<appkit::Window>();
  userFeedbackScrollView->adopt_subviews();
  logsScrollView_->adopt_subviews();
  logsListTableView->row_height = kRowHeight;
  logsListTableView->background_color = appkit::Color::white();
  // Columns are added without titles here; prepareLogsTable looks the titles up by identifier.
  for (const auto& column : kColumns) {
    logsListTableView->add_table_column(column.identifier, column.width);
  }
  // The cell views the table makes for its columns: a text field, and an open-folder button.
  logsListTableView->register_cell("LogFileName", [] {
    auto cell = std::make_unique<appkit::View>();
    cell->set_outlet("LogFileName");
    addSubview<appkit::TextView>(*cell, make_rect(0, 4, 360, 20));
    return cell;
  });
  logsListTableView->register_cell("LogFileOpen", [] {
    auto cell = std::make_unique<appkit::View>();
    cell->set_outlet("LogFileOpen");
    addSubview<DALVOButton>(*cell, make_rect(0, 2, 160, 24));
    return cell;
  });
  windowDidLoad();
}

void SendErrorLogsDialogController::windowDidLoad() {
  // Catches a window closed without either button, so that it still ends the sheet as a cancel.
  window_->add_will_close_observer([this] { windowWillClose(); });
  auto& layer = view->layer();
  layer.corner_radius = 8;
  layer.masks_to_bounds = true;
  prepareDialogHeader();
  prepareDialogDescription();
  prepareFeedbackTextBox();
  prepareErrorReportHeader();
  prepareLogsTable();
  preparePrivacyCaption();
  prepareButtons();
}

void SendErrorLogsDialogController::prepareDialogHeader() {
  labelHeader->set_text_storage({localizedText("INSTALLER_FEEDBACK_WINDOW_HEADER"),
                                 attributes(kBoldFace, 24, DALVOColor::tertiaryColor(), 30)});
  labelHeader->set_text_container_inset({0, 0});
  labelHeader->set_line_fragment_padding(0);
  // The height is measured last, once text, inset and padding are final, as each of them changes
  // the space the text needs.
  headerScrollViewHeightConstraint.constant = updateHeight(*labelHeader);
}

void SendErrorLogsDialogController::prepareDialogDescription() {
  labelDetails->set_text_storage({localizedText("INSTALLER_FEEDBACK_WINDOW_DETAILS"),
                                  attributes(kLightFace, 14, DALVOColor::tertiaryColor())});
  labelDetails->set_line_fragment_padding(0);
  detailsScrollViewHeightConstraint.constant = updateHeight(*labelDetails);
}

void SendErrorLogsDialogController::prepareFeedbackTextBox() {
  userFeedbackTextView->setCustomPlaceholderString(
      appkit::AttributedString{localizedText("INSTALLER_FEEDBACK_WINDOW_TEXTBOX_TIP"),
                               attributes(kLightFace, 14, DALVOColor::mediumGrayColor())});
  // Takes the current text storage, changes its attributes and puts it back, so the style of typed
  // text is set while the text itself stays as it was.
  auto typed = userFeedbackTextView->text_storage();
  typed.attributes = attributes(kLightFace, 14, DALVOColor::tertiaryColor());
  userFeedbackTextView->set_text_storage(std::move(typed));
  // The filter is asked before an edit and can refuse it; the change callback below runs after
  // one. The limit thus holds before the counter is redrawn.
  userFeedbackTextView->set_edit_filter([this](Range range, const std::string& replacement) {
    return shouldChangeTextInRange(range, replacement);
  });
  userFeedbackTextView->set_text_did_change([this] { textDidChange(); });
  auto& box = userFeedbackTextView->layer();
  box.corner_radius = 4;
  box.masks_to_bounds = true;
  auto& clip = userFeedbackClipView->layer();
  clip.corner_radius = 4;
  clip.border_width = 1;
  clip.border_color = DALVOColor::softGrayColor2();
  clip.masks_to_bounds = true;
  // Shows the starting count, "0/512" for an empty box, as no edit has triggered it yet.
  updateCharacterCount();
}

void SendErrorLogsDialogController::prepareErrorReportHeader() {
  logsListTiteleTextField->set_text_storage(
      {localizedText("INSTALLER_FEEDBACK_WINDOW_LOG_HEADER"),
       attributes(kBoldFace, 16, DALVOColor::mediumTertiaryColor())});
}

void SendErrorLogsDialogController::prepareLogsTable() {
  // Grid lines in the background's colour do not show.
  logsListTableView->grid_color = logsListTableView->background_color;
  for (const auto& column : logsListTableView->table_columns()) {
    for (const auto& known : kColumns) {
      if (column->identifier == known.identifier) column->title = localizedText(known.titleKey);
    }
    // The header cell takes a copy of the title, so it is made after the localized title has been
    // set on the column.
    logsListTableView->set_header_cell(*column,
                                       std::make_unique<LogsListHeaderCell>(column->title));
  }
  // The callbacks read logsList when the table asks, so the data source has to be in place before
  // the reload below.
  logsListTableView->set_data_source({[this] { return numberOfRowsInTableView(); },
                                      [this](const appkit::TableColumn& column, std::size_t row) {
                                        return viewForTableColumn(column.identifier, row);
                                      }});
  logsListTableView->reload_data();
  logsScrollView_->tile();
}

void SendErrorLogsDialogController::preparePrivacyCaption() {
  // The translated caption marks its link inside the text. The markers are removed for display,
  // and a translation without a link is shown as plain text.
  const LinkedText caption = removeLinkMarkers(localizedText("INSTALLER_FEEDBACK_WINDOW_POLICY"));
  privacyTextView->set_text_storage(
      {caption.text, attributes(kLightFace, 14, DALVOColor::tertiaryColor())});
  if (caption.link) {
    privacyTextView->setLinks(
        {{*caption.link, kelv::configuration::application::privacy_policy_url(),
          appkit::Font{kRegularFace, 14}}});
  }
  privacyTextView->linkColor = DALVOColor::lilaColor();
  privacyTextView->linkCursor = "pointingHand";
  privacyTextView->set_line_fragment_padding(0);
  privacyScrollViewHeightConstraint.constant = updateHeight(*privacyTextView);
}

// The order matters: titles come first, because the widths are computed from them, and the send
// button is placed last, because its position depends on its width.
void SendErrorLogsDialogController::prepareButtons() {
  Appearance::setButtonText(*buttonSend, localizedText("INSTALLER_FEEDBACK_WINDOW_SEND"), 2);
  Appearance::setButtonText(*buttonCancel, localizedText("INSTALLER_FEEDBACK_WINDOW_CANCEL"), 0);
  auto& send = buttonSend->layer();
  send.corner_radius = 4;
  // The layer comes after the title: the style's background goes on the new layer.
  send.background_color = Appearance::_backgroundColorForStyle(2);
  auto& cancel = buttonCancel->layer();
  cancel.corner_radius = 4;
  cancel.border_width = 1;
  cancel.border_color = DALVOColor::softGrayColor2();
  cancel.background_color = appkit::Color::white();
  const std::pair<DALVOButton*, LayoutConstraint*> widths[] = {
      {buttonSend, &buttonSendWidthConstraint}, {buttonCancel, &buttonCancelWidthConstraint}};
  for (const auto& [button, constraint] : widths) {
    // The width goes into the constraint and into the frame, which keeps the two in agreement.
    constraint->constant = Appearance::suggestedButtonWidth(*button);
    auto frame = button->frame();
    frame.size.width = constraint->constant;
    button->set_frame(frame);
  }
  // The send button stays at the right edge.
  auto frame = buttonSend->frame();
  // Right-aligns the button in a width of 560: a button 120 wide starts at 440.
  frame.origin.x = 560 - frame.width();
  buttonSend->set_frame(frame);
  // Looks inactive while the box is empty. This is only the look: the button still takes clicks,
  // and sendPressed ignores them until there is text.
  send.opacity = 0.5;
}

std::size_t SendErrorLogsDialogController::numberOfRowsInTableView() const {
  return logsList.size();
}

// Rows follow the order of the map, which is sorted by file name, so row 0 is the alphabetically
// first file. The entry is found by stepping from the beginning, which is cheap for a short list.
// A row past the end gives the cell back unfilled.
std::unique_ptr<appkit::View> SendErrorLogsDialogController::viewForTableColumn(
    const std::string& identifier, std::size_t row) {
  auto cell = logsListTableView->make_view(identifier);
  if (!cell || row >= logsList.size() || cell->subviews().empty()) return cell;
  const std::string& name = std::next(logsList.begin(), static_cast<long>(row))->first;
  if (identifier == "LogFileName") {
    static_cast<appkit::TextView*>(cell->subviews().front().get())->set_string(name);
  } else if (identifier == "LogFileOpen") {
    auto* button = static_cast<DALVOButton*>(cell->subviews().front().get());
    auto& layer = button->layer();
    layer.background_color = appkit::Color::clear();
    layer.border_width = 0;
    button->set_attributed_title({localizedText("INSTALLER_FEEDBACK_WINDOW_OPEN_FOLDER"),
                                  attributes(kBoldFace, 14, DALVOColor::lilaColor())});
    button->reset_cursor_rects();
    // The tag carries the row to openFileAtPath, which has nothing but the sender to find the file
    // by. It stays right as long as logsList does not change after the table was filled.
    button->set_tag(static_cast<int>(row));
    button->set_action([this](appkit::Button& sender) { openFileAtPath(sender); });
  }
  return cell;
}

void SendErrorLogsDialogController::openFileAtPath(const appkit::Button& sender) {
  // The sign is tested before the cast, since a negative tag would become a huge unsigned number.
  if (sender.tag() < 0 || static_cast<std::size_t>(sender.tag()) >= logsList.size()) return;
  const std::string& folder = std::next(logsList.begin(), sender.tag())->second;
  if (!folder.empty()) appkit::workspace_open(folder);
}

// Computes the length the text would have and compares it with the limit, in UTF-16 units rather
// than bytes. With 510 units present, replacing 3 by 5 gives 512 and is allowed; replacing 3 by 6
// gives 513 and is refused.
bool SendErrorLogsDialogController::shouldChangeTextInRange(Range range,
                                                            const std::string& replacement) const {
  const std::size_t current = utf16Length(feedbackText());
  // The location is checked first so that the subtraction after it cannot wrap below zero.
  // Together the tests prove the range lies inside the text, which also keeps the subtraction in
  // the next line from wrapping.
  if (range.location > current || range.length > current - range.location) return false;
  return current - range.length + utf16Length(replacement) <= kFeedbackLimit;
}

void SendErrorLogsDialogController::textDidChange() {
  updateCharacterCount();
  // Matches the test in sendPressed: the button looks active exactly when a click on it would
  // send.
  buttonSend->layer().opacity = feedbackText().empty() ? 0.5 : 1;
}

void SendErrorLogsDialogController::updateCharacterCount() {
  // Room for the longest case: two 64-bit numbers of up to 20 digits, the slash and the final zero
  // make 42 characters.
  char text[48];
  std::snprintf(text, sizeof text, "%zu/%zu", utf16Length(feedbackText()), kFeedbackLimit);
  textCounterTextField->set_text_storage(
      {text, attributes(kLightFace, 12, DALVOColor::softTertiaryColor())});
}

bool SendErrorLogsDialogController::typeText(const std::string& text) {
  // Loads the window if needed, as the text box does not exist before.
  window();
  return userFeedbackTextView->type_text(text);
}

bool SendErrorLogsDialogController::pasteText(const std::string& text) {
  window();
  return userFeedbackTextView->paste(text);
}

// Answers with a shared empty string before the window is loaded, so it can be called at any time.
// The reference otherwise points into the text box; copy it to keep the text beyond later edits.
const std::string& SendErrorLogsDialogController::feedbackText() const {
  static const std::string none;
  return userFeedbackTextView ? userFeedbackTextView->string() : none;
}

// Handler and parent are stored before the sheet starts because they are needed again later: the
// parent for the alert and for a second beginSheet after going back, the handler when the dialog
// finally closes.
void SendErrorLogsDialogController::showWindowAsSheet(Window& parent,
                                                      std::function<void(bool)> completion) {
  window();
  externalCompletionHandler = std::move(completion);
  parent_ = &parent;
  beginSheet();
}

void SendErrorLogsDialogController::beginSheet() {
  // The sheet keeps the controller alive until it ends.
  appkit::begin_sheet(*parent_, *window_, [self = shared_from_this()](int code) {
    self->sheetCompletionHandler(code);
  });
}

// The result is recorded before the sheet ends, since ending it leads to sheetCompletionHandler,
// which closes the window; windowWillClose would otherwise take that close for a cancel.
void SendErrorLogsDialogController::sendPressed() {
  if (feedbackText().empty()) return;
  resultRecorded = true;
  appkit::end_sheet(*window_, 1);
}

void SendErrorLogsDialogController::dontSendPressed() { handleCancelation(); }

void SendErrorLogsDialogController::handleCancelation() {
  resultRecorded = true;
  // An empty box has nothing to lose, so it closes at once with -1001; with text the code is 0,
  // which makes sheetCompletionHandler ask first.
  appkit::end_sheet(*window_, feedbackText().empty() ? kCancelledEmpty : 0);
}

void SendErrorLogsDialogController::windowWillClose() {
  if (!resultRecorded) handleCancelation();
}

// Code 1 runs the completion with true, other non-zero codes run it with false, and 0 opens the
// question instead. The window is closed in each case, so going back has to begin the sheet again.
void SendErrorLogsDialogController::sheetCompletionHandler(int returnCode) {
  // Holds the controller for the whole call, because the completion may drop the owner's last
  // reference to it.
  const auto self = shared_from_this();
  window_->close();
  if (returnCode != 0) {
    // A local copy keeps the callable alive while it runs, even if the member is changed from
    // inside it.
    const auto completion = externalCompletionHandler;
    if (completion) completion(returnCode == 1);
    return;
  }
  cancelAlert = DALVOAlert::showWithTwoButtonsAsSheetWithCompletion(
      *parent_, localizedText("INSTALLER_FEEDBACK_WINDOW_MODAL_CANCEL_HEADER"),
      localizedText("INSTALLER_FEEDBACK_WINDOW_MODAL_CANCEL_MESSAGE"),
      localizedText("INSTALLER_FEEDBACK_WINDOW_MODAL_CANCEL_BUTTON_GO_BACK"),
      localizedText("INSTALLER_FEEDBACK_WINDOW_MODAL_CANCEL_BUTTON_CLOSE"), [self](bool goBack) {
        if (goBack) {
          self->beginSheet();
        } else {
          // Comes back into this method with -1001, so a confirmed close takes the same path as a
          // cancel with an empty box and ends with completion(false).
          self->sheetCompletionHandler(kCancelledEmpty);
        }
      });
}
