/*
 * Asks the user about one crash event and turns the answer into a modal code. The constructor
 * keeps the event as JSON, and the first call of window() loads the interface, which fills the
 * outlet pointers before windowDidLoad sets texts, link, heights and layers. runModal then waits
 * until a button or the closing of the window stops the modal run. Both buttons also close the
 * window, so resultRecorded tells the close observer that an answer was already given.
 */
#include "CrashReportDialogController.h"

#include <nlohmann/json.hpp>

#include "controls/DALVOColor.h"
#include "dalvo/application.h"

namespace appkit = kelv::compat::appkit;

namespace {

// One observer shared by all dialogs of the process. It comes back by reference so that
// setModalObserver can replace it, and being a local static it is ready even when called during
// static initialisation.
std::function<void(CrashReportDialogController&)>& modal_observer() {
  static std::function<void(CrashReportDialogController&)> observer;
  return observer;
}

}  // namespace

CrashReportDialogController::CrashReportDialogController(
    const kelv::compat::crashclient::event_ptr& event) {
  if (!event) return;
  // With exceptions turned off, malformed text gives a discarded value instead of a throw. That
  // value is not an object, so serializedEvent stays null, as it does for a JSON list or plain
  // value.
  auto parsed = nlohmann::json::parse(event->serialize(), nullptr, false);
  if (parsed.is_object()) serializedEvent = std::make_unique<nlohmann::json>(std::move(parsed));
}

CrashReportDialogController::~CrashReportDialogController() = default;

std::function<void(CrashReportDialogController&)> CrashReportDialogController::setModalObserver(
    std::function<void(CrashReportDialogController&)> observer) {
  // The old observer is moved out before the new one is stored, so a caller can put it back later.
  auto previous = std::move(modal_observer());
  modal_observer() = std::move(observer);
  return previous;
}

appkit::Window& CrashReportDialogController::window() {
  // The outlet pointers are null until this load has run, so code that touches the views has to go
  // through window() first.
  if (!window_) loadWindow();
  return *window_;
}

int CrashReportDialogController::runModal() {
  // Loading comes before the observer runs, so the observer finds the outlets filled and the texts
  // set.
  auto& shown = window();
  if (modal_observer()) modal_observer()(*this);
  return appkit::run_modal_for_window(shown);
}

void CrashReportDialogController::loadWindow() {
  // The bindings refer to this object's members and the actions capture `this`, so they must all
  // be registered before load_interface reads the file. The class is not copyable, which keeps
  // those captures valid.
  appkit::InterfaceBindings bindings;
  addDialogClasses(bindings);
  bindings.outlet("view", view);
  bindings.outlet("labelHeader", labelHeader);
  bindings.outlet("labelDetails", labelDetails);
  bindings.outlet("labelErrorDetails", labelErrorDetails);
  bindings.outlet("reportInfoShowButton", reportInfoShowButton);
  bindings.outlet("reportInfoScrollView", reportInfoScrollView);
  bindings.outlet("reportInfoTextView", reportInfoTextView);
  bindings.outlet("buttonDontSend", buttonDontSend);
  bindings.outlet("buttonSend", buttonSend);
  bindings.action("sendPressed", [this](appkit::Button&) { sendPressed(); });
  bindings.action("dontSendPressed", [this](appkit::Button&) { dontSendPressed(); });
  bindings.action("openReportInfoClicked", [this](appkit::Button&) { openReportInfoClicked(); });
  bindings.constraint("headerScrollViewHeightConstraint", headerScrollViewHeightConstraint);
  bindings.constraint("detailsScrollViewHeightConstraint", detailsScrollViewHeightConstraint);
  bindings.constraint("reportInfoScrollViewHeightConstraint", reportInfoScrollViewHeightConstraint);
  bindings.constraint("reportInfoScrollViewTopConstraint", reportInfoScrollViewTopConstraint);
  window_ = appkit::load_interface("CrashReportDialog", bindings).take_window<appkit::Window>();
  reportInfoScrollView->adopt_subviews();
  windowDidLoad();
}

void CrashReportDialogController::windowDidLoad() {
  // Covers a window closed without a button, which would otherwise leave the modal run without a
  // result.
  window_->add_will_close_observer([this] { windowWillClose(); });

  labelHeader->set_text_storage(
      {localizedText("INSTALLER_CRASH_REPORT_WINDOW_DESCRIPTION_HEADER_MACOS"),
       {DALVOColor::tertiaryColor(), appkit::Font{kBoldFace, 24}, std::nullopt}});
  labelHeader->set_text_container_inset({0, 0});
  // Measured only after text and inset are set, since both go into the height; with a zero inset
  // it is the used text height alone.
  headerScrollViewHeightConstraint.constant = updateHeight(*labelHeader);

  // The markers go before the text is stored, because the link's range counts units of the cleaned
  // text.
  const LinkedText details =
      removeLinkMarkers(localizedText("INSTALLER_CRASH_REPORT_WINDOW_DESCRIPTION_DETAILS"));
  labelDetails->set_text_storage(
      {details.text, {DALVOColor::tertiaryColor(), appkit::Font{kLightFace, 14}, std::nullopt}});
  if (details.link) {
    labelDetails->setLinks({{*details.link, kelv::configuration::application::privacy_policy_url(),
                             appkit::Font{kRegularFace, 14}}});
  }
  labelDetails->linkColor = DALVOColor::lilaColor();
  labelDetails->linkCursor = "pointingHand";
  detailsScrollViewHeightConstraint.constant = updateHeight(*labelDetails);

  auto& content = view->layer();
  content.corner_radius = 8;
  content.masks_to_bounds = true;

  Appearance::setButtonText(*buttonSend, localizedText("INSTALLER_CRASH_REPORT_WINDOW_BUTTON_SEND"),
                            2);
  Appearance::setButtonText(*buttonDontSend,
                            localizedText("INSTALLER_CRASH_REPORT_WINDOW_BUTTON_DONT_SEND"), 0);

  appkit::AttributedString caption{
      localizedText("INSTALLER_CRASH_REPORT_WINDOW_BUTTON_SHOW_ERROR_DETAILS"),
      {DALVOColor::tertiaryColor(), appkit::Font{kLightFace, 14}, std::nullopt}};
  auto frame = labelErrorDetails->frame();
  // The width is read before the caption is moved into the label below. A caption 120 wide gives a
  // label 125 wide.
  frame.size.width = caption.size().width + 5;
  labelErrorDetails->set_frame(frame);
  labelErrorDetails->set_text_storage(std::move(caption));
  // The caption clicks the button rather than toggling the view itself, so both take the same
  // path.
  labelErrorDetails->setAction([this] { reportInfoShowButton->perform_click(); });

  reportInfoTextView->set_string(prepareReportDetails());

  for (DALVOButton* button : {buttonSend, buttonDontSend}) {
    auto& layer = button->layer();
    layer.corner_radius = 4;
    layer.masks_to_bounds = true;
  }
  // The layers come after the titles: the send button's style background goes on its new layer.
  buttonSend->layer().background_color = Appearance::_backgroundColorForStyle(2);
  auto& dontSend = buttonDontSend->layer();
  dontSend.border_width = 1;
  dontSend.border_color = DALVOColor::softGrayColor2();
  dontSend.background_color = appkit::Color::white();

  reportInfoTextView->become_first_responder();
}

// The view's own hidden flag is the only state of the toggle. When hidden, it appears with height
// 120 and top gap 10; the next click hides it again with 10 and 0.
void CrashReportDialogController::openReportInfoClicked() {
  const bool show = reportInfoScrollView->hidden();
  reportInfoScrollView->set_hidden(!show);
  reportInfoScrollViewHeightConstraint.constant = show ? 120 : 10;
  reportInfoScrollViewTopConstraint.constant = show ? 10 : 0;
  reportInfoShowButton->imageName = show ? "ExpanderUp.png" : "ExpanderDown.png";
  // No solver: the height constraint sets its item's height.
  auto frame = reportInfoScrollView->frame();
  frame.size.height = reportInfoScrollViewHeightConstraint.constant;
  reportInfoScrollView->set_frame(frame);
  reportInfoScrollView->tile();
}

std::string CrashReportDialogController::prepareReportDetails() const {
  if (!serializedEvent) return "(empty or failed to serialialize the event)";
  std::string text;
  for (const auto& [key, value] : serializedEvent->items()) {
    // Text is taken unescaped, while other values are dumped on one line, with invalid UTF-8
    // replaced instead of throwing. A member n holding 3 becomes "n": "3".
    const std::string shown =
        value.is_string() ? value.get<std::string>()
                          : value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    text += "\"" + key + "\": \"" + shown + "\"\n";
  }
  return text;
}

// The flag must be set before close(), because closing runs windowWillClose. Without it, pressing
// send would stop with 1 and then again with 0.
void CrashReportDialogController::finish(int code) {
  appkit::stop_modal(code);
  resultRecorded = true;
  window_->close();
}

void CrashReportDialogController::sendPressed() { finish(1); }

void CrashReportDialogController::dontSendPressed() { finish(0); }

// Also runs for the close that finish() makes, where the flag keeps the recorded answer.
void CrashReportDialogController::windowWillClose() {
  if (!resultRecorded) appkit::stop_modal(0);
}
