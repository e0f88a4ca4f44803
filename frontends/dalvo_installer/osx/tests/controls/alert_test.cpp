/*
 * Drives the alert and licence windows through their buttons, window closes and page loads, and
 * checks the answers, layout and lifetime that result. A modal alert blocks its caller, so its
 * press is queued on the run loop beforehand, while a sheet returns at once and is pressed
 * directly. One table of endings serves both the modal and the sheet lifetime test. The modal
 * observer, font faces and registered tools outlast a single window, so the tests that set them
 * also put them back.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <vector>

#include "compat/appkit/fonts.h"
#include "compat/core/host.h"
#include "compat/corefoundation/run_loop.h"
#include "compat/foundation/bundle.h"
#include "controls/DALVOAlert.h"
#include "controls/DALVOColor.h"
#include "support/files.h"
#include "support/host_root.h"
#include "support/require.h"

namespace appkit = kelv::compat::appkit;
namespace cf = kelv::compat::cf;
using appkit::make_rect;
using NavigationType = appkit::WebView::NavigationType;

namespace {

// Presses, from the running modal loop, what `press` chooses in each modal alert.
struct modal_presser {
  // The observer only queues the press, which then runs inside the modal loop it has to end. press
  // is captured by value because the constructor's parameter is gone by then; the controller is
  // captured by reference and must live until the queued call has run.
  explicit modal_presser(std::function<void(DALVOAlertController&)> press) {
    DALVOAlert::set_modal_observer([press](DALVOAlertController& controller) {
      cf::RunLoop::current()->post([press, &controller] { press(controller); });
    });
  }
  // Removes the observer, whose function may refer to locals of the test that is ending; a later
  // modal alert must not call it.
  ~modal_presser() { DALVOAlert::set_modal_observer({}); }
};

// The ways an alert ends: the kind of alert, what the person does, and the answer it gives.
struct Ending {
  const char* name;
  bool two_buttons;
  std::function<void(DALVOAlertController&)> press;
  bool result;
};
// Only the confirming button answers true; the second button and closing the window both answer
// false.
const std::vector<Ending>& endings() {
  static const std::vector<Ending> cases = {
      {"one button, confirmed", false, [](auto& c) { c.buttonOK->perform_click(); }, true},
      {"two buttons, confirmed", true, [](auto& c) { c.buttonOK->perform_click(); }, true},
      {"two buttons, second", true, [](auto& c) { c.buttonCancel->perform_click(); }, false},
      {"two buttons, window closed", true, [](auto& c) { c.window().close(); }, false},
  };
  return cases;
}

TEST(DALVOAlert, ModalRunsEndWithTheirButton) {
  for (const auto& c : endings()) {
    SCOPED_TRACE(c.name);
    // -1 is no real height: if the press never ran, a one-button row would fail the comparison
    // with 0 below, and the empty colour text would fail in every row.
    double cancel_height = -1;
    std::string ok_background;
    modal_presser presser([&](DALVOAlertController& controller) {
      // Read before the press, while the alert is still up; the caller gets back only the boolean,
      // never the controller.
      cancel_height = controller.buttonCancelHeightConstraint.constant;
      ok_background = HexConversion::hex(controller.buttonOK->layer().background_color);
      c.press(controller);
    });
    const bool result = c.two_buttons
                            ? DALVOAlert::showWithWithTwoButtons("Sure?", "Details", "Yes", "No")
                            : DALVOAlert::showWithWithOneButton("Done", "Details", "OK");
    EXPECT_EQ(result, c.result);
    // The one-button form keeps the second button but collapses it to height 0, and the two-button
    // form must not.
    EXPECT_EQ(cancel_height == 0, !c.two_buttons);
    EXPECT_EQ(ok_background, "#814EFAFF");
  }
}

TEST(DALVOAlert, SheetEndsOnceWithItsCompletion) {
  appkit::Window parent(make_rect(100, 100, 800, 600));
  std::vector<bool> results;
  auto closed = DALVOAlert::showWithTwoButtonsAsSheetWithCompletion(
      parent, "Send logs?", "Details", "Send", "Cancel", [&](bool ok) { results.push_back(ok); });
  EXPECT_EQ(closed->window().sheet_parent(), &parent);
  EXPECT_TRUE(closed->window().visible());
  closed->window().close();
  // The second close must not report again, so the results hold a single false.
  closed->window().close();
  EXPECT_EQ(results, std::vector<bool>{false});
  EXPECT_EQ(closed->window().sheet_parent(), nullptr);

  auto confirmed = DALVOAlert::showWithOneButtonAsSheetWithCompletion(
      parent, "Sent", "Details", "OK", [&](bool ok) { results.push_back(ok); });
  confirmed->buttonOK->perform_click();
  // The vector is shared by both sheets: the false is from the closed one, the true from this
  // button.
  EXPECT_EQ(results, (std::vector<bool>{false, true}));
  EXPECT_FALSE(confirmed->window().visible());
}

// A caller may drop the controller it gets back: the sheet keeps it until the sheet has ended,
// and the controller lives through the button press or window close that ends it (run under the
// address sanitizer, a use after free shows here).
TEST(DALVOAlert, DroppedSheetControllerOutlivesWhatEndsItsSheet) {
  appkit::Window parent(make_rect(100, 100, 800, 600));
  for (const auto& c : endings()) {
    SCOPED_TRACE(c.name);
    std::vector<bool> results;
    const auto record = [&](bool ok) { results.push_back(ok); };
    auto shown = c.two_buttons ? DALVOAlert::showWithTwoButtonsAsSheetWithCompletion(
                                     parent, "Sure?", "Details", "Yes", "No", record)
                               : DALVOAlert::showWithOneButtonAsSheetWithCompletion(
                                     parent, "Done", "Details", "OK", record);
    // Watches the controller without keeping it alive.
    std::weak_ptr<DALVOAlertController> weak = shown;
    DALVOAlertController& controller = *shown;
    shown.reset();
    // With the caller's pointer dropped, the sheet is what still owns the controller; without
    // that, the reference used next would dangle.
    ASSERT_FALSE(weak.expired());
    c.press(controller);
    EXPECT_EQ(results, std::vector<bool>{c.result});
    // The sheet lets go of the controller once it has ended, so nothing may still hold it after
    // the press.
    EXPECT_TRUE(weak.expired());
  }
}

TEST(DALVOAlert, DetailsAreAsTallAsTheirText) {
  // Ties the font name to a known file so that the text has real metrics to be measured with.
  appkit::register_font_face("Brown Kelvora Pan Light",
                             "/usr/share/fonts/truetype/dejavu/DejaVuSans-ExtraLight.ttf");
  // Grows as "word0 word6 word12 ", each number being the length so far, and is then cut to
  // exactly 600 characters, enough to wrap over several lines.
  std::string long_text;
  while (long_text.size() < 600) long_text += "word" + std::to_string(long_text.size()) + " ";
  long_text.resize(600);
  DALVOAlertController controller("Header", long_text, "OK");
  // Called for its effect alone, before the label and its constraint are read.
  controller.window();
  auto& details = *controller.labelDetails;
  const double inset = details.text_container_inset().height;
  EXPECT_EQ(inset, 4);
  const double used = details.used_rect().height();
  // Several lines of at least the minimum line height of 19.
  EXPECT_GE(used, 19 * 5);
  // The inset counts at top and bottom: a used height of 95 would give 95 + 2 * 4 = 103.
  EXPECT_EQ(controller.detailsScrollViewHeightConstraint.constant, used + 2 * inset);
  EXPECT_EQ(details.frame().height(), used + 2 * inset);
  // Drops the registered face so that later tests do not measure with it.
  appkit::clear_font_faces();
}

TEST(EndUserModal, ShowsTheBundleFileAndKeepsIt) {
  EndUserModalController controller("EULA");
  auto& window = controller.window();
  const auto& request = controller.webView->request();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->url,
            "file://" + kelv::compat::foundation::main_bundle_resource_path() + "/EULA.html");
  EXPECT_EQ(request->cache_policy, 4);
  EXPECT_EQ(request->timeout, 0);
  EXPECT_EQ(controller.view->layer().corner_radius, 8);

  std::vector<appkit::Point> moves;
  window.set_move_observer([&](const appkit::Window& w) { moves.push_back(w.frame().origin); });
  // A position set explicitly wins: the center() that follows must not move the window, so one
  // move is recorded.
  window.setPosition({400, 210});
  window.center();
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_EQ(moves[0], (appkit::Point{400, 210}));

  // Anchors inside the file and web loads that are not clicks go ahead.
  EXPECT_TRUE(controller.webView->navigate("#part2"));
  EXPECT_EQ(controller.webView->url(), request->url + "#part2");
  EXPECT_TRUE(controller.webView->navigate("https://a.invalid/frame", NavigationType::other));

  // Closing ends the modal run it was shown in.
  cf::RunLoop::current()->post([&] { window.close(); });
  EXPECT_EQ(appkit::run_modal_for_window(window), 0);
}

TEST(EndUserModal, WebLinkClicksOpenTheBrowser) {
  KELV_REQUIRE(kelv::testing::needs::non_root());
  kelv::testing::host_root root;
  kelv::compat::register_tool("/usr/bin/open", KELV_OPEN_TOOL);
  EndUserModalController controller("EULA");
  controller.window();
  const std::string page = controller.webView->url();
  // No navigation type is passed, so this counts as a click, unlike the load marked "other" in the
  // previous test. The view refuses it and keeps its page, and the link goes to the open tool.
  EXPECT_FALSE(controller.webView->navigate("https://a.invalid/terms"));
  EXPECT_EQ(controller.webView->url(), page);
  EXPECT_EQ(
      kelv::testing::read_file(root / "var/log/kelv-open.log"),
      "{\"arguments\":[\"https://a.invalid/terms\"],\"uid\":" + std::to_string(::getuid()) + "}\n");
  // Points the path back at itself, since the registration would otherwise outlast this test.
  kelv::compat::register_tool("/usr/bin/open", "/usr/bin/open");
}

}  // namespace

namespace {

// Compares with the golden file beside the tests; KELV_REWRITE_GOLDENS=1 rewrites it instead.
void expect_golden(const std::string& name, const std::string& text) {
  const std::string path = std::string(KELV_GOLDEN_DIR) + "/" + name;
  // Only the exact value 1 rewrites. In that mode nothing is compared, so the test passes whatever
  // the snapshot holds.
  if (const char* rewrite = std::getenv("KELV_REWRITE_GOLDENS");
      rewrite && std::string(rewrite) == "1") {
    kelv::testing::write_file(path, text);
    return;
  }
  EXPECT_EQ(text, kelv::testing::read_file(path)) << "golden " << path;
}

TEST(DALVOAlert, SnapshotsOfBothForms) {
  appkit::Window parent(make_rect(100, 100, 800, 600));
  auto one = DALVOAlert::showWithOneButtonAsSheetWithCompletion(parent, "Logs sent", "Thank you.",
                                                                "OK", {});
  expect_golden("alert_one_button.txt", appkit::snapshot(one->window()));
  // A sheet keeps its controller until it ends.
  one->buttonOK->perform_click();
  auto two = DALVOAlert::showWithTwoButtonsAsSheetWithCompletion(
      parent, "Send logs?", "They help us\nfind the fault.", "Send", "Cancel", {});
  expect_golden("alert_two_buttons.txt", appkit::snapshot(two->window()));
  two->buttonCancel->perform_click();
  // The controller is still held here, so its window can be asked after the sheet has ended; a
  // window no longer shown gives an empty snapshot.
  EXPECT_EQ(appkit::snapshot(two->window()), "");
}

}  // namespace
