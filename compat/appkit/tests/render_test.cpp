/*
 * Renders a small window to HTML and looks for the exact fragments that each kind of view must
 * produce. Page builds the shared view tree and registers a font face, and Bar supplies a view
 * with custom drawing. The first test covers coordinates, escaping, hidden views and repeatable
 * output; the second covers a web view filled from a file and a window that has been closed.
 */
#include "compat/appkit/render.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "compat/appkit/fonts.h"
#include "compat/appkit/toolkit.h"
#include "support/files.h"
#include "support/scratch.h"

namespace appkit = kelv::compat::appkit;
using appkit::make_rect;

namespace {

class Bar : public appkit::View {
 public:
  using View::View;
  void draw_rect(const appkit::Rect&) override {
    // The rectangle is in the bar's own coordinates with y up: in a view 8 high, y 2 and height 4
    // leave 8 - 2 - 4 = 2 above it, so its y is the same after flipping.
    fill_rounded_rect(make_rect(10, 2, 80, 4), 2, 2, appkit::Color::from_bytes(0x81, 0x4E, 0xFA));
  }
};

struct Page {
  Page() {
    // The space in the path is deliberate: the rendered URL must carry it as %20.
    appkit::register_font_face("Brand Bold", "/fonts/a b.ttf");
    auto content = std::make_unique<appkit::View>(make_rect(0, 0, 300, 200));
    content->set_outlet("content");
    content->layer().background_color = appkit::Color::from_bytes(0xFB, 0xFB, 0xFB);

    auto button = std::make_unique<appkit::Button>(make_rect(20, 30, 100, 40));
    button->set_outlet("button");
    button->set_attributed_title(
        {"<Install & \"go\">",
         {appkit::Color::white(), appkit::Font{"Brand Bold", 14}, std::nullopt}});
    button->layer().corner_radius = 4;
    button->layer().opacity = 0.5;
    content->add_subview(std::move(button));

    auto hidden = std::make_unique<appkit::TextView>(make_rect(0, 0, 10, 10));
    // This text is searched for later and must be absent from the output.
    hidden->set_string("never shown");
    hidden->set_hidden(true);
    content->add_subview(std::move(hidden));

    auto web = std::make_unique<appkit::WebView>(make_rect(0, 150, 300, 50));
    web->load_html_string("<p class=\"x\">a & b</p>");
    web->set_draws_background(false);
    content->add_subview(std::move(web));

    content->add_subview(std::make_unique<Bar>(make_rect(0, 100, 100, 8)));
    window.set_content_view(std::move(content));
    window.order_front();
  }
  // Registered faces are not part of the window, so they are cleared here to keep them out of
  // later tests.
  ~Page() { appkit::clear_font_faces(); }

  // The initializer here runs before the constructor body, which already needs the window to hand
  // over its content.
  appkit::Window window{make_rect(10, 20, 300, 200)};
};

TEST(RenderHtml, PlacesEscapesAndDrawsEveryVisibleView) {
  Page page;
  const std::string html = appkit::render_html(page.window);
  const auto has = [&](const std::string& part) {
    EXPECT_NE(html.find(part), std::string::npos) << part << "\nin\n" << html;
  };
  const std::string face =
      "@font-face { font-family: \"Brand Bold\"; src: url(file:///fonts/a%20b.ttf); }\n";
  // The face rule is expected twice: as plain CSS here, and with its quotes escaped inside the web
  // view's srcdoc further down.
  has(face);
  has("width: 300px; height: 200px;");
  has("<body data-frame=\"10,20,300,200\">");
  has("<div data-kind=\"view\" data-outlet=\"content\" style=\"left:0px;top:0px;width:300px;"
      "height:200px;background-color:#FBFBFBFF;\">");
  // y up: a 40-high button at y 30 in a 200-high view sits 130 from the top.
  has("<div data-kind=\"button\" data-outlet=\"button\" style=\"left:20px;top:130px;width:100px;"
      "height:40px;border-radius:4px;opacity:0.5;\">");
  has(">&lt;Install &amp; &quot;go&quot;&gt;</div>");
  has("font-family:&quot;Brand Bold&quot;;font-size:14px;color:#FFFFFFFF;");
  // At y 150 and 50 high in a 200-high view, the web view touches the top edge: 200 - 150 - 50 =
  // 0.
  has("<iframe data-kind=\"view\" style=\"left:0px;top:0px;width:300px;height:50px;"
      "background:transparent;\" srcdoc=\"&lt;style&gt;\n"
      "@font-face { font-family: &quot;Brand Bold&quot;; src: url(file:///fonts/a%20b.ttf); }\n"
      "&lt;/style&gt;\n&lt;p class=&quot;x&quot;&gt;a &amp; b&lt;/p&gt;\">");
  // The bar's recorded drawing: 8 high at y 100 → top 92; its rectangle at y 2, 4 high → top 2.
  has("top:92px;width:100px;height:8px;\">\n    <svg class=\"d\" width=\"100\" height=\"8\">");
  has("<rect x=\"10\" y=\"2\" width=\"80\" height=\"4\" rx=\"2\" ry=\"2\" fill=\"#814EFAFF\"/>");
  EXPECT_EQ(html.find("never shown"), std::string::npos);
  EXPECT_EQ(appkit::render_html(page.window), html);  // byte-stable
}

TEST(RenderHtml, HiddenWindowGivesNothingAndAFileRequestIsReadIn) {
  Page page;
  kelv::testing::scratch_dir dir;
  kelv::testing::write_file(dir / "page.html", "<b>licence</b>");
  // Subviews keep the order they were added in: button 0, hidden text 1, web view 2, bar 3.
  auto* web = dynamic_cast<appkit::WebView*>(page.window.content_view()->subviews()[2].get());
  // The "#part2" fragment is not part of the file name, so the file must still be found and its
  // text placed in the frame.
  web->load_request({"file://" + (dir / "page.html") + "#part2", 4, 0});
  EXPECT_NE(appkit::render_html(page.window).find("&lt;/style&gt;\n&lt;b&gt;licence&lt;/b&gt;\""),
            std::string::npos);
  page.window.close();
  EXPECT_EQ(appkit::render_html(page.window), "");
}

}  // namespace
