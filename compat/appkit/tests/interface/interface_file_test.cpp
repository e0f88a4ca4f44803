/*
 * Loads JSON window descriptions with load_interface_file and checks the window built, the
 * controller's fields and the error lines. A Controller first registers its classes, outlets,
 * actions, constraints and menu items in an InterfaceBindings, and loading then writes into the
 * controller through them. kGood is the complete file; variant swaps one piece of it to make a
 * faulty one, which must fail with one logged line and leave the controller untouched. The last
 * test needs no controller and loads with empty bindings.
 */
#include "compat/appkit/interface_file.h"

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/log_capture.h"
#include "support/scratch.h"

namespace appkit = kelv::compat::appkit;

namespace {

// A button that reports its own kind and keeps a picture name of its own.
class PictureButton : public appkit::Button {
 public:
  using Button::Button;
  // Stays empty unless the file has a "picture" property, which the reader registered in
  // Controller::bind takes.
  std::string picture;
};

class Badge : public appkit::View {
 public:
  using View::View;
  // The loader compares this with the "kind" in the file: the same class under "gauge" is refused.
  std::string kind() const override { return "badge"; }
};

// Adds nothing to Window; being a type of its own is enough for take_window to tell the two apart.
class PlacedWindow : public appkit::Window {
 public:
  using Window::Window;
};

// Some entries disagree or are bare on purpose: the label is 40 high but its constraint says 30,
// "gap" names no item, and the badge, the last button and the "Close" item have no outlet.
const char* const kGood = R"({
  "window": {"class": "PlacedWindow", "frame": [0, 0, 300, 200], "style": ["titled", "closable"],
             "background": "#00000000"},
  "content": {"kind": "view", "outlet": "root", "frame": [0, 0, 300, 200],
              "properties": {"layer": {"radius": 8, "clip": true}},
    "subviews": [
      {"kind": "text-view", "outlet": "label", "frame": [10, 150, 280, 40],
       "properties": {"text": "Hello", "inset": [0, 4], "line-padding": 0}},
      {"kind": "button", "class": "PictureButton", "outlet": "ok", "frame": [10, 10, 100, 30],
       "properties": {"title": "OK", "tag": 7, "action": "okPressed", "picture": "Up.png"}},
      {"kind": "badge", "class": "Badge", "frame": [200, 10, 20, 20],
       "properties": {"hidden": true}},
      {"kind": "button", "frame": [120, 10, 70, 30], "properties": {"action": "okPressed"}}
    ]},
  "constraints": [
    {"name": "labelHeight", "constant": 30, "item": "label", "attribute": "height"},
    {"name": "gap", "constant": 12}
  ],
  "menu": [{"outlet": "quit", "title": "Quit", "key": "q"}, {"title": "Close"}]
})";

// The bindings write into these fields, so a Controller must stay in place and outlive the load.
// The view pointers are borrowed from the window's tree.
struct Controller {
  appkit::View* root = nullptr;
  appkit::TextView* label = nullptr;
  PictureButton* ok = nullptr;
  // Both constraints start at 0, a value the good file does not use, so a test can tell whether
  // they were bound.
  appkit::LayoutConstraint labelHeight{"", 0};
  appkit::LayoutConstraint gap{"", 0};
  std::string quitTitle;
  int pressed = 0;

  void bind(appkit::InterfaceBindings& b) {
    b.add_class<PictureButton>("PictureButton",
                               [](appkit::View& v, appkit::InterfaceProperties& p) {
                                 // Taking the property also marks it as known; one that nobody
                                 // takes fails the load as an unknown property. The cast relies on
                                 // this reader being given only views of its own class.
                                 if (auto name = p.take_string("picture"))
                                   static_cast<PictureButton&>(v).picture = *name;
                               });
    b.add_class<Badge>("Badge");
    b.add_window_class<PlacedWindow>("PlacedWindow");
    b.outlet("root", root);
    b.outlet("label", label);
    b.outlet("ok", ok);
    // Two buttons in the file name this action, so both add to one count.
    b.action("okPressed", [this](appkit::Button&) { ++pressed; });
    b.constraint("labelHeight", labelHeight);
    b.constraint("gap", gap);
    // Runs during the load with the item read from the file, which is how the title gets here.
    b.menu_item("quit", [this](const appkit::InterfaceMenuItem& item) { quitTitle = item.title; });
  }
};

class InterfaceFile : public kelv::testing::scratch_test {
 protected:
  // The name is fixed, so a later call in the same test overwrites the earlier file.
  std::string write(const std::string& text) {
    const std::string file = path("Window.json");
    kelv::testing::write_file(file, text);
    return file;
  }
};

TEST_F(InterfaceFile, BuildsTheTreeAndBindsTheController) {
  Controller c;
  appkit::InterfaceBindings bindings;
  c.bind(bindings);
  auto loaded = appkit::load_interface_file(write(kGood), bindings);
  // Ownership of the window passes to the test; the controller's view pointers hold only while it
  // lives.
  auto window = loaded.take_window<PlacedWindow>();
  ASSERT_TRUE(window);
  window->order_front();

  // The label is 30 high here, not the file's 40, because the height constraint has been applied,
  // and its origin is unchanged. PictureButton inherits kind(), so it is listed as "button".
  EXPECT_EQ(appkit::snapshot(*window),
            "window frame=0,0,300,200 sheet=0\n"
            "  view root frame=0,0,300,200 hidden=0 layer=bg:-,radius:8,border:0,clip:1,opacity:1\n"
            "    text-view label frame=10,150,280,30 hidden=0 text=\"Hello\"\n"
            "    button ok frame=10,10,100,30 hidden=0 text=\"OK\"\n"
            "    badge - frame=200,10,20,20 hidden=1\n"
            "    button - frame=120,10,70,30 hidden=0 text=\"\"\n");
  EXPECT_EQ(window->background_color, appkit::Color::clear());
  EXPECT_EQ(loaded.style, (std::vector<std::string>{"titled", "closable"}));

  ASSERT_EQ(c.root, window->content_view());
  ASSERT_TRUE(c.label && c.ok);
  EXPECT_EQ(c.label->text_container_inset(), (appkit::Size{0, 4}));
  EXPECT_EQ(c.label->line_fragment_padding(), 0);
  EXPECT_EQ(c.ok->tag(), 7);
  EXPECT_EQ(c.ok->picture, "Up.png");
  c.ok->perform_click();
  // This button has no outlet and is reached by position: label 0, ok 1, badge 2, button 3. The
  // two clicks together make 2.
  static_cast<appkit::Button&>(*c.root->subviews()[3]).perform_click();
  EXPECT_EQ(c.pressed, 2);

  EXPECT_EQ(c.labelHeight.name, "labelHeight");
  EXPECT_EQ(c.labelHeight.constant, 30);
  // A constraint without an item changes no view and only hands its constant to the controller.
  EXPECT_EQ(c.gap.constant, 12);
  EXPECT_EQ(c.quitTitle, "Quit");
  // The menu keeps both items, the one without an outlet too.
  ASSERT_EQ(loaded.menu.size(), 2u);
  EXPECT_EQ(loaded.menu[0].key, "q");
  EXPECT_EQ(loaded.menu[1].title, "Close");
}

// Replaces the first occurrence of `from` in the good file.
std::string variant(const std::string& from, const std::string& to) {
  std::string text = kGood;
  const auto at = text.find(from);
  // If the text is not found the good file would load unchanged and the case would prove nothing,
  // so that counts as a failure of its own.
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST_F(InterfaceFile, AFaultyFileFailsWithOneLineNamingFileAndCause) {
  struct Case {
    std::string text;
    std::string cause;
  };
  // A view with an outlet is named by it; one without is named by its position from 0, so the
  // badge is content/2. The two bad colours fail differently: one has 7 digits, the other has 8
  // characters with a "g" among them.
  const Case cases[] = {
      {variant(R"("outlet": "ok")", R"("outlet": "okay")"), "no view has the outlet 'ok'"},
      {"{\"window\": {\"frame\": [0, 0, 1, 1]},", "not valid JSON: parse error at line 1"},
      {variant(R"("kind": "badge")", R"("kind": "gauge")"),
       "the view at content/2: class 'Badge' is not a gauge"},
      {variant(R"("kind": "badge", "class": "Badge",)", R"("kind": "dial",)"),
       "the view at content/2: unknown kind 'dial'"},
      {variant(R"("class": "PictureButton")", R"("class": "Fancy")"),
       "view 'ok': unknown class 'Fancy'"},
      {variant(R"("kind": "button", "class")", R"("kind": "text-view", "class")"),
       "view 'ok': class 'PictureButton' is not a text-view"},
      {variant(R"("outlet": "label")", R"("outlet": "ok")"), "the outlet 'ok' is used twice"},
      {variant(R"("outlet": "label")", R"("outlet": "root")"), "the outlet 'root' is used twice"},
      {variant(R"("line-padding")", R"("padding")"), "view 'label': unknown property 'padding'"},
      {variant(R"("tag": 7)", R"("tag": "7")"), "view 'ok': property 'tag' is not a number"},
      {variant(R"("picture": "Up.png")", R"("picture": 3)"),
       "view 'ok': property 'picture' is not a text"},
      {variant(R"("title": "OK", "tag": 7, "action": "okPressed")", R"("action": "cancel")"),
       "view 'ok': property 'action': no action 'cancel'"},
      {variant(R"("hidden": true)", R"("title": "x")"),
       "the view at content/2: unknown property 'title'"},
      {variant(R"("#00000000")", R"("#0000000")"), "the window's background is not #RRGGBB[AA]"},
      {variant(R"("#00000000")", R"("#00000g00")"), "the window's background is not #RRGGBB[AA]"},
      {variant(R"("radius": 8)", R"("corner": 8)"),
       "view 'root': property 'layer' has an unknown member 'corner'"},
      {variant(R"([10, 150, 280, 40])", R"([10, 150, 280])"),
       "view 'label': frame is not [x, y, width, height]"},
      {variant(R"("name": "gap")", R"("name": "labelHeight")"),
       "constraint 'labelHeight' is defined twice"},
      {variant(R"("name": "gap")", R"("name": "spacing")"), "no constraint is named 'gap'"},
      {variant(R"("item": "label")", R"("item": "caption")"),
       "constraint 'labelHeight': no view has the outlet 'caption'"},
      {variant(R"("attribute": "height")", R"("attribute": "depth")"),
       "constraint 'labelHeight': unknown attribute 'depth'"},
      {variant(R"("outlet": "quit")", R"("outlet": "exit")"), "no menu item has the outlet 'quit'"},
      {variant(R"("class": "PlacedWindow")", R"("class": "Panel")"),
       "unknown window class 'Panel'"},
      {variant(R"("closable")", R"("floating")"), "unknown window style 'floating'"},
      {variant(R"("menu")", R"("menus")"), "the document has an unknown member 'menus'"},
      {"[]", "the document is not an object"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.cause);
    // New for each case, so a field set by one case cannot hide in the next.
    Controller c;
    appkit::InterfaceBindings bindings;
    c.bind(bindings);
    const std::string file = write(row.text);
    kelv::testing::log_capture log;
    try {
      appkit::load_interface_file(file, bindings);
      ADD_FAILURE() << "loaded";
    } catch (const appkit::InterfaceError& e) {
      const std::string line = e.what();
      EXPECT_EQ(line.rfind(file + ": " + row.cause, 0), 0u) << line;
      // The log must hold exactly this one line, with the same text as the exception.
      EXPECT_EQ(log.take(), "error|" + line);
    }
    // Nothing was bound.
    EXPECT_EQ(c.root, nullptr);
    EXPECT_EQ(c.ok, nullptr);
    // A fault in the menu, the last part of the file, must leave these unset too, so nothing may
    // reach the controller before the whole file has passed.
    EXPECT_EQ(c.labelHeight.constant, 0);
    EXPECT_EQ(c.quitTitle, "");
  }
}

TEST_F(InterfaceFile, AMissingFileAndAWindowOfAnotherClassFail) {
  appkit::InterfaceBindings bindings;
  // The path is only composed and no file is written there, so opening it fails.
  const std::string missing = path("Nothing.json");
  kelv::testing::log_capture log;
  try {
    appkit::load_interface_file(missing, bindings);
    ADD_FAILURE() << "loaded";
  } catch (const appkit::InterfaceError& e) {
    EXPECT_EQ(std::string(e.what()), missing + ": cannot read it (No such file or directory)");
  }

  auto loaded = appkit::load_interface_file(
      write(
          R"({"window": {"frame": [0, 0, 10, 10]}, "content": {"kind": "view", "frame": [0, 0, 10, 10]}})"),
      bindings);
  // The file names no window class, so a plain Window was built, and asking for the derived class
  // throws.
  EXPECT_THROW(loaded.take_window<PlacedWindow>(), appkit::InterfaceError);
  // The capture joins messages without a separator, so the second "error|" follows the first line
  // directly.
  EXPECT_EQ(log.take(), "error|" + missing + ": cannot read it (No such file or directory)error|" +
                            path("Window.json") + ": the window is not of the controller's class");
  // The refused request left the window with `loaded`, so it can still be taken as its real class.
  auto plain = loaded.take_window<appkit::Window>();
  EXPECT_TRUE(plain && plain->content_view());
}

}  // namespace
