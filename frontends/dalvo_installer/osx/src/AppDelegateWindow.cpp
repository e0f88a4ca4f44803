// The installer window's screens and buttons, the licence window over it, and the one-time
// styling. Screens are requested from any thread; their work is queued on the main queue and sets
// the whole screen within one turn of it.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "AppDelegate.h"
#include "DialogSupport.h"
#include "MainWindow.h"
#include "SentryInstaller.h"
#include "compat/appkit/application.h"
#include "compat/appkit/driver.h"
#include "compat/appkit/workspace.h"
#include "compat/corefoundation/run_loop.h"
#include "compat/foundation/bundle.h"
#include "compat/foundation/localization.h"
#include "controls/DALVOAlert.h"
#include "controls/DALVOColor.h"
#include "log/log.h"

namespace appkit = kelv::compat::appkit;
namespace cf = kelv::compat::cf;
namespace foundation = kelv::compat::foundation;
using Level = SentryInstaller::Level;

namespace {

// Style numbers handed to Appearance::setButtonText: kStyleLila for the main button, kStyleLink
// for the feedback button on the error screens, kStylePlain for the Close button beside a retry.
constexpr unsigned kStylePlain = 0;
constexpr unsigned kStyleLila = 2;
constexpr unsigned kStyleLink = 4;

// Replaces each occurrence from left to right and resumes after the inserted text, so a
// replacement may contain the searched text: "See Options" with "Options" turned into "\nOptions"
// gives one line break and ends. An empty search text would match at every position and never
// finish, hence the early return.
std::string replacedAll(std::string text, const std::string& from, const std::string& to) {
  if (from.empty()) return text;
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Queues the work even when the caller is already on the main thread, so a screen method returns
// before its screen has changed.
void onMainQueue(std::function<void()> work) { cf::RunLoop::main()->post(std::move(work)); }

// The layout values of one screen; nullopt keeps what the previous screen left.
struct ScreenLayout {
  // The screens fill this struct by position, so moving or adding a field in the middle changes
  // the meaning of every brace list. {150, 366, 48, 40, true} reads as image top 150, header top
  // 366, header height 48, description height 40 and the description's top constraint active.
  std::optional<double> statusImageTop;
  std::optional<double> headerTop;
  std::optional<double> headerHeight;
  std::optional<double> descriptionHeight;
  std::optional<bool> descriptionAtTop;
};

// Writes the given constants first and lays the window out once at the end. Screens that hide the
// status image pass nullopt for its top, which then stays at the last value until a screen that
// shows the image sets its own.
void applyLayout(MainWindow& w, const ScreenLayout& values) {
  if (values.statusImageTop) w.statusimageTop.constant = *values.statusImageTop;
  if (values.headerTop) w.headerTopConstraint.constant = *values.headerTop;
  if (values.headerHeight) w.headerHeightConstraint.constant = *values.headerHeight;
  if (values.descriptionHeight) w.descriptionHeightConstraint.constant = *values.descriptionHeight;
  if (values.descriptionAtTop) w.descriptionTopConstraintActive = *values.descriptionAtTop;
  w.layout();
}

// Replaces text and attributes together, so nothing of the previous screen's header style remains.
// _setHeaderText passes the text alone.
void setHeader(MainWindow& w, const std::string& text, const appkit::TextAttributes& attributes) {
  w.headerText->setAttributedStringValue({text, attributes});
  w.headerText->set_hidden(false);
}

// The width is worked out from the button itself, so the caption has to be set before it.
void setMainButton(MainWindow& w, const std::string& caption) {
  Appearance::setButtonText(*w.button, caption, kStyleLila);
  w.button->set_hidden(false);
  w.buttonWidthConstraint.constant = Appearance::suggestedButtonWidth(*w.button);
}

// One button serves as feedback link and as Close on different screens, so caption, style, action,
// opacity and accessibility label are all set anew on each use.
void setSecondaryButton(MainWindow& w, const std::string& caption, unsigned style,
                        std::function<void(appkit::Button&)> action) {
  Appearance::setButtonText(*w.secondaryButton, caption, style);
  w.secondaryButton->set_hidden(false);
  // Takes the place of the previous screen's handler. Without it a Close button could still open
  // the report dialog, or a used feedback button would stay without an action.
  w.secondaryButton->set_action(std::move(action));
  // Undoes the dimming of a feedback button that was used.
  w.secondaryButton->layer().opacity = 1.0;
  w.secondaryButton->accessibilityLabel = caption;
}

// Banner, spinner and progress bar hidden.
void hideDownloadControls(MainWindow& w) {
  w.deviceBannerContainer->set_hidden(true);
  w.spinner->set_hidden(true);
  w.progressBar->set_hidden(true);
}

}  // namespace

// Creates the window on first use and attaches its handlers just that once. The member is set
// before the handlers are attached, so a nested call gets the same window. The handlers hold this,
// so the delegate has to outlive the window it owns.
MainWindow& AppDelegate::mainWindow() {
  if (!m_mainWindow) {
    m_mainWindow = std::make_unique<MainWindow>();
    MainWindow& w = *m_mainWindow;
    w.button->set_action([this](appkit::Button&) { clickButton(); });
    w.window->set_move_observer([this](const appkit::Window&) { windowDidMove(); });
    // Closing the window ends the program only when the delegate's own termination rule says so.
    w.window->add_will_close_observer([this] {
      if (applicationShouldTerminateAfterLastWindowClosed()) _quit();
    });
  }
  return *m_mainWindow;
}

void AppDelegate::displayUI() {
  KELV_LOG_INFO("Displaying Installer UI...\n");
  MainWindow& w = mainWindow();
  w.window->make_key_and_order_front();
  appkit::Application::shared().activate(true);
  // Asked for after the window has been brought to the front, and still checked, since there may
  // be no main window at this point.
  if (appkit::Window* main = appkit::main_window()) main->set_zoom_button_hidden(true);
}

void AppDelegate::_configureUI() {
  MainWindow& w = mainWindow();
  // Has to be a reference: the font and colour are written straight into the field's storage, and
  // a copy would leave the header unstyled.
  auto& header = w.headerText->storage().attributes;
  header.font = appkit::Font{"BrownPro-Bold", 32};
  header.foreground = appkit::Color::white();
  w.descriptionField->configureForLilaTheme();
  w.progressBar->set_hidden(true);
  w.button->layer().corner_radius = 4;
}

// Matches the capitalised and the all-capitals spelling only; a lower-case one passes through
// unchanged.
std::string AppDelegate::_withBrand(const std::string& text) {
  return replacedAll(replacedAll(text, "Brenlow", "Kelvora"), "BRENLOW", "KELVORA");
}

// Changes only the text and makes the field visible. Font and colour come from the storage
// attributes that _configureUI and _showStartupUI write.
void AppDelegate::_setHeaderText(const std::string& text) {
  MainWindow& w = mainWindow();
  w.headerText->setStringValue(text);
  w.headerText->set_hidden(false);
}

void AppDelegate::_setStatusImage(const std::string& imageName, bool animate) {
  MainWindow& w = mainWindow();
  w.statusImage->set_animates(animate);
  w.statusImage->set_image_name(imageName);
  // The download screens hide the image, so each screen that sets one has to show it again.
  w.statusImage->set_hidden(false);
}

// ---------------------------------------------------------------------------------------------
// Screens

void AppDelegate::_showStartupUI() {
  // Two breadcrumbs mark the request and the moment the queued block runs. If the first stands
  // without the second, the main queue never got to the screen.
  SentryInstaller::addBreadcrumb("Scheduling showing startup UI");
  onMainQueue([this] {
    SentryInstaller::addBreadcrumb("Showing startup UI");
    MainWindow& w = mainWindow();
    w.about.title = localizedText("INSTALLER_MENU_ABOUT");
    w.quit.title = localizedText("INSTALLER_MENU_QUIT");
    w.close.title = localizedText("INSTALLER_MENU_CLOSE");
    w.mainView->setBackgroundColor(DALVOColor::offWhiteColor());

    _setHeaderText(_withBrand(localizedText("INSTALLER_HEADER_TERMS_OF_SERVICE_AGREEMENT")));
    // _configureUI made the header white; on this screen's off-white background it has to be dark.
    w.headerText->storage().attributes.foreground = appkit::Color::black();
    w.headerText->accessibilityLabel = "Welcome";

    // The same text goes into the sentence in place of the marker and then into
    // getLinkEmbeddedText, so the words to be linked are exactly those in the sentence.
    const std::string eula = localizedText("INSTALLER_END_USER_AGREEMENT_TEXT");
    const std::string terms = replacedAll(localizedText("INSTALLER_TERMS_OF_SERVICE"),
                                          "{END_USER_LICENSE_AGREEMENT}", eula);
    // With an offline depots path the licence opens from a named file in the modal window; without
    // one the link is the localized address.
    const bool offline = _get_offline_depots_path().has_value();
    std::string link;
    if (offline) {
      link = "DISPLAY_OFFLINE_EULA";
      // The handler is registered under the same string that is embedded as the link below. If the
      // two differ, a click on the link does not find its handler.
      w.descriptionField->setURLPath(link, [this] {
        onDisplayModal(localizedText("INSTALLER_END_USER_OFFLINE_EULA_FILENAME"));
      });
    } else {
      link = localizedText("INSTALLER_END_USER_AGREEMENT_LINK");
    }
    w.descriptionField->configureForDescriptionWhiteTheme();
    w.descriptionField->setText(WebKitTextField::getLinkEmbeddedText(terms, eula, link));

    setMainButton(w, localizedText("INSTALLER_INSTALL_BUTTON"));
    w.button->accessibilityLabel = "Install Button";
    w.secondaryButton->set_hidden(true);
    _setStatusImage("welcome-KelvPilvex", false);
    hideDownloadControls(w);
    applyLayout(w, {150, 366, 48, 40, true});
    if (offline) _showOfflinePrivacyPolicyLink();
    // Set in the same turn as the controls, so a click on the Install button finds kStateWelcome
    // in clickButton and starts the download.
    setState(kStateWelcome);
  });
}

// Touches the controls directly, with no queueing of its own, so it has to be called on the main
// thread, as the startup screen's block does.
void AppDelegate::_showOfflinePrivacyPolicyLink() {
  MainWindow& w = mainWindow();
  w.privacyPolicyField->configureForWhiteTheme();
  w.privacyPolicyField->setURLPath("OFFLINE_PRIVACY_POLICY", [this] {
    onDisplayModal(localizedText("INSTALLER_END_USER_OFFLINE_PRIVACY_POLICY_FILENAME"));
  });
  const std::string text = localizedText("INSTALLER_END_USER_PRIVACY_POLICY_TEXT");
  // The text is passed both as the sentence and as the part to link, so the whole line becomes the
  // link.
  w.privacyPolicyField->setText(
      WebKitTextField::getLinkEmbeddedText(text, text, "OFFLINE_PRIVACY_POLICY"));
  w.privacyPolicyField->set_hidden(false);
}

void AppDelegate::_showAlreadyInstalledUI() {
  onMainQueue([this] {
    MainWindow& w = mainWindow();
    w.mainView->setBackgroundColor(DALVOColor::offWhiteColor());
    setHeader(w, _withBrand(localizedText("INSTALLER_HEADER_ALREADY_INSTALLED")),
              StringAttributes::headerAttributesForWhiteTheme());
    w.descriptionField->configureForDescriptionWhiteTheme();
    w.descriptionField->setText(localizedText("INSTALLER_DESCRIPTION_ALREADY_INSTALLED"));
    // Both buttons are hidden: this screen offers no further step, and it leaves the state
    // unchanged.
    w.button->set_hidden(true);
    w.buttonWidthConstraint.constant = Appearance::suggestedButtonWidth(*w.button);
    w.secondaryButton->set_hidden(true);
    _setStatusImage("app-installed", true);
    hideDownloadControls(w);
    applyLayout(w, {186, 402, 48, 24, true});
  });
}

void AppDelegate::_showDownloadInitializingUI() {
  onMainQueue([this] {
    MainWindow& w = mainWindow();
    w.mainView->setBackgroundColor(DALVOColor::offWhiteColor());
    setHeader(w, _withBrand(localizedText("INSTALLER_HEADER_DOWNLOADING")),
              StringAttributes::headerAttributesForDownloadingScreen());
    w.descriptionField->set_hidden(true);
    w.button->set_hidden(true);
    w.secondaryButton->set_hidden(true);
    w.statusImage->set_hidden(true);
    // The banner shown here is not touched by the downloading and downloaded screens, so it stays
    // through the whole run until a screen calls hideDownloadControls.
    w.deviceBannerContainer->set_hidden(false);
    _applyDeviceImageDropShadow();
    // Starts the banner over from its first image, so a retry after an error does not resume in
    // the middle of the sequence.
    m_currentDeviceIndex = 0;
    _setDeviceImageAtIndex(0);
    _animateSpinner();
    w.progressBar->set_hidden(true);
    applyLayout(w, {std::nullopt, 543, 32, 24, false});
  });
}

void AppDelegate::_showDownloadingUI() {
  SentryInstaller::addBreadcrumb("Showing downloading UI.");
  onMainQueue([this] {
    MainWindow& w = mainWindow();
    w.mainView->setBackgroundColor(DALVOColor::offWhiteColor());
    setHeader(w, _withBrand(localizedText("INSTALLER_HEADER_DOWNLOADING")),
              StringAttributes::headerAttributesForDownloadingScreen());
    w.descriptionField->configureForWhiteTheme();
    w.descriptionField->setText(localizedText("INSTALLER_DESCRIPTION_DOWNLOADING"));
    // The initializing screen hid this field, so it has to be shown again here.
    w.descriptionField->set_hidden(false);
    w.button->set_hidden(true);
    w.secondaryButton->set_hidden(true);
    w.statusImage->set_hidden(true);
    _hideSpinner();
    // Reset before the bar is shown, so a second attempt does not flash the value where the last
    // one stopped.
    w.progressBar->set_double_value(0);
    w.progressBar->set_hidden(false);
    applyLayout(w, {std::nullopt, 543, 32, 24, false});
  });
}

// Sets neither background nor layout values: it follows the downloading screen and keeps its
// colour and constraints. Only the texts and controls change before the window is laid out again.
void AppDelegate::_showDownloadedUI() {
  onMainQueue([this] {
    MainWindow& w = mainWindow();
    setHeader(w, localizedText("INSTALLER_HEADER_DOWNLOADED"),
              StringAttributes::headerAttributesForDownloadingScreen());
    w.descriptionField->set_hidden(true);
    w.button->set_hidden(true);
    w.secondaryButton->set_hidden(true);
    _animateSpinner();
    w.progressBar->set_hidden(true);
    w.layout();
  });
}

void AppDelegate::_showGenericErrorUIWithTitle(const std::string& title, const std::string& message,
                                               const std::string& buttonText) {
  // The texts are captured by value. Callers pass temporaries that are gone by the time the queued
  // block runs, so references would dangle.
  onMainQueue([this, title, message, buttonText] {
    MainWindow& w = mainWindow();
    w.mainView->setBackgroundColor(DALVOColor::offWhiteColor());
    setHeader(w, title, StringAttributes::headerAttributesForWhiteTheme());
    w.descriptionField->configureForDescriptionWhiteTheme();
    w.descriptionField->setText(message);
    w.descriptionField->set_hidden(false);
    setMainButton(w, buttonText);
    // The state is read when the block runs, not when the screen was requested. In
    // kStatePipelineError clickButton starts the download again, so the label then announces a
    // retry whatever the visible caption says.
    w.button->accessibilityLabel =
        state() == kStatePipelineError ? "Try Again Button" : "Close Button";
    setSecondaryButton(w, localizedText("INSTALLER_FEEDBACK_BUTTON"), kStyleLink,
                       [this](appkit::Button& sender) { clickOnSendErrorReport(sender); });
    _setStatusImage("Unsupported-OS", true);
    hideDownloadControls(w);
    applyLayout(w, {140, 352, 48, 24, true});
  });
}

// The caption says Close, but the button's effect does not come from it: clickButton goes by the
// state at the moment of the click.
void AppDelegate::_showGenericErrorUI() {
  _showGenericErrorUIWithTitle(localizedText("INSTALLER_ERROR_HEADER_GENERIC"),
                               localizedText("INSTALLER_ERROR_GENERIC"),
                               localizedText("INSTALLER_CLOSE_BUTTON"));
}

// Differs from the generic error in its message alone; header, caption and layout are the same.
void AppDelegate::_showNoInternetErrorUI() {
  _showGenericErrorUIWithTitle(localizedText("INSTALLER_ERROR_HEADER_GENERIC"),
                               localizedText("INSTALLER_ERROR_INITIALIZE"),
                               localizedText("INSTALLER_CLOSE_BUTTON"));
}

// Changes the window but not the state. The Retry button asks for access again only once
// kStateAuthenticationDeclined has been set elsewhere.
void AppDelegate::_showAuthenticationDeclinedErrorUI() {
  onMainQueue([this] {
    // A second refusal whose state update has not happened yet leaves the window as it is.
    if (state() == kStateRequestingRootAccess) return;
    MainWindow& w = mainWindow();
    w.mainView->setBackgroundColor(DALVOColor::offWhiteColor());
    setHeader(w, localizedText("INSTALLER_HEADER_USER_AUTHENTICATION_DECLINED"),
              StringAttributes::headerAttributesForWhiteTheme());
    w.descriptionField->configureForDescriptionWhiteTheme();
    w.descriptionField->setText(
        localizedText("INSTALLER_DESCRIPTION_USER_AUTHENTICATION_DECLINED"));
    w.descriptionField->set_hidden(false);
    setMainButton(w, localizedText("INSTALLER_RETRY_BUTTON"));
    w.button->accessibilityLabel = localizedText("INSTALLER_RETRY_BUTTON");
    // clickOnSecondaryButton quits both in the requesting and in the declined state, so this
    // button works under either.
    setSecondaryButton(w, localizedText("INSTALLER_CLOSE_BUTTON"), kStylePlain,
                       [this](appkit::Button&) { clickOnSecondaryButton(); });
    _setStatusImage("Unsupported-OS", true);
    hideDownloadControls(w);
    applyLayout(w, {140, 352, 48, 24, true});
  });
}

// Unlike the other screens, this one runs at once when called on the main thread and queues itself
// only from another thread.
void AppDelegate::_showIncompatibleTessovVersionUI() {
  if (!cf::RunLoop::is_main_thread()) {
    onMainQueue([this] { _showIncompatibleTessovVersionUI(); });
    return;
  }
  // Checked after the move to the main thread, where the state is also set at the end. Of two
  // queued requests the second therefore finds the state set and leaves the screen alone, as does
  // a retry that meets the same version again.
  if (state() == kStateIncompatibleTessov) return;
  MainWindow& w = mainWindow();
  w.mainView->setBackgroundColor(DALVOColor::offWhiteColor());
  setHeader(w, _withBrand(localizedText("INSTALLER_HEADER_INCOMPATIBLE_OPTIONS_VERSION")),
            StringAttributes::headerAttributesForWhiteTheme());
  const std::string linkText = localizedText("INSTALLER_OPTIONS_LINK_TEXT");
  // Puts the link on a line of its own by adding a break before its text: "See Options" becomes
  // "See " and, below it, "Options". The link text itself stays whole, so setText can still be
  // given it as the part to link.
  const std::string description =
      replacedAll(localizedText("INSTALLER_DESCRIPTION_INCOMPATIBLE_OPTIONS_VERSION"), linkText,
                  "\n" + linkText);
  w.descriptionField->configureForDescriptionWhiteTheme();
  w.descriptionField->setText(description, linkText, localizedText("INSTALLER_OPTIONS_LINK_URL"));
  setMainButton(w, localizedText("INSTALLER_UPDATED_RETRY_BUTTON"));
  w.button->accessibilityLabel = localizedText("INSTALLER_UPDATED_RETRY_BUTTON");
  setSecondaryButton(w, localizedText("INSTALLER_CLOSE_BUTTON"), kStylePlain,
                     [this](appkit::Button&) { clickOnSecondaryButton(); });
  _setStatusImage("Unsupported-OS", true);
  hideDownloadControls(w);
  applyLayout(w, {140, 352, 48, 40, true});
  setState(kStateIncompatibleTessov);
}

// Shows a screen without the work that normally leads to it. Only the welcome and legacy screens
// set a state themselves; on the others a click on the main button acts on whatever state is
// current.
void AppDelegate::_showTestScreen(const std::string& name) {
  KELV_LOG_INFO("Showing screen '%s' in test mode\n", name.c_str());
  if (name == "welcome") {
    _showStartupUI();
  } else if (name == "installed") {
    _showAlreadyInstalledUI();
  } else if (name == "legacy") {
    _showIncompatibleTessovVersionUI();
  } else if (name == "initializing") {
    _showDownloadInitializingUI();
  } else if (name == "downloading") {
    _showDownloadingUI();
  } else if (name == "downloadretry" || name == "installing") {
    _showDownloadedUI();
  } else if (name == "connectionerror") {
    // The "[Test]" mark lets these reports be told apart from those of real runs.
    SentryInstaller::captureMessage("[Test] Connection error", Level::error);
    _showGenericErrorUIWithTitle("connectionerror", "connectionerror message",
                                 "connectionerror button");
  } else if (name == "interneterrror") {
    SentryInstaller::captureMessage("[Test] Internet error", Level::error);
    _showNoInternetErrorUI();
  } else {
    KELV_LOG_INFO(
        "INVALID PAGE NAMEPlease use one of these screen names: 'welcome', 'os', 'legacy', "
        "'downloading', 'downloadingretry', 'installed', 'installing', 'connectionerror', "
        "'interneterror'\n");
  }
}

// ---------------------------------------------------------------------------------------------
// Buttons

void AppDelegate::clickButton() {
  SentryInstaller::addBreadcrumb("User clicked action buttton. Button callback. State: " +
                                 std::to_string(state()));
  // Each road a click starts takes the installer lock first: a test screen's run has none yet,
  // and one that cannot have it is refused here, with the store and the suite's processes left
  // alone.
  switch (state()) {
    case kStateAuthenticationDeclined:
      _requestUserAuthenticationFotRootAccess();
      break;
    case kStateIncompatibleTessov:
      if (_takeInstallerLockForButton()) _updateUIBasedOnValidationSequence();
      break;
    case kStatePipelineError:
    case kStateWelcome:
      // The lock comes before the screen change, so a refused click leaves the current screen
      // standing. The initializing screen is only queued here and appears on a later turn of the
      // main queue, after _download has been called.
      if (!_takeInstallerLockForButton()) break;
      _showDownloadInitializingUI();
      _download();
      break;
    case kStateCleanupFailed:
    case kStateAnotherInstallerRunning:
      _quit();
      break;
    case kStateDownloaded:
      if (_takeInstallerLockForButton()) _install();
      break;
    default:
      break;
  }
}

// Quits from the access and the version screens and does nothing in other states. On the generic
// error screens the same button has the report handler instead, so this method is not reached from
// there.
void AppDelegate::clickOnSecondaryButton() {
  const std::int32_t current = state();
  if (current == kStateRequestingRootAccess || current == kStateAuthenticationDeclined) {
    KELV_LOG_INFO("Installer requires root access - close installer by user\n");
    _quit();
  } else if (current == kStateIncompatibleTessov) {
    KELV_LOG_INFO("Incomaptable Tessov version - close installer by user\n");
    _quit();
  }
}

void AppDelegate::clickOnSendErrorReport(appkit::Button& sender) {
  // The dialog may answer after this method has returned, so the callback keeps a pointer to the
  // button, which has to live at least as long as the dialog.
  appkit::Button* button = &sender;
  SentryInstaller::showSendErrorLogsDialog(*mainWindow().window, [button](bool sent) {
    // A cancelled or failed report leaves the button usable, so the user can try again.
    if (!sent) return;
    // Dims the button and takes its action away, so one error screen sends at most one report.
    // setSecondaryButton restores both for the next screen.
    button->layer().opacity = 0.5;
    button->set_action(nullptr);
  });
}

// ---------------------------------------------------------------------------------------------
// Licence window

void AppDelegate::onDisplayModal(const std::string& fileName) {
  SentryInstaller::addBreadcrumb("Displaying EULA modal.");
  // Stored before the position is worked out, because getModalWindowCenteredPosition reads the
  // modal's frame through this member. A controller left from an earlier link is destroyed here
  // along with its window.
  m_endUserModalWindowController = std::make_unique<EndUserModalController>(fileName);
  CenteredWindow& window = m_endUserModalWindowController->window();
  window.setPosition(getModalWindowCenteredPosition());
  window.center();
  appkit::run_modal_for_window(window);
}

// Centres the modal's frame on the main window's frame. With the main window at (100, 200) sized
// 800 by 600 and a modal of 400 by 300, the origin is 100 + 400 / 2 = 300 and 200 + 300 / 2 = 350.
// A modal wider than its parent gets an origin left of it.
appkit::Point AppDelegate::getModalWindowCenteredPosition() {
  if (!m_endUserModalWindowController) return {0, 0};
  const appkit::Rect main = mainWindow().window->frame();
  const appkit::Rect modal = m_endUserModalWindowController->window().frame();
  return {main.x() + (main.width() - modal.width()) / 2,
          main.y() + (main.height() - modal.height()) / 2};
}

void AppDelegate::alignModalWithParent() {
  // Tests only that a controller exists. It is kept after the modal ends, so the licence window
  // goes on following the main one until another replaces it.
  if (!m_endUserModalWindowController) return;
  m_endUserModalWindowController->window().set_frame_origin(getModalWindowCenteredPosition());
}

void AppDelegate::windowDidMove() { alignModalWithParent(); }

void AppDelegate::openBrowserWithURL(const std::string& url) { appkit::workspace_open(url); }

// ---------------------------------------------------------------------------------------------
// Driver

namespace {

// Accepts a word only if strtod consumes all of it: "12.5" and "1e3" pass, while "12px" stops at
// the p and an empty word converts nothing, and both give nullopt.
std::optional<double> number(const std::string& word) {
  char* end = nullptr;
  const double value = std::strtod(word.c_str(), &end);
  if (end == word.c_str() || *end != '\0') return std::nullopt;
  return value;
}

}  // namespace

// Registers commands that operate the window from a script. Each handler checks its word count and
// returns false, without acting, for a wrong count, an unknown target or a bad number.
void AppDelegate::addDriverCommands(appkit::Driver& driver) {
  using Words = std::vector<std::string>;
  driver.add_clock_commands();
  driver.set_command("click", [this](const Words& words) {
    if (words.size() != 1) return false;
    MainWindow& w = mainWindow();
    MainButton* target = words[0] == "button"            ? w.button
                         : words[0] == "secondaryButton" ? w.secondaryButton
                                                         : nullptr;
    // A hidden button is refused, as a user could not click it either; this also shows a script
    // that the expected screen is not up yet.
    if (!target || target->hidden()) return false;
    target->perform_click();
    return true;
  });
  driver.set_command("follow-link", [this](const Words& words) {
    if (words.size() != 2) return false;
    MainWindow& w = mainWindow();
    WebKitTextField* label = words[0] == "descriptionField"     ? w.descriptionField
                             : words[0] == "privacyPolicyField" ? w.privacyPolicyField
                                                                : nullptr;
    if (!label || label->hidden()) return false;
    label->renderer()->navigate(words[1]);
    return true;
  });
  driver.set_command("close", [this](const Words& words) {
    if (!words.empty()) return false;
    // Sets off the will-close observer from mainWindow(), so this command can end the program.
    mainWindow().window->close();
    return true;
  });
  driver.set_command("move", [this](const Words& words) {
    if (words.size() != 2) return false;
    const auto x = number(words[0]);
    const auto y = number(words[1]);
    if (!x || !y) return false;
    mainWindow().window->set_frame_origin({*x, *y});
    return true;
  });
  driver.set_command("snapshot", [this](const Words& words) {
    if (!words.empty()) return false;
    const std::string text = appkit::snapshot(*mainWindow().window);
    // Written by length and flushed at once, so a reader on the other end of a pipe gets the
    // snapshot before the next command runs.
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return true;
  });
  driver.set_command("wait", [](const Words& words) {
    if (words.size() != 1) return false;
    const auto ms = number(words[0]);
    if (!ms || *ms < 0) return false;
    // The deadline is real time from the steady clock, independent of the loop's clock. The cast
    // is needed because fractional milliseconds do not convert implicitly to the clock's whole
    // ticks.
    const auto end = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double, std::milli>(*ms));
    // Turns of the loop that never block on its clock, which may be a manual one.
    do {
      // The body runs before the deadline is tested, so "wait 0" still gives queued screen work
      // one turn. The one-millisecond sleep keeps the polling from using a full core.
      cf::RunLoop::main()->run_in_mode(cf::kDefaultMode, cf::RunLoopClock::duration::zero(), false);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } while (std::chrono::steady_clock::now() < end);
    return true;
  });
}
