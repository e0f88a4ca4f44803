/*
 * Builds the alerts and the HTML page window from interface files and turns the user's press into
 * a bool. An entry point makes a DALVOAlertController, whose window() loads the interface, fills
 * in the texts and sizes the views; the window is then run modally or handed to showAsSheet.
 * okPressed, cancelPressed and windowWillClose meet in end, which finishes the sheet or the modal
 * run, while resultRecorded keeps the close after a press from ending the alert again.
 * EndUserModalController loads its window the same way but reports no choice.
 */
#include "controls/DALVOAlert.h"

#include "compat/appkit/workspace.h"
#include "compat/foundation/bundle.h"
#include "controls/DALVOColor.h"
#include "controls/InterfaceClasses.h"

namespace appkit = kelv::compat::appkit;

namespace {

// A function-local static is built on first use, so the observer can be set without regard to the
// order in which statics are initialised.
std::function<void(DALVOAlertController&)>& modal_observer() {
  static std::function<void(DALVOAlertController&)> observer;
  return observer;
}

appkit::AttributedString styled(const std::string& text, double min_line_height,
                                const std::string& font, double size) {
  return {text,
          {DALVOColor::tertiaryColor(), appkit::Font{font, size},
           appkit::ParagraphStyle{appkit::TextAlignment::center, min_line_height}}};
}

}  // namespace

DALVOAlertController::DALVOAlertController(std::string header, std::string details,
                                           std::string buttonCaption)
    : headerText(std::move(header)),
      detailsText(std::move(details)),
      buttonOKText(std::move(buttonCaption)) {}

// An empty noCaption gives the same one-button layout as the other constructor, because
// prepareButtons looks only at the caption.
DALVOAlertController::DALVOAlertController(std::string header, std::string details,
                                           std::string yesCaption, std::string noCaption)
    : headerText(std::move(header)),
      detailsText(std::move(details)),
      buttonOKText(std::move(yesCaption)),
      buttonCancelText(std::move(noCaption)) {}

appkit::Window& DALVOAlertController::window() {
  if (!window_) load_window();
  return *window_;
}

// The outlets and actions must be bound before load_interface, which fills them in. window_ is
// assigned before windowDidLoad, which already uses it and the outlets. The actions capture a bare
// this, so the controller has to outlive its window's use.
void DALVOAlertController::load_window() {
  appkit::InterfaceBindings bindings;
  addControlClasses(bindings);
  bindings.outlet("view", view);
  bindings.outlet("labelHeader", labelHeader);
  bindings.outlet("labelDetails", labelDetails);
  bindings.outlet("buttonOK", buttonOK);
  bindings.outlet("buttonCancel", buttonCancel);
  bindings.action("okPressed", [this](appkit::Button&) { okPressed(); });
  bindings.action("cancelPressed", [this](appkit::Button&) { cancelPressed(); });
  bindings.constraint("headerScrollViewHeightConstraint", headerScrollViewHeightConstraint);
  bindings.constraint("detailsScrollViewHeightConstraint", detailsScrollViewHeightConstraint);
  bindings.constraint("buttonCancelHeightConstraint", buttonCancelHeightConstraint);
  window_ = appkit::load_interface("DALVOAlert", bindings).take_window<appkit::Window>();
  windowDidLoad();
}

void DALVOAlertController::windowDidLoad() {
  window_->add_will_close_observer([this] { windowWillClose(); });
  prepareDialogHeader();
  prepareDialogDescription();
  prepareButtons();
}

// The text goes in first and the inset and padding are zeroed before measuring, since updateHeight
// reads all three. With no inset, the height is just that of the laid-out text.
void DALVOAlertController::prepareDialogHeader() {
  labelHeader->set_text_storage(styled(headerText, 30, "Brown Kelvora Pan Bold", 24));
  labelHeader->set_text_container_inset({0, 0});
  labelHeader->set_line_fragment_padding(0);
  headerScrollViewHeightConstraint.constant = updateHeight(*labelHeader);
}

// The inset is left as loaded here, so updateHeight adds it above and below the text.
void DALVOAlertController::prepareDialogDescription() {
  labelDetails->set_text_storage(styled(detailsText, 19, "Brown Kelvora Pan Light", 14));
  labelDetails->set_line_fragment_padding(0);
  detailsScrollViewHeightConstraint.constant = updateHeight(*labelDetails);
}

void DALVOAlertController::prepareButtons() {
  Appearance::setButtonText(*buttonOK, buttonOKText, 2);
  buttonOK->layer().masks_to_bounds = true;
  buttonOK->layer().corner_radius = 4;
  // The layer comes after the title: set the style's background again now that it exists.
  buttonOK->layer().background_color = Appearance::_backgroundColorForStyle(2);
  if (!buttonCancelText.empty()) {
    // Style 0 supplies the dark title; its off-white background is replaced by plain white below,
    // and a thin grey border sets the button off.
    Appearance::setButtonText(*buttonCancel, buttonCancelText, 0);
    auto& layer = buttonCancel->layer();
    layer.masks_to_bounds = true;
    layer.corner_radius = 4;
    layer.border_width = 1;
    layer.border_color = DALVOColor::softGrayColor2();
    layer.background_color = appkit::Color::white();
  } else {
    // Without a second caption the button stays in the window but is flattened to height 0, in
    // both the constraint and the frame.
    buttonCancelHeightConstraint.constant = 0;
    // No solver: the constraint sets its item's height.
    auto frame = buttonCancel->frame();
    frame.size.height = 0;
    buttonCancel->set_frame(frame);
  }
}

// The inset counts twice, for top and bottom: a used height of 57 with an inset of 5 gives 57 + 2
// * 5 = 67. The frame and the caller's constraint get the same value.
double DALVOAlertController::updateHeight(TextView& text) {
  const double h = text.used_rect().height() + 2 * text.text_container_inset().height;
  auto frame = text.frame();
  frame.size.height = h;
  text.set_frame(frame);
  return h;
}

// The same buttons serve both kinds of alert, so the way to finish is chosen by whether the window
// hangs on a parent as a sheet. Callers do this before closing the window.
void DALVOAlertController::end(int code) {
  if (window_->sheet_parent()) {
    appkit::end_sheet(*window_, code);
  } else {
    appkit::stop_modal(code);
  }
}

// Ending a sheet lets go of the sheet's hold on its controller, which may be the last one: each
// of these keeps the controller (when shared) until it is done.
void DALVOAlertController::okPressed() {
  const auto self = weak_from_this().lock();
  end(1);
  // Must be set before close(), whose will-close observer would otherwise report code 0 after this
  // 1.
  resultRecorded = true;
  window_->close();
}

void DALVOAlertController::cancelPressed() {
  const auto self = weak_from_this().lock();
  end(0);
  resultRecorded = true;
  window_->close();
}

void DALVOAlertController::windowWillClose() {
  const auto self = weak_from_this().lock();
  // Closing without a button press counts as the second button; after a press the result is
  // already out and nothing more is done.
  if (!resultRecorded) end(0);
}

namespace DALVOAlert {
namespace {
// The window is loaded before the observer runs, so the observer finds the outlets filled. Any
// code other than 1 comes back as false. The caller's controller lives on the stack until the run
// returns, so weak_from_this() yields null for it.
bool run_modal(DALVOAlertController& controller) {
  auto& window = controller.window();
  if (modal_observer()) modal_observer()(controller);
  return appkit::run_modal_for_window(window) == 1;
}
}  // namespace

bool showWithWithOneButton(const std::string& header, const std::string& details,
                           const std::string& caption) {
  DALVOAlertController controller(header, details, caption);
  return run_modal(controller);
}

bool showWithWithTwoButtons(const std::string& header, const std::string& details,
                            const std::string& yesCaption, const std::string& noCaption) {
  DALVOAlertController controller(header, details, yesCaption, noCaption);
  return run_modal(controller);
}

std::shared_ptr<DALVOAlertController> showWithOneButtonAsSheetWithCompletion(
    Window& parent, const std::string& title, const std::string& details,
    const std::string& caption, std::function<void(bool)> completion) {
  auto controller = std::make_shared<DALVOAlertController>(title, details, caption);
  // The captured controller looks unused but is what keeps it alive: the sheet holds this
  // completion. Without it, a caller that ignores the returned pointer would destroy the
  // controller, and its window, while the sheet is open.
  showAsSheet(parent, controller->window(),
              [controller, completion = std::move(completion)](bool ok) {
                if (completion) completion(ok);
              });
  return controller;
}

std::shared_ptr<DALVOAlertController> showWithTwoButtonsAsSheetWithCompletion(
    Window& parent, const std::string& title, const std::string& details,
    const std::string& yesCaption, const std::string& noCaption,
    std::function<void(bool)> completion) {
  auto controller = std::make_shared<DALVOAlertController>(title, details, yesCaption, noCaption);
  // The controller is captured to keep it alive, as in the one-button form.
  showAsSheet(parent, controller->window(),
              [controller, completion = std::move(completion)](bool ok) {
                if (completion) completion(ok);
              });
  return controller;
}

// Reduces the sheet's code to a bool: 1 is true, anything else false. An empty completion is
// allowed.
void showAsSheet(Window& parent, Window& sheet, std::function<void(bool)> completion) {
  appkit::begin_sheet(parent, sheet, [completion = std::move(completion)](int code) {
    if (completion) completion(code == 1);
  });
}

void set_modal_observer(std::function<void(DALVOAlertController&)> observer) {
  modal_observer() = std::move(observer);
}
}  // namespace DALVOAlert

EndUserModalController::EndUserModalController(std::string name) : filename(std::move(name)) {}

CenteredWindow& EndUserModalController::window() {
  if (!window_) {
    appkit::InterfaceBindings bindings;
    addControlClasses(bindings);
    bindings.outlet("view", view);
    bindings.outlet("webView", webView);
    bindings.action("closePressed", [this](appkit::Button&) { closePressed(); });
    window_ = appkit::load_interface("EndUserModal", bindings).take_window<CenteredWindow>();
    windowDidLoad();
  }
  return *window_;
}

void EndUserModalController::windowDidLoad() {
  // The name comes without its extension: "licence" loads licence.html from the bundle's resource
  // folder.
  const std::string file =
      kelv::compat::foundation::main_bundle_resource_path() + "/" + filename + ".html";
  // Ignore local and remote cached data (4); no time-out (0).
  webView->load_request({"file://" + file, 4, 0});
  webView->set_policy(
      [this](const appkit::WebView::Request& request, appkit::WebView::NavigationType type) {
        return decidePolicy(request, type);
      });
  window_->add_will_close_observer([this] { windowWillClose(); });
  // The clear window background lets the view's rounded corners show; an opaque one would fill
  // them in.
  window_->background_color = appkit::Color::clear();
  auto& layer = view->layer();
  layer.corner_radius = 8;
  layer.masks_to_bounds = true;
}

void EndUserModalController::closePressed() { window_->close(); }

// Both the close button and a direct close of the window arrive here, so the modal run is stopped
// in one place.
void EndUserModalController::windowWillClose() { appkit::stop_modal(0); }

// rfind with position 0 is a starts-with test. Empty and non-web addresses, such as the page's own
// file URL, load in the view.
bool EndUserModalController::decidePolicy(const appkit::WebView::Request& request,
                                          appkit::WebView::NavigationType type) {
  const auto& u = request.url;
  if (u.empty()) return true;
  const bool web = u.rfind("http://", 0) == 0 || u.rfind("https://", 0) == 0;
  if (!web) return true;
  // A clicked web link opens through the workspace and is refused here, so the page stays in
  // place. Web requests that are not clicks are allowed.
  if (type == appkit::WebView::NavigationType::link_activated) {
    kelv::compat::appkit::workspace_open(u);
    return false;
  }
  return true;
}
