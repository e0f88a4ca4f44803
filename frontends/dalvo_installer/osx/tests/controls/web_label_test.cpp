/*
 * Checks the label that shows its text as an HTML page: how text and theme become the page, what
 * happens to clicked links, and how the label learns its height. The tests set text on the label
 * and then act through its renderer(), which holds the loaded page and takes the navigations.
 * Links registered with setURLPath run a callback, and others go to the system's open tool, which
 * the tests replace with one that writes a log. That replacement is shared state, so each test
 * that makes it puts the real path back at the end.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "compat/core/host.h"
#include "controls/DALVOColor.h"
#include "controls/WebKitTextField.h"
#include "support/files.h"
#include "support/host_root.h"
#include "support/log_capture.h"
#include "support/require.h"

namespace appkit = kelv::compat::appkit;
using appkit::make_rect;
using NavigationType = appkit::WebView::NavigationType;

namespace {

// The page template filled by hand: alignment, text colour, font, link colour, bold font, body.
std::string page(const std::string& size, const std::string& colour, const std::string& font,
                 const std::string& link, const std::string& body) {
  // The size goes in three times, as font size and line height of the body and as font size of
  // links and bold text, so the parts of a line stay on the same scale.
  return "<html><head><style>* { background-color: transparent; margin: 4; padding: 0; "
         "-webkit-touch-callout: none; -webkit-user-select: none; } html, body { overflow: "
         "visible; height: 100%; } div { overflow: visible; height: 100%; text-align : center; "
         "font-size: " +
         size + "px; color: " + colour + "; font-family:'" + font + "'; line-height: " + size +
         "px; } a, u, b { margin: auto ; background-color: transparent; text-decoration: none; "
         "color: " +
         link + "; font-family:'BrownPro-Bold'; font-size: " + size +
         "px; }</style></head><body><div id='kelvcontent'>" + body + "</div></body></html>";
}

TEST(WebKitTextField, PageFromTextAndTheme) {
  WebKitTextField label(make_rect(0, 0, 300, 40));
  label.awakeFromNib();
  label.configureForDescriptionWhiteTheme();
  label.setText("a\r\nb");
  ASSERT_TRUE(label.fullHTML());
  // The pair \r\n counts as one line break and gives one <br>, not two.
  EXPECT_EQ(*label.fullHTML(), page("14", "#222425FF", "BrownPro-Light", "#814EFAFF", "a<br>b"));
  EXPECT_EQ(label.renderer()->html(), *label.fullHTML());

  // Sizes are truncated; without a link colour links take the text colour.
  label.configure("BrownPro-Regular", "BrownPro-Bold", 14, DALVOColor::tertiaryColor(),
                  std::nullopt);
  label.fontSize = 14.7;
  label.setText("x");
  EXPECT_EQ(*label.fullHTML(), page("14", "#222425FF", "BrownPro-Regular", "#222425FF", "x"));

  // Empty text removes the page, in the renderer too, so the previous text does not stay visible.
  label.setText("");
  EXPECT_FALSE(label.fullHTML());
  EXPECT_EQ(label.renderer()->html(), "");
}

TEST(WebKitTextField, LinkTextIsEmbeddedUnescaped) {
  // Each occurrence of the word becomes a link, not just the first, and the bare ampersand passes
  // through unchanged.
  EXPECT_EQ(WebKitTextField::getLinkEmbeddedText("Read the EULA, the EULA & more", "EULA",
                                                 "DISPLAY_OFFLINE_EULA"),
            "Read the <a href=\"DISPLAY_OFFLINE_EULA\">EULA</a>, the "
            "<a href=\"DISPLAY_OFFLINE_EULA\">EULA</a> & more");
}

TEST(WebKitTextField, RegisteredLinksRunTheirCallbackAndStayOnThePage) {
  WebKitTextField label(make_rect(0, 0, 300, 40));
  label.awakeFromNib();
  int eula = 0;
  int privacy = 0;
  label.setURLPath("DISPLAY_OFFLINE_EULA", [&] { eula += 100; });
  // Registering the same name again replaces the callback. The first one adds 100, so a count of 1
  // below proves that it no longer runs.
  label.setURLPath("DISPLAY_OFFLINE_EULA", [&] { ++eula; });
  label.setURLPath("PRIVACY", [&] { ++privacy; });
  label.setText("See the EULA", "EULA", "DISPLAY_OFFLINE_EULA");
  const std::string own_page = label.renderer()->url();
  EXPECT_EQ(own_page.rfind("applewebdata://", 0), 0u);

  // The numbers are running totals over the loop, not counts per link. A name is found on its own,
  // at the end of a longer address, and in front of a query.
  const std::tuple<const char*, int, int> links[] = {
      {"DISPLAY_OFFLINE_EULA", 1, 0},
      {"https://a.invalid/x/DISPLAY_OFFLINE_EULA", 2, 0},
      {"https://a.invalid/y/PRIVACY?lang=en", 2, 1},
  };
  for (const auto& [href, eula_calls, privacy_calls] : links) {
    EXPECT_FALSE(label.renderer()->navigate(href)) << href;
    EXPECT_EQ(eula, eula_calls) << href;
    EXPECT_EQ(privacy, privacy_calls) << href;
    EXPECT_EQ(label.renderer()->url(), own_page);
  }
  // A navigation of type other is let through, unlike the clicks above. In WebKit, loading a page
  // from a string also arrives with this type, so refusing it would leave the label blank.
  EXPECT_TRUE(label.renderer()->navigate("about:blank", NavigationType::other));
  EXPECT_FALSE(label.renderer()->open_new_window("https://a.invalid/new"));
  EXPECT_TRUE(label.renderer()->context_menu_items().empty());
}

TEST(WebKitTextField, OtherLinksOpenInTheBrowser) {
  // The expected log holds the uid of this process. As root the outcome depends on who is logged
  // in, which the next test covers.
  KELV_REQUIRE(kelv::testing::needs::non_root());
  kelv::testing::host_root root;
  kelv::compat::register_tool("/usr/bin/open", KELV_OPEN_TOOL);
  WebKitTextField label(make_rect(0, 0, 300, 40));
  label.awakeFromNib();
  label.setText("x");
  const std::string own_page = label.renderer()->url();
  // False means that the label itself does not follow the link. The address is handed to the open
  // tool instead.
  EXPECT_FALSE(label.renderer()->navigate("https://a.invalid/eula"));
  EXPECT_EQ(label.renderer()->url(), own_page);
  EXPECT_EQ(
      kelv::testing::read_file(root / "var/log/kelv-open.log"),
      "{\"arguments\":[\"https://a.invalid/eula\"],\"uid\":" + std::to_string(::getuid()) + "}\n");
  kelv::compat::register_tool("/usr/bin/open", "/usr/bin/open");
}

TEST(WebKitTextField, RootWithoutConsoleUserOpensNothing) {
  KELV_REQUIRE(kelv::testing::needs::root());
  // The host description is empty, so there is no logged-in person for whom root could open the
  // link.
  kelv::testing::host_root root("{}");
  kelv::compat::register_tool("/usr/bin/open", KELV_OPEN_TOOL);
  kelv::testing::log_capture log;
  WebKitTextField label(make_rect(0, 0, 300, 40));
  label.awakeFromNib();
  label.setText("x");
  EXPECT_FALSE(label.renderer()->navigate("https://a.invalid/eula"));
  EXPECT_NE(log.take().find("warning|Not opening https://a.invalid/eula: nobody is logged in"),
            std::string::npos);
  // The replaced tool writes this file whenever it runs, so its absence shows that nothing was
  // started.
  EXPECT_FALSE(std::filesystem::exists(root / "var/log/kelv-open.log"));
  kelv::compat::register_tool("/usr/bin/open", "/usr/bin/open");
}

TEST(WebKitTextField, ContentHeightFromTheScript) {
  WebKitTextField label(make_rect(0, 0, 300, 40));
  label.awakeFromNib();
  label.setText("x");
  // New text invalidates the size, and reading the size below makes it valid again.
  EXPECT_TRUE(label.intrinsic_size_invalid());
  EXPECT_EQ(label.intrinsicContentSize(), (appkit::Size{0, 0}));
  EXPECT_FALSE(label.intrinsic_size_invalid());
  label.renderer()->set_script_answer(57);
  // The width is that of the label's frame, and the height is the script's answer. Without an
  // answer, as above, both are 0.
  EXPECT_EQ(label.intrinsicContentSize(), (appkit::Size{300, 57}));
  EXPECT_EQ(label.renderer()->scripts().back(),
            "document.getElementById('kelvcontent').scrollHeight;");
}

}  // namespace
