// The window's buttons by screen state, the feedback button, and the licence window over the main
// window.
#include "SendErrorLogsDialogController.h"
#include "SentryInstaller.h"
#include "compat/appkit/application.h"
#include "compat/appkit/driver.h"
#include "compat/core/host.h"
#include "controls/DALVOAlert.h"
#include "named_mutex/root_lock.h"
#include "support/require.h"
#include "window_support.h"

using namespace window_testing;

namespace {

using ButtonsTest = WindowTest;

TEST_F(ButtonsTest, ButtonsActByState) {
  const struct {
    std::int32_t state;
    std::vector<std::string> main;
    std::vector<std::string> second;
  } cases[] = {
      {-6, {}, {"_quit"}},
      {-5, {"_requestUserAuthenticationFotRootAccess"}, {"_quit"}},
      {-4, {"_updateUIBasedOnValidationSequence"}, {"_quit"}},
      {-2, {"_download"}, {}},
      {-1, {"_quit"}, {}},
      {0, {"_download"}, {}},
      {1, {}, {}},
      {2, {"_install"}, {}},
      {3, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    renew();
    delegate->recordValidation = true;
    delegate->setState(c.state);
    window().button->perform_click();
    EXPECT_EQ(delegate->calls, c.main);
    EXPECT_EQ(crash.breadcrumbs().back(),
              "User clicked action buttton. Button callback. State: " + std::to_string(c.state));
    delegate->calls.clear();
    delegate->clickOnSecondaryButton();
    EXPECT_EQ(delegate->calls, c.second);
  }
}

// The main button's roads (the validation sequence again, the download, the install) take the
// installer lock first; a test screen's run holds none yet. While another installer holds it, each
// is refused on the error screen, whose button quits with 1. Once the lock is free, a click takes
// it for the rest of the run and starts its road.
TEST_F(ButtonsTest, RoadsOfTheMainButtonAreRefusedWhileAnotherInstallerHoldsTheLock) {
  kelv::util::root_lock other("kelvpilvex_installer");
  ASSERT_EQ(other.try_lock(), kelv::util::root_lock::result::held) << other.error().message();
  for (const std::int32_t state : {-4, -2, 0, 2}) {
    SCOPED_TRACE(state);
    renew();
    delegate->recordValidation = true;
    start();
    delegate->setState(state);
    window().button->perform_click();
    EXPECT_TRUE(delegate->calls.empty());
    EXPECT_EQ(delegate->state(), AppDelegate::kStateAnotherInstallerRunning);
    EXPECT_EQ(delegate->terminationStatus(), AppDelegate::kExitFailure);
    expect_golden("another_installer.txt", shown());
    window().button->perform_click();
    EXPECT_EQ(delegate->calls, std::vector<std::string>{"_quit"});
  }

  other.unlock();
  renew();
  start();
  delegate->setState(AppDelegate::kStateWelcome);
  window().button->perform_click();
  EXPECT_EQ(delegate->calls, std::vector<std::string>{"_download"});
  EXPECT_EQ(delegate->terminationStatus(), AppDelegate::kExitSuccess);
  EXPECT_EQ(other.try_lock(), kelv::util::root_lock::result::busy) << "the run keeps it";
}

// Starting (or retrying) the download shows the initialising screen first.
TEST_F(ButtonsTest, InstallShowsTheInitialisingScreen) {
  start();
  delegate->_showStartupUI();
  ManualTime::pump();
  window().button->perform_click();
  EXPECT_EQ(delegate->calls, std::vector<std::string>{"_download"});
  // What the initialising screen does not set stays as the welcome screen left it.
  expect_golden("initializing_after_welcome.txt", shown());
}

TEST_F(ButtonsTest, DeclinedScreenIsLeftAloneWhileAskingAgain) {
  start();
  delegate->_showStartupUI();
  const std::string before = shown();
  delegate->setState(AppDelegate::kStateRequestingRootAccess);
  delegate->_showAuthenticationDeclinedErrorUI();
  EXPECT_EQ(shown(), before);
  delegate->setState(AppDelegate::kStateAuthenticationDeclined);
  delegate->_showAuthenticationDeclinedErrorUI();
  expect_golden("declined.txt", shown());
  EXPECT_EQ(window().button->accessibilityLabel, "Try Again");
  EXPECT_EQ(window().secondaryButton->accessibilityLabel, "Close");
  window().secondaryButton->perform_click();
  EXPECT_EQ(delegate->calls, std::vector<std::string>{"_quit"});
}

TEST_F(ButtonsTest, ErrorScreenLabelsItsButtonByState) {
  start();
  for (const auto& [state, label] :
       {std::pair<std::int32_t, const char*>{-2, "Try Again Button"}, {-1, "Close Button"}}) {
    delegate->setState(state);
    delegate->_showGenericErrorUI();
    ManualTime::pump();
    EXPECT_EQ(window().button->accessibilityLabel, label);
    EXPECT_EQ(window().secondaryButton->accessibilityLabel, "Send error logs");
  }
}

// The send-logs dialog asked for without a window opens as a sheet on the application's main
// window, and on the installer's window while no window is main.
TEST_F(ButtonsTest, SendLogsDialogWithoutAWindowGoesOnTheMainWindow) {
  struct Reset {
    ~Reset() { SentryInstaller::reset(); }
  } reset;
  start();
  const auto parent_of_dialog = [] {
    SentryInstaller::showSendErrorLogsDialog([](bool) {});
    ManualTime::pump();
    auto* dialog = SentryInstaller::logsModalController();
    if (!dialog) return static_cast<appkit::Window*>(nullptr);
    appkit::Window* parent = dialog->window().sheet_parent();
    dialog->buttonCancel->perform_click();
    ManualTime::pump();
    EXPECT_EQ(SentryInstaller::logsModalController(), nullptr);
    return parent;
  };
  delegate->displayUI();
  EXPECT_EQ(parent_of_dialog(), window().window.get());
  appkit::Window other;
  other.make_key_and_order_front();
  EXPECT_EQ(parent_of_dialog(), &other);
}

// Feedback sent from the error screen dims its button and leaves it inert; the next error screen
// restores it.
TEST_F(ButtonsTest, FeedbackButtonIsSpentAfterSendingUntilTheNextErrorScreen) {
  struct Reset {
    ~Reset() { SentryInstaller::reset(); }
  } reset;
  start();
  delegate->displayUI();
  delegate->setState(-2);
  delegate->_showGenericErrorUI();
  ManualTime::pump();
  MainButton& feedback = *window().secondaryButton;

  feedback.perform_click();
  ManualTime::pump();
  auto* dialog = SentryInstaller::logsModalController();
  ASSERT_NE(dialog, nullptr);
  dialog->typeText("the download stops");
  dialog->buttonSend->perform_click();
  auto sent = SentryInstaller::feedbackSentAlert();
  ASSERT_NE(sent, nullptr);
  EXPECT_EQ(feedback.layer().opacity, 1);
  sent->buttonOK->perform_click();
  sent.reset();
  EXPECT_EQ(feedback.layer().opacity, 0.5);

  feedback.perform_click();
  ManualTime::pump();
  EXPECT_EQ(SentryInstaller::logsModalController(), nullptr);

  delegate->_showGenericErrorUI();
  ManualTime::pump();
  EXPECT_EQ(feedback.layer().opacity, 1);
  feedback.perform_click();
  ManualTime::pump();
  ASSERT_NE(SentryInstaller::logsModalController(), nullptr);
  SentryInstaller::logsModalController()->buttonCancel->perform_click();
  ManualTime::pump();
  EXPECT_EQ(SentryInstaller::logsModalController(), nullptr);
}

// With offline depots both welcome links open the licence window over the main window, which
// follows the main window and ends the modal run when it closes.
TEST_F(ButtonsTest, OfflineLinksOpenTheLicenceWindowOverTheMainWindow) {
  delegate->offlineArchive = root / "depots.zip";
  start();
  delegate->displayUI();
  delegate->_showStartupUI();
  ManualTime::pump();

  const struct {
    WebKitTextField* label;
    const char* link;
    const char* file;
  } cases[] = {{window().descriptionField, "DISPLAY_OFFLINE_EULA", "OfflineEULA"},
               {window().privacyPolicyField, "OFFLINE_PRIVACY_POLICY", "OfflinePrivacyPolicy"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    bool checked = false;
    cf::RunLoop::main()->post([&] {
      auto* controller = delegate->endUserModalWindowController();
      if (!controller) {
        ADD_FAILURE() << "no licence window";
        appkit::stop_modal(0);
        return;
      }
      EXPECT_EQ(controller->filename, c.file);
      auto& licence = controller->window();
      const auto main = window().window->frame();
      EXPECT_EQ(licence.frame().origin,
                (appkit::Point{main.x() + (main.width() - licence.frame().width()) / 2,
                               main.y() + (main.height() - licence.frame().height()) / 2}));
      expect_golden(std::string("licence_") + c.file + ".txt", appkit::snapshot(licence));
      window().window->set_frame_origin({100, 50});
      EXPECT_EQ(licence.frame().origin,
                (appkit::Point{100 + (main.width() - licence.frame().width()) / 2,
                               50 + (main.height() - licence.frame().height()) / 2}));
      checked = true;
      licence.close();
    });
    EXPECT_FALSE(c.label->renderer()->navigate(c.link));
    EXPECT_TRUE(checked);
    EXPECT_FALSE(appkit::modal_running());
    window().window->center();
  }
}

// Without offline depots the licence link opens its web address for the person at the screen and
// no privacy link is shown; the older-application link starts a line of its own.
TEST_F(ButtonsTest, OnlineLinksOpenTheirAddresses) {
  start();
  delegate->_showStartupUI();
  ManualTime::pump();
  EXPECT_TRUE(window().privacyPolicyField->hidden());
  const std::string eula = "https://www.kelvora.invalid/legal/eula/";
  const std::string options = "https://www.kelvora.invalid/tessov/";
  EXPECT_NE(window().descriptionField->text().find("<a href=\"" + eula + "\">"), std::string::npos);

  delegate->_showIncompatibleTessovVersionUI();
  EXPECT_NE(window().descriptionField->text().find("<br><a href=\"" + options +
                                                   "\">Download Tessov 8.54 or newer</a>"),
            std::string::npos);

  KELV_REQUIRE(kelv::testing::needs::non_root());
  kelv::compat::register_tool("/usr/bin/open", KELV_OPEN_TOOL);
  struct Restore {
    ~Restore() { kelv::compat::register_tool("/usr/bin/open", "/usr/bin/open"); }
  } restore;
  renew();
  start();
  delegate->_showStartupUI();
  ManualTime::pump();
  EXPECT_FALSE(window().descriptionField->renderer()->navigate(eula));
  delegate->_showIncompatibleTessovVersionUI();
  EXPECT_FALSE(window().descriptionField->renderer()->navigate(options));
  const std::string uid = std::to_string(::getuid());
  EXPECT_EQ(kelv::testing::read_file(root / "var/log/kelv-open.log"),
            "{\"arguments\":[\"" + eula + "\"],\"uid\":" + uid + "}\n{\"arguments\":[\"" + options +
                "\"],\"uid\":" + uid + "}\n");
}

// The window as a person (or a driver script) uses it.
TEST_F(ButtonsTest, DriverCommandsActOnTheMainWindow) {
  appkit::Driver driver;
  delegate->addDriverCommands(driver);
  start();
  delegate->displayUI();
  delegate->_showStartupUI();
  ManualTime::pump();
  EXPECT_FALSE(driver.run_line("click secondaryButton"));  // hidden
  EXPECT_FALSE(driver.run_line("move 1"));
  EXPECT_TRUE(driver.run_line("move 100 50"));
  EXPECT_EQ(window().window->frame().origin, (appkit::Point{100, 50}));
  testing::internal::CaptureStdout();
  EXPECT_TRUE(driver.run_line("snapshot"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), appkit::snapshot(*window().window));
  EXPECT_TRUE(driver.run_line("click button"));
  EXPECT_TRUE(driver.run_line("wait 1"));
  EXPECT_EQ(delegate->calls, std::vector<std::string>{"_download"});
  EXPECT_FALSE(window().deviceBannerContainer->hidden());
  EXPECT_TRUE(driver.run_line("close"));
  EXPECT_EQ(delegate->calls, (std::vector<std::string>{"_download", "_quit"}));
}

// Displayed, the window comes to the front over windows shown after it was made, becomes key and
// main with its zoom button hidden, and the application comes to the front once, over the others.
// Closing it quits.
TEST_F(ButtonsTest, DisplayedWindowIsKeyAndMainAndClosingItQuits) {
  auto& application = appkit::Application::shared();
  const int activations = application.activation_count();
  appkit::Window* const shown = window().window.get();
  appkit::Window newer;
  newer.order_front();
  start();
  EXPECT_TRUE(shown->visible());
  EXPECT_EQ(appkit::key_window(), shown);
  EXPECT_EQ(appkit::main_window(), shown);
  EXPECT_TRUE(shown->zoom_button_hidden());
  EXPECT_FALSE(newer.zoom_button_hidden());
  EXPECT_EQ(application.activation_count(), activations + 1);
  EXPECT_TRUE(application.last_activation_ignored_other_apps());
  shown->close();
  EXPECT_EQ(delegate->calls, std::vector<std::string>{"_quit"});
  EXPECT_EQ(appkit::main_window(), nullptr);
}

}  // namespace
