/*
 * Drives the crash report dialog and the send-logs sheet through their buttons and text fields,
 * and checks what the user sees and what is reported back. Clicks are made in code, and layouts
 * are compared with golden snapshots. Whatever runs on the main loop, such as a question asked
 * from another thread or a sheet opened by SentryInstaller, needs that loop pumped before its
 * result can be seen. The crash client and SentryInstaller keep global state, which sheet_fixture
 * closes and resets after each test that uses it.
 */
#include <unistd.h>

#include <thread>

#include "CrashReportDialogController.h"
#include "SendErrorLogsDialogController.h"
#include "compat/appkit/driver.h"
#include "compat/core/host.h"
#include "controls/DALVOAlert.h"
#include "controls/DALVOColor.h"
#include "dalvo/application.h"
#include "reporting_support.h"
#include "support/host_root.h"
#include "support/require.h"

namespace appkit = kelv::compat::appkit;
namespace crashclient = kelv::compat::crashclient;
using namespace crash_testing;

namespace {

TEST(LinkMarkers, OnlyAFilledPairMakesALink) {
  using Range = LinkedText::Range;
  // The range refers to the shown text, after the markers are gone: "Read our " is 9 units long
  // and "policy" 6, hence {9, 6}. Markers disappear in each case, even where they make no link
  // because they are empty, reversed or unclosed.
  const struct {
    const char* text;
    const char* shown;
    std::optional<Range> link;
  } cases[] = {
      {"no markers", "no markers", std::nullopt},
      {"<link>P</link> x", "P x", Range{0, 1}},
      {"<link></link>x", "x", std::nullopt},
      {"Read our <link>policy</link>.", "Read our policy.", Range{9, 6}},
      {"</link>a<link>b", "ab", std::nullopt},
      {"<link>open only", "open only", std::nullopt},
      // Ranges count UTF-16 units: "é" one, the emoji two.
      {"\xC3\xA9\xF0\x9F\x98\x80<link>P</link>", "\xC3\xA9\xF0\x9F\x98\x80P", Range{3, 1}},
  };
  for (const auto& c : cases) {
    const LinkedText result = removeLinkMarkers(c.text);
    EXPECT_EQ(result.text, c.shown) << c.text;
    EXPECT_EQ(result.link, c.link) << c.text;
  }
}

crashclient::event_ptr fixture_event() {
  auto event = std::make_shared<crashclient::event>(crashclient::level::fatal);
  event->set_message("boom");
  // The extra is itself JSON text, which lets the report test check that it appears as a nested
  // object and not as an escaped string.
  event->set_extra("device", R"({"model":"K1","ports":[1,2]})");
  return event;
}

TEST(CrashReportDialog, ReportShowsOneLinePerMemberOfTheEvent) {
  const auto event = fixture_event();
  CrashReportDialogController dialog(event);
  // The id and time differ for each event, so the expected text takes them from the event itself.
  // The time may be serialised as a string or a number, and both forms are handled below.
  const auto serialised = nlohmann::json::parse(event->serialize());
  // Members come in alphabetical order, one per line. A nested value is printed as compact JSON
  // between plain quotes, without escaping the quotes inside it, so the report is meant for
  // reading and not for parsing.
  const std::string expected =
      "\"event_id\": \"" + event->event_id() +
      "\"\n"
      "\"extra\": \"{\"device\":{\"model\":\"K1\",\"ports\":[1,2]}}\"\n"
      "\"level\": \"fatal\"\n"
      "\"message\": \"{\"formatted\":\"boom\"}\"\n"
      "\"timestamp\": \"" +
      (serialised["timestamp"].is_string() ? serialised["timestamp"].get<std::string>()
                                           : serialised["timestamp"].dump()) +
      "\"\n";
  EXPECT_EQ(dialog.prepareReportDetails(), expected);
  // The window has to be asked for before the controls are used, here and in the tests below.
  dialog.window();
  EXPECT_EQ(dialog.reportInfoTextView->string(), expected);
  EXPECT_TRUE(dialog.reportInfoTextView->is_first_responder());

  CrashReportDialogController empty(nullptr);
  EXPECT_EQ(empty.prepareReportDetails(), "(empty or failed to serialialize the event)");
}

TEST(CrashReportDialog, ExpanderTogglesTheReportAndCaptionClicksIt) {
  brand_faces faces;
  CrashReportDialogController dialog(fixture_event());
  dialog.window();
  struct State {
    bool hidden;
    double height;
    double top;
    std::string image;
    bool operator==(const State&) const = default;
  };
  // Reads the controls afresh at each call, so one comparison covers visibility, both constraints
  // and the button's image together.
  const auto state = [&] {
    return State{
        dialog.reportInfoScrollView->hidden(), dialog.reportInfoScrollViewHeightConstraint.constant,
        dialog.reportInfoScrollViewTopConstraint.constant, dialog.reportInfoShowButton->imageName};
  };
  const State folded{true, 10, 0, "ExpanderDown.png"};
  EXPECT_EQ(state(), folded);
  dialog.labelErrorDetails->click();  // the caption clicks the expander
  EXPECT_EQ(state(), (State{false, 120, 10, "ExpanderUp.png"}));
  // The constraint's new constant must also have reached the actual frame, not just the stored
  // number.
  EXPECT_EQ(dialog.reportInfoScrollView->frame().height(), 120);
  dialog.reportInfoShowButton->perform_click();
  EXPECT_EQ(state(), folded);

  // The caption is as wide as its text in the face and size it shows, plus 5.
  const appkit::AttributedString caption{
      "Show error details", {std::nullopt, appkit::Font{kLightFace, 14}, std::nullopt}};
  // Rules out a text measured as 0 wide, with which the next check could pass on the margin of 5
  // alone.
  EXPECT_GT(caption.size().width, 0);
  EXPECT_EQ(dialog.labelErrorDetails->frame().width(), caption.size().width + 5);
}

TEST(CrashReportDialog, LooksAsDesignedWithThePrivacyLink) {
  brand_faces faces;
  kelv::testing::host_root root;
  CrashReportDialogController dialog(nullptr);  // an event's id and time differ every run
  auto& window = dialog.window();
  window.order_front();
  expect_golden("crash_report_dialog.txt", appkit::snapshot(window));
  EXPECT_EQ(HexConversion::hex(dialog.buttonSend->layer().background_color), "#814EFAFF");
  const auto& links = dialog.labelDetails->links();
  ASSERT_EQ(links.size(), 1u);
  const std::string shown = dialog.labelDetails->string();
  // The link's range counts UTF-16 units while find() counts bytes, so the text before the link is
  // converted to units first. The two differ as soon as a character outside ASCII comes before the
  // link.
  EXPECT_EQ(utf16Length(shown.substr(0, shown.find("Privacy Policy"))), links[0].range.location);
  EXPECT_EQ(links[0].range.length, 14u);
  EXPECT_EQ(links[0].url, kelv::configuration::application::privacy_policy_url());
  EXPECT_EQ(links[0].font, (appkit::Font{kRegularFace, 14}));
  EXPECT_EQ(dialog.labelDetails->linkColor, DALVOColor::lilaColor());
}

// The question from another thread waits for the main thread's modal run; the driver answers.
TEST(CrashReportDialog, BackgroundRequestWaitsForTheUsersAnswer) {
  // Closing the window without choosing counts as not sending.
  const struct {
    const char* command;
    bool send;
  } cases[] = {{"click buttonSend", true}, {"click buttonDontSend", false}, {"close", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    appkit::Driver driver;
    CrashReportDialogController* shown = nullptr;
    // A command that returns false counts as failed, which is what happens if it arrives before
    // the dialog is known or names another button.
    driver.set_command("click", [&](const std::vector<std::string>& words) {
      if (!shown || words.size() != 1) return false;
      if (words[0] == "buttonSend")
        shown->buttonSend->perform_click();
      else if (words[0] == "buttonDontSend")
        shown->buttonDontSend->perform_click();
      else
        return false;
      return true;
    });
    driver.set_command("close", [&](const std::vector<std::string>&) {
      if (shown) shown->window().close();
      return shown != nullptr;
    });
    // The observer refers to variables of this pass of the loop, so the previous one is put back
    // before they go out of scope.
    const auto previous =
        CrashReportDialogController::setModalObserver([&](CrashReportDialogController& dialog) {
          shown = &dialog;
          // The answer is posted and not given on the spot, so it runs from the loop once the
          // observer has returned.
          cf::RunLoop::current()->post([&] {
            if (!driver.run_line(c.command)) {
              ADD_FAILURE() << "the driver could not answer";
              shown->window().close();  // end the modal run all the same
            }
          });
        });
    // −1 stands for no answer yet. The value is written by the asking thread and read by this one,
    // hence the atomic.
    std::atomic<int> answer{-1};
    // The call blocks its thread until the dialog is answered, and the dialog runs on the main
    // thread. Joining before pumping would leave each thread waiting for the other.
    std::thread asker([&] { answer = SentryInstaller::showCrashReportModal(fixture_event()); });
    EXPECT_TRUE(pump_until([&] { return answer != -1; }));
    asker.join();
    CrashReportDialogController::setModalObserver(previous);
    EXPECT_EQ(answer, c.send ? 1 : 0);
  }
}

// A parent window and the files of one log folder for the send-logs sheet.
struct sheet_fixture {
  // Members are built before this body runs, so the files already land under the temporary root,
  // and the folder is registered before a dialog lists it.
  sheet_fixture() {
    kelv::testing::write_file(root / "logs/installer.log", "one");
    kelv::testing::write_file(root / "logs/updater.log", "two");
    SentryInstaller::addDirectoryWithAttachments(root / "logs");
    parent.order_front();
  }
  // This body runs before the members are destroyed, so the client is closed while its files' root
  // still exists.
  ~sheet_fixture() {
    kelv::compat::crashclient::close();
    SentryInstaller::reset();
  }
  brand_faces faces;
  kelv::testing::host_root root;
  appkit::Window parent{appkit::make_rect(0, 0, 800, 700)};
};

TEST(SendErrorLogsDialog, TypingStopsAtTheLimitAndSendWaitsForText) {
  sheet_fixture f;
  // The map goes from file name to the folder that holds it, and each entry becomes a row.
  auto dialog = std::make_shared<SendErrorLogsDialogController>(
      std::map<std::string, std::string>{{"a.log", "/x/"}, {"b.log", "/y/"}});
  std::vector<bool> results;
  dialog->showWindowAsSheet(f.parent, [&](bool sent) { results.push_back(sent); });
  EXPECT_EQ(dialog->numberOfRowsInTableView(), 2u);
  EXPECT_EQ(dialog->buttonSend->layer().opacity, 0.5);
  EXPECT_EQ(dialog->textCounterTextField->string(), "0/512");
  dialog->buttonSend->perform_click();
  EXPECT_EQ(dialog->window().sheet_parent(), &f.parent) << "send is inert while empty";

  // 511 units leave room for exactly one more, which sets up the edge cases that follow.
  EXPECT_TRUE(dialog->pasteText(std::string(511, 'a')));
  EXPECT_EQ(dialog->buttonSend->layer().opacity, 1);
  // 511 + 2 = 513 is over the limit of 512, so the emoji is refused whole instead of being split
  // into half a pair.
  EXPECT_FALSE(dialog->typeText("\xF0\x9F\x98\x80"));  // two units do not fit in one
  EXPECT_TRUE(dialog->typeText("b"));
  EXPECT_FALSE(dialog->typeText("c"));
  EXPECT_EQ(dialog->textCounterTextField->string(), "512/512");
  EXPECT_EQ(utf16Length(dialog->feedbackText()), 512u);
  // A replacement of the same size still fits; a longer paste is refused whole.
  EXPECT_TRUE(dialog->shouldChangeTextInRange({0, 2}, "xy"));
  // The replaced units are subtracted first: 512 − 2 + 3 = 513 is too long, while the two letters
  // above came to 512 again.
  EXPECT_FALSE(dialog->shouldChangeTextInRange({0, 2}, "xyz"));

  dialog->buttonSend->perform_click();
  // The callback has run once, with true, and the sheet has gone.
  EXPECT_EQ(results, std::vector<bool>{true});
  EXPECT_FALSE(dialog->window().visible());
}

TEST(SendErrorLogsDialog, CancelAsksOnlyWhenTextWasTyped) {
  sheet_fixture f;
  // Empty: false at once.
  auto empty =
      std::make_shared<SendErrorLogsDialogController>(std::map<std::string, std::string>{});
  std::vector<bool> results;
  empty->showWindowAsSheet(f.parent, [&](bool sent) { results.push_back(sent); });
  // A paste one unit over the limit is refused and not shortened. The text therefore stays empty,
  // and cancelling ends the sheet without a question.
  EXPECT_FALSE(empty->pasteText(std::string(513, 'a')));
  EXPECT_EQ(empty->feedbackText(), "");
  empty->buttonCancel->perform_click();
  EXPECT_EQ(results, std::vector<bool>{false});
  EXPECT_EQ(empty->cancelAlert.lock(), nullptr);

  // With text: the question; going back shows the sheet again with the text, closing ends it.
  results.clear();
  auto typed =
      std::make_shared<SendErrorLogsDialogController>(std::map<std::string, std::string>{});
  typed->showWindowAsSheet(f.parent, [&](bool sent) { results.push_back(sent); });
  typed->typeText("it hangs");
  typed->buttonCancel->perform_click();
  // The controller hands out a weak pointer, so the test locks it to keep the question alive while
  // using it.
  auto question = typed->cancelAlert.lock();
  ASSERT_NE(question, nullptr);
  expect_golden("cancel_alert.txt", appkit::snapshot(question->window()));
  EXPECT_FALSE(typed->window().visible());
  question->buttonOK->perform_click();  // go back
  EXPECT_EQ(typed->window().sheet_parent(), &f.parent);
  EXPECT_EQ(typed->feedbackText(), "it hangs");
  // Going back is not an answer: the callback waits until the sheet really ends.
  EXPECT_TRUE(results.empty());
  typed->buttonCancel->perform_click();
  // The pointer is fetched again because the second cancel asks anew.
  question = typed->cancelAlert.lock();
  ASSERT_NE(question, nullptr);
  question->buttonCancel->perform_click();  // close
  EXPECT_EQ(results, std::vector<bool>{false});
  EXPECT_FALSE(typed->window().visible());
}

TEST(SendErrorLogsDialog, SendingFromTheInstallerGoesOutOnceWithTheFeedback) {
  sheet_fixture f;
  SentryInstaller::startup(true, false);
  // The message is captured before the sheet opens, so there is an event to which the feedback can
  // be attached.
  SentryInstaller::captureMessage("unpack failed", SentryInstaller::Level::error);
  std::vector<bool> results;
  SentryInstaller::showSendErrorLogsDialog(f.parent, [&](bool done) { results.push_back(done); });
  // The sheet is opened from the main loop and not within the call, so the loop has to run before
  // the controller exists.
  ASSERT_TRUE(pump_until([] { return SentryInstaller::logsModalController() != nullptr; }));
  auto* dialog = SentryInstaller::logsModalController();
  expect_golden("send_logs_dialog.txt", appkit::snapshot(dialog->window()));
  // These are the two files that the fixture wrote, each with the folder that was registered for
  // them.
  EXPECT_EQ(dialog->logsList,
            (std::map<std::string, std::string>{{"installer.log", f.root / "logs/"},
                                                {"updater.log", f.root / "logs/"}}));

  // A second request while one is open does nothing.
  SentryInstaller::showSendErrorLogsDialog(f.parent, [&](bool done) { results.push_back(done); });
  // Gives the loop one turn without waiting, so that a second sheet, if one had been queued, would
  // show up in the next check.
  cf::RunLoop::main()->run_in_mode(cf::kDefaultMode, std::chrono::milliseconds(0), false);
  EXPECT_EQ(SentryInstaller::logsModalController(), dialog);

  dialog->typeText("hi");
  dialog->buttonSend->perform_click();
  EXPECT_EQ(SentryInstaller::logsModalController(), nullptr);
  const auto reports = spooled_of_type("user_report");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["comments"], "hi");
  const auto events = spooled_of_type("event");
  ASSERT_EQ(events.size(), 1u);
  // The feedback names the event by its id, which is how the two belong together. The size checks
  // above make sure that neither went out twice.
  EXPECT_EQ(reports[0]["event_id"], events[0]["event_id"]);

  auto sent = SentryInstaller::feedbackSentAlert();
  ASSERT_NE(sent, nullptr);
  expect_golden("sent_alert.txt", appkit::snapshot(sent->window()));
  // The caller hears nothing until the confirmation is dismissed, although the report has already
  // been spooled.
  EXPECT_TRUE(results.empty());
  sent->buttonOK->perform_click();
  EXPECT_EQ(results, std::vector<bool>{true});
  // The test holds the last reference to the alert, so releasing it must make the accessor return
  // null.
  sent.reset();
  EXPECT_EQ(SentryInstaller::feedbackSentAlert(), nullptr);
}

// The open buttons open their row's folder and the caption's link the privacy page, both for the
// person at the screen.
TEST(SendErrorLogsDialog, OpenButtonsAndPrivacyLinkGoThroughTheWorkspace) {
  // The log records the uid for which the tool ran, and the expected text assumes that it is the
  // one of this process.
  KELV_REQUIRE(kelv::testing::needs::non_root());
  sheet_fixture f;
  kelv::compat::register_tool("/usr/bin/open", KELV_OPEN_TOOL);
  auto dialog = std::make_shared<SendErrorLogsDialogController>(
      std::map<std::string, std::string>{{"a.log", "/first/"}, {"b.log", "/second/"}});
  dialog->window();
  std::vector<appkit::Button*> open_buttons;
  // The row buttons are not fields of the controller, so they are looked up in the table: a cell
  // with this outlet name holds its button as first subview.
  for (const auto& cell : dialog->logsListTableView->subviews()) {
    if (cell->outlet() == "LogFileOpen") {
      open_buttons.push_back(static_cast<appkit::Button*>(cell->subviews().at(0).get()));
    }
  }
  ASSERT_EQ(open_buttons.size(), 2u);
  // The tag is the row number, which links a button to its folder: tag 1 is the second entry,
  // /second/.
  EXPECT_EQ(open_buttons[1]->tag(), 1);
  open_buttons[1]->perform_click();
  ASSERT_EQ(dialog->privacyTextView->links().size(), 1u);
  EXPECT_TRUE(dialog->privacyTextView->clickLink(0));
  const std::string uid = std::to_string(::getuid());
  // The log has one line per run of the tool, in the order of the clicks: first the folder, then
  // the privacy page.
  EXPECT_EQ(kelv::testing::read_file(f.root / "var/log/kelv-open.log"),
            "{\"arguments\":[\"/second/\"],\"uid\":" + uid + "}\n" + "{\"arguments\":[\"" +
                kelv::configuration::application::privacy_policy_url() + "\"],\"uid\":" + uid +
                "}\n");
  // The registration is not undone by the fixture, so the real path is put back here for later
  // tests.
  kelv::compat::register_tool("/usr/bin/open", "/usr/bin/open");
}

}  // namespace
