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
constexpr double kHeaderHeight = 24;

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
constexpr Column kColumns[] = {{"LogFileName", "INSTALLER_FEEDBACK_WINDOW_COLUMN_FILENAME", 360},
                               {"LogFileOpen", "INSTALLER_FEEDBACK_WINDOW_COLUMN_LOCATION", 160}};

}  // namespace

LogsListHeaderCell::LogsListHeaderCell(appkit::Rect frame, std::string title)
    : View(frame),
      title_{std::move(title),
             {DALVOColor::softTertiaryColor(), appkit::Font{kRegularFace, 12},
              appkit::ParagraphStyle{appkit::TextAlignment::left, 0}}} {}

appkit::Rect LogsListHeaderCell::titleRectForBounds(const appkit::Rect& frame) {
  return make_rect(frame.x() + 3, frame.y(), std::max(0.0, frame.width() - 6), frame.height());
}

void LogsListHeaderCell::drawWithFrame(const appkit::Rect& frame) {
  fill_rect(frame, DALVOColor::offWhiteColor());
  const appkit::AttributedString& text = title_;
  const double height = text.size().height;
  const appkit::Rect title = titleRectForBounds(frame);
  draw_text(text,
            make_rect(title.x(), frame.y() + (frame.height() - height) / 2, title.width(), height));
}

void LogsListHeaderCell::draw_rect(const appkit::Rect& dirty) {
  (void)dirty;
  drawWithFrame(bounds());
}

SendErrorLogsDialogController::SendErrorLogsDialogController(
    std::map<std::string, std::string> logs)
    : logsList(std::move(logs)) {}

SendErrorLogsDialogController::~SendErrorLogsDialogController() {
  kelv::compat::foundation::system_log("SendErrorLogsDialogController dealloc");
}

appkit::Window& SendErrorLogsDialogController::window() {
  if (!window_) loadWindow();
  return *window_;
}

void SendErrorLogsDialogController::loadWindow() {
  window_ = std::make_unique<appkit::Window>(make_rect(0, 0, 600, 640));
  auto content = std::make_unique<MainView>(make_rect(0, 0, 600, 640));
  view = content.get();
  view->set_outlet("view");
  labelHeader = addSubview<appkit::TextView>(*view, make_rect(40, 570, 520, 40), "labelHeader");
  labelDetails = addSubview<appkit::TextView>(*view, make_rect(40, 520, 520, 40), "labelDetails");
  userFeedbackScrollView =
      addSubview<appkit::View>(*view, make_rect(40, 380, 520, 120), "userFeedbackScrollView");
  userFeedbackClipView = addSubview<appkit::View>(
      *userFeedbackScrollView, make_rect(0, 0, 520, 120), "userFeedbackClipView");
  userFeedbackTextView = addSubview<DALVOTextViewWithPlaceHolder>(
      *userFeedbackClipView, make_rect(0, 0, 520, 120), "userFeedbackTextView");
  textCounterTextField =
      addSubview<appkit::TextView>(*view, make_rect(460, 354, 100, 20), "textCounterTextField");
  logsListTiteleTextField =
      addSubview<appkit::TextView>(*view, make_rect(40, 320, 520, 24), "logsListTiteleTextField");
  logsListTableView =
      addSubview<appkit::View>(*view, make_rect(40, 170, 520, 140), "logsListTableView");
  privacyTextView = addSubview<LinkTextView>(*view, make_rect(40, 110, 520, 40), "privacyTextView");
  buttonCancel = addSubview<DALVOButton>(*view, make_rect(40, 40, 120, 40), "buttonCancel");
  buttonSend = addSubview<DALVOButton>(*view, make_rect(440, 40, 120, 40), "buttonSend");
  buttonCancel->set_action([this](appkit::Button&) { dontSendPressed(); });
  buttonSend->set_action([this](appkit::Button&) { sendPressed(); });
  window_->set_content_view(std::move(content));
  windowDidLoad();
}

void SendErrorLogsDialogController::windowDidLoad() {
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
  auto typed = userFeedbackTextView->text_storage();
  typed.attributes = attributes(kLightFace, 14, DALVOColor::tertiaryColor());
  userFeedbackTextView->set_text_storage(std::move(typed));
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
  updateCharacterCount();
}

void SendErrorLogsDialogController::prepareErrorReportHeader() {
  logsListTiteleTextField->set_text_storage(
      {localizedText("INSTALLER_FEEDBACK_WINDOW_LOG_HEADER"),
       attributes(kBoldFace, 16, DALVOColor::mediumTertiaryColor())});
}

void SendErrorLogsDialogController::prepareLogsTable() {
  // Header cells along the top, then a row of cells per file; the grid in the background colour.
  const double top = logsListTableView->frame().height();
  double x = 0;
  for (const auto& column : kColumns) {
    logsListTableView->add_subview(std::make_unique<LogsListHeaderCell>(
        make_rect(x, top - kHeaderHeight, column.width, kHeaderHeight),
        localizedText(column.titleKey)));
    x += column.width;
  }
  for (std::size_t row = 0; row < numberOfRowsInTableView(); ++row) {
    x = 0;
    const double y = top - kHeaderHeight - static_cast<double>(row + 1) * kRowHeight;
    for (const auto& column : kColumns) {
      auto cell = viewForTableColumn(column.identifier, row);
      cell->set_frame(make_rect(x, y, column.width, kRowHeight));
      logsListTableView->add_subview(std::move(cell));
      x += column.width;
    }
  }
}

void SendErrorLogsDialogController::preparePrivacyCaption() {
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
    constraint->constant = Appearance::suggestedButtonWidth(*button);
    auto frame = button->frame();
    frame.size.width = constraint->constant;
    button->set_frame(frame);
  }
  // The send button stays at the right edge.
  auto frame = buttonSend->frame();
  frame.origin.x = 560 - frame.width();
  buttonSend->set_frame(frame);
  send.opacity = 0.5;
}

std::size_t SendErrorLogsDialogController::numberOfRowsInTableView() const {
  return logsList.size();
}

std::unique_ptr<appkit::View> SendErrorLogsDialogController::viewForTableColumn(
    const std::string& identifier, std::size_t row) {
  auto cell = std::make_unique<appkit::View>();
  cell->set_outlet(identifier);
  if (row >= logsList.size()) return cell;
  const std::string& name = std::next(logsList.begin(), static_cast<long>(row))->first;
  if (identifier == "LogFileName") {
    auto* field = addSubview<appkit::TextView>(*cell, make_rect(0, 4, 360, 20));
    field->set_string(name);
  } else if (identifier == "LogFileOpen") {
    auto* button = addSubview<DALVOButton>(*cell, make_rect(0, 2, 160, 24));
    auto& layer = button->layer();
    layer.background_color = appkit::Color::clear();
    layer.border_width = 0;
    button->set_attributed_title({localizedText("INSTALLER_FEEDBACK_WINDOW_OPEN_FOLDER"),
                                  attributes(kBoldFace, 14, DALVOColor::lilaColor())});
    button->reset_cursor_rects();
    button->set_tag(static_cast<int>(row));
    button->set_action([this](appkit::Button& sender) { openFileAtPath(sender); });
  }
  return cell;
}

void SendErrorLogsDialogController::openFileAtPath(const appkit::Button& sender) {
  if (sender.tag() < 0 || static_cast<std::size_t>(sender.tag()) >= logsList.size()) return;
  const std::string& folder = std::next(logsList.begin(), sender.tag())->second;
  if (!folder.empty()) appkit::workspace_open(folder);
}

bool SendErrorLogsDialogController::shouldChangeTextInRange(Range range,
                                                            const std::string& replacement) const {
  const std::size_t current = utf16Length(feedbackText());
  if (range.location > current || range.length > current - range.location) return false;
  return current - range.length + utf16Length(replacement) <= kFeedbackLimit;
}

void SendErrorLogsDialogController::textDidChange() {
  updateCharacterCount();
  buttonSend->layer().opacity = feedbackText().empty() ? 0.5 : 1;
}

void SendErrorLogsDialogController::updateCharacterCount() {
  char text[48];
  std::snprintf(text, sizeof text, "%zu/%zu", utf16Length(feedbackText()), kFeedbackLimit);
  textCounterTextField->set_text_storage(
      {text, attributes(kLightFace, 12, DALVOColor::softTertiaryColor())});
}

bool SendErrorLogsDialogController::typeText(const std::string& text) {
  window();
  return userFeedbackTextView->type_text(text);
}

bool SendErrorLogsDialogController::pasteText(const std::string& text) {
  window();
  return userFeedbackTextView->paste(text);
}

const std::string& SendErrorLogsDialogController::feedbackText() const {
  static const std::string none;
  return userFeedbackTextView ? userFeedbackTextView->string() : none;
}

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

void SendErrorLogsDialogController::sendPressed() {
  if (feedbackText().empty()) return;
  resultRecorded = true;
  appkit::end_sheet(*window_, 1);
}

void SendErrorLogsDialogController::dontSendPressed() { handleCancelation(); }

void SendErrorLogsDialogController::handleCancelation() {
  resultRecorded = true;
  appkit::end_sheet(*window_, feedbackText().empty() ? kCancelledEmpty : 0);
}

void SendErrorLogsDialogController::windowWillClose() {
  if (!resultRecorded) handleCancelation();
}

void SendErrorLogsDialogController::sheetCompletionHandler(int returnCode) {
  const auto self = shared_from_this();
  window_->close();
  if (returnCode != 0) {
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
          self->sheetCompletionHandler(kCancelledEmpty);
        }
      });
}
