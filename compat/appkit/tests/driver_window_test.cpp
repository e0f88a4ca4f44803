/*
 * Runs driver lines against real toolkit windows and checks their effect on views, text, the main
 * run loop and written files. A test_window becomes the key window when it is made, so the order
 * of construction decides which window a bare target such as "ok" means; "first/ok" names the
 * window by its content view's outlet. window_commands pairs a driver with a log capture that
 * takes the messages of lines meant to fail. The wait and record tests queue work on the main loop
 * first and let a "wait" line run it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "compat/appkit/driver.h"
#include "compat/appkit/render.h"
#include "compat/appkit/toolkit.h"
#include "compat/corefoundation/run_loop.h"
#include "support/files.h"
#include "support/host_root.h"
#include "support/log_capture.h"

namespace appkit = kelv::compat::appkit;
namespace cf = kelv::compat::cf;
using appkit::make_rect;

namespace {

// The parent owns the new view; the pointer returned is borrowed and lasts only as long as the
// view stays in the tree.
template <typename T>
T* add(appkit::View& parent, const std::string& outlet,
       appkit::Rect frame = make_rect(0, 0, 10, 10)) {
  auto view = std::make_unique<T>(frame);
  view->set_outlet(outlet);
  return static_cast<T*>(parent.add_subview(std::move(view)));
}

// A window shown with the content view `name`, holding a button "ok" whose clicks are counted.
struct test_window {
  // The button's action captures `this`, so a test_window must not be moved or copied.
  explicit test_window(const std::string& name) {
    auto content = std::make_unique<appkit::View>(make_rect(0, 0, 300, 200));
    content->set_outlet(name);
    window.set_content_view(std::move(content));
    ok = add<appkit::Button>(*window.content_view(), "ok");
    ok->set_action([this](appkit::Button&) { ++clicks; });
    // Comes last, so the window is complete when it is shown and becomes key.
    window.order_front();
  }
  appkit::Window window{make_rect(0, 0, 300, 200)};
  appkit::Button* ok = nullptr;
  int clicks = 0;
};

struct window_commands {
  window_commands() { driver.add_window_commands(); }
  appkit::Driver driver;
  kelv::testing::log_capture log;
};

TEST(DriverWindows, TargetsAreFoundInTheKeyOrNamedWindow) {
  window_commands d;
  test_window first("first");
  auto* box = add<appkit::View>(*first.window.content_view(), "box");
  auto* inner = add<appkit::Button>(*box, "inner");
  add<appkit::TextView>(*first.window.content_view(), "notes");
  test_window second("second");
  ASSERT_EQ(appkit::key_window(), &second.window);

  // Both windows have an "ok": the bare name goes to the key window, `second`, and the next line
  // reaches the older one by name.
  EXPECT_TRUE(d.driver.run_line("click ok"));
  EXPECT_TRUE(d.driver.run_line("click first/ok"));
  // The button has no action yet; the click still succeeds and leaves the count of `first` at 1.
  EXPECT_TRUE(d.driver.run_line("click first/inner"));
  EXPECT_EQ(first.clicks, 1);
  EXPECT_EQ(second.clicks, 1);

  int inner_clicks = 0;
  inner->set_action([&](appkit::Button&) { ++inner_clicks; });
  // Only the container is hidden, not the button itself, so the driver has to look at the
  // ancestors too.
  box->set_hidden(true);
  // Each fails its line: hidden (through its container), missing, not a button, no such window.
  for (const char* line : {"click first/inner", "click inner", "click first/notes",
                           "click third/ok", "click", "close third"}) {
    // "click inner" fails for another reason than its neighbour: a bare name is sought in the key
    // window, and `second` has no such view.
    EXPECT_FALSE(d.driver.run_line(line)) << line;
  }
  EXPECT_EQ(inner_clicks, 0);

  // Closing the key window makes the older one key.
  bool closed = false;
  second.window.add_will_close_observer([&] { closed = true; });
  EXPECT_TRUE(d.driver.run_line("close"));
  EXPECT_TRUE(closed);
  EXPECT_FALSE(second.window.visible());
  EXPECT_TRUE(d.driver.run_line("click ok"));
  EXPECT_EQ(first.clicks, 2);
  EXPECT_EQ(second.clicks, 1);

  std::vector<double> moves;
  first.window.set_move_observer([&](const appkit::Window& w) { moves.push_back(w.frame().x()); });
  // With `second` closed, a move without a name goes to `first`.
  EXPECT_TRUE(d.driver.run_line("move 40 50"));
  EXPECT_TRUE(d.driver.run_line("move first 60 70"));
  // A coordinate that is not a number fails the line before anything moves: the observer has seen
  // only 40 and 60, and the frame keeps its place.
  EXPECT_FALSE(d.driver.run_line("move first 60 x"));
  EXPECT_EQ(moves, (std::vector<double>{40, 60}));
  EXPECT_EQ(first.window.frame(), make_rect(60, 70, 300, 200));
}

TEST(DriverWindows, TextIsTypedOrPastedAndLinksFollowed) {
  window_commands d;
  test_window w("main");
  auto* notes = add<appkit::TextView>(*w.window.content_view(), "notes");
  notes->set_string("> ");
  // The text is put together from words, so the double space becomes one, and it is added after
  // the "> " already there.
  EXPECT_TRUE(d.driver.run_line("type notes grüße  an alle"));
  EXPECT_TRUE(notes->is_first_responder());
  EXPECT_TRUE(d.driver.run_line("paste main/notes !"));
  EXPECT_EQ(notes->string(), "> grüße an alle!");
  // "ok" is found but is a button, which takes no text; the next line names a text view but gives
  // nothing to paste.
  EXPECT_FALSE(d.driver.run_line("type ok text"));
  EXPECT_FALSE(d.driver.run_line("paste notes"));

  // Typed and pasted text passes the view's edit filter and tells its delegate of each change.
  auto* limited = add<appkit::TextView>(*w.window.content_view(), "limited");
  int changes = 0;
  // Allows an edit only if the text would be at most 4 long afterwards.
  limited->set_edit_filter([&](appkit::TextRange range, const std::string& replacement) {
    return limited->length() - range.length + replacement.size() <= 4;
  });
  limited->set_text_did_change([&] { ++changes; });
  // Typing asks the filter for each character: "abcd" goes in with four changes, then "e" and "f"
  // would make 5 and are refused.
  EXPECT_TRUE(d.driver.run_line("type limited abcdef"));
  EXPECT_EQ(limited->string(), "abcd");
  EXPECT_EQ(changes, 4);
  // Setting the string directly is not reported as a change, as the final count of 5 shows.
  limited->set_string("");
  // A paste is one edit: 0 + 6 is over 4, so all of it is refused and not cut to fit.
  EXPECT_TRUE(d.driver.run_line("paste limited abcdef"));
  EXPECT_EQ(limited->string(), "");
  EXPECT_TRUE(d.driver.run_line("paste limited ab"));
  EXPECT_EQ(limited->string(), "ab");
  EXPECT_EQ(changes, 5);

  // The link goes to the HTML view inside the target, as a click.
  auto* label = add<appkit::View>(*w.window.content_view(), "label");
  auto* page = add<appkit::WebView>(*label, "");
  std::vector<std::string> asked;
  page->set_policy(
      [&](const appkit::WebView::Request& request, appkit::WebView::NavigationType type) {
        asked.push_back(request.url + " " + std::to_string(static_cast<int>(type)));
        // Refusing each request keeps the view from loading anything; the test needs only what was
        // asked.
        return false;
      });
  page->load_html_string("<a href='x'>x</a>");
  // Loading the page can itself ask the policy, so the list is emptied to hold the followed links
  // alone.
  asked.clear();
  EXPECT_TRUE(d.driver.run_line("follow-link label https://a.invalid/eula"));
  EXPECT_TRUE(d.driver.run_line("follow-link main/label #part2"));
  EXPECT_FALSE(d.driver.run_line("follow-link ok https://a.invalid/"));
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0], "https://a.invalid/eula 0");
  // Only the last 8 characters, "#part2 0", are compared, since a bare fragment is completed with
  // an address the test does not fix.
  EXPECT_EQ(asked[1].substr(asked[1].size() - 8), "#part2 0");
}

TEST(DriverWindows, WaitTurnsTheMainLoopUntilItsTargetShowsOrItsBound) {
  window_commands d;
  test_window w("main");
  auto* later = add<appkit::Button>(*w.window.content_view(), "later");
  later->set_hidden(true);
  auto loop = cf::RunLoop::main();
  // The button is shown by a block queued from within another, so the wait has to keep turning the
  // loop after the first block has run.
  loop->perform([&] { loop->perform([&] { later->set_hidden(false); }); });
  EXPECT_TRUE(d.driver.run_line("wait 20000 later"));

  loop->perform([&] { later->set_attributed_title({"Install", {}}); });
  // Part of the title is enough: "Inst" matches "Install".
  EXPECT_TRUE(d.driver.run_line("wait 20000 main/later Inst"));

  const auto start = std::chrono::steady_clock::now();
  // The title never becomes "Quit", so the line fails, but not before its 30 ms are over.
  EXPECT_FALSE(d.driver.run_line("wait 30 later Quit"));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
  // Without a target there is nothing to miss, so running out the time is a success.
  EXPECT_TRUE(d.driver.run_line("wait 1"));
  // The time is missing, negative, above the longest wait taken, or not a number.
  for (const char* line : {"wait", "wait -1", "wait 600001", "wait soon"}) {
    EXPECT_FALSE(d.driver.run_line(line)) << line;
  }
}

TEST(DriverWindows, SnapshotsAndARecordOfEachTurnThatChangedAWindow) {
  kelv::testing::host_root root;
  window_commands d;
  test_window first("first");
  test_window second("second");
  second.window.close();
  kelv::testing::make_folders(root / "tmp");
  EXPECT_TRUE(d.driver.run_line("snapshot /tmp/shot.txt")) << d.log.take();
  // The command's absolute path lands below the temporary host root, not in the machine's own
  // /tmp.
  EXPECT_EQ(kelv::testing::read_file(root / "tmp/shot.txt"), appkit::snapshot(first.window));
  second.window.order_front();
  // The windows come in the order they were made, even though `second` is the key window.
  EXPECT_EQ(appkit::Driver::snapshot_windows(),
            appkit::snapshot(first.window) + appkit::snapshot(second.window));

  EXPECT_TRUE(d.driver.run_line("record /var/record"));
  auto loop = cf::RunLoop::main();
  // Each block runs in its own turn. The start gives record 1, the title 2, the closing 3 and the
  // hidden button 4; the empty block gives none.
  loop->perform([&] { first.ok->set_attributed_title({"One", {}}); });
  loop->perform([] {});  // changes nothing
  loop->perform([&] { second.window.close(); });
  loop->perform([&] { first.ok->set_hidden(true); });
  EXPECT_TRUE(d.driver.run_line("wait 50"));
  // Taken before recording stops, because the next block changes the window again.
  const std::string last = appkit::Driver::snapshot_windows();
  const std::string last_page = appkit::render_html(first.window);
  EXPECT_TRUE(d.driver.run_line("record off"));
  // A change after "record off" must not add a fifth pair of files.
  loop->perform([&] { first.ok->set_hidden(false); });
  EXPECT_TRUE(d.driver.run_line("wait 50"));

  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(root / "var/record"))
    names.push_back(entry.path().filename().string());
  // A directory is listed in no fixed order; the zero-padded names sort by number.
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names, (std::vector<std::string>{"0001.html", "0001.txt", "0002.html", "0002.txt",
                                             "0003.html", "0003.txt", "0004.html", "0004.txt"}));
  // Each snapshot has the page of the key window beside it.
  EXPECT_EQ(kelv::testing::read_file(root / "var/record/0004.html"), last_page);
  EXPECT_EQ(kelv::testing::read_file(root / "var/record/0002.html"),
            kelv::testing::read_file(root / "var/record/0001.html"))
      << "the second window stays the key window while the first changes";
  // Once `second` is closed the page is that of `first`, so the title changed in record 2 first
  // shows in page 3.
  EXPECT_NE(kelv::testing::read_file(root / "var/record/0003.html").find("One"), std::string::npos);
  EXPECT_EQ(kelv::testing::read_file(root / "var/record/0004.txt"), last);
  EXPECT_NE(kelv::testing::read_file(root / "var/record/0002.txt").find("\"One\""),
            std::string::npos);
  EXPECT_EQ(kelv::testing::read_file(root / "var/record/0003.txt").find("second"),
            std::string::npos);
  // The closed window was still in record 2, so its absence from record 3 comes from the closing.
  EXPECT_NE(kelv::testing::read_file(root / "var/record/0002.txt").find("second"),
            std::string::npos);
}

}  // namespace
