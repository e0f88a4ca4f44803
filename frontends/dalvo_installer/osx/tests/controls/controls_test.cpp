/*
 * Checks the palette, the button and header styles, and the exact shapes that the custom views
 * draw. Palette, text and background colours are compared as the strings HexConversion::hex
 * returns, while the view tests compare the DrawOp list that drawing() returns, so position, size,
 * corner radius and colour all have to match. A view is changed, asked to display itself and then
 * read, and some tests check needs_display() in between. The progress bar tests get their bars
 * from bar_at, which gives them a common frame.
 */
#include <gtest/gtest.h>

#include "compat/appkit/fonts.h"
#include "controls/DALVOColor.h"
#include "controls/DALVOControls.h"
#include "support/log_capture.h"

namespace appkit = kelv::compat::appkit;
using appkit::Color;
using appkit::DrawOp;
using appkit::Font;
using appkit::make_rect;

namespace {

// The last two digits are alpha. The one see-through entry ends in 66, which is 102, or 0.4 × 255.
TEST(Palette, HexOfEveryColour) {
  const std::pair<Color, const char*> cases[] = {
      {DALVOColor::azzuroColor(), "#00B8FCFF"},
      {DALVOColor::cianoColor(), "#00EAD0FF"},
      {DALVOColor::lilaColor(), "#814EFAFF"},
      {DALVOColor::brightLilaColor(), "#A34EFAFF"},
      {DALVOColor::electricoColor(), "#DCFD00FF"},
      {DALVOColor::kirsheColor(), "#FF2947FF"},
      {DALVOColor::mediumGrayColor(), "#A5A5A5FF"},
      {DALVOColor::softGrayColor(), "#E1E2E3FF"},
      {DALVOColor::softGrayColor2(), "#EEEEEEFF"},
      {DALVOColor::softGrayColor3(), "#F9F9F9FF"},
      {DALVOColor::semiTransparentBlackColor(), "#00000066"},
      {DALVOColor::offWhiteColor(), "#FBFBFBFF"},
      {DALVOColor::tertiaryColor(), "#222425FF"},
      {DALVOColor::softTertiaryColor(), "#6F7171FF"},
      {DALVOColor::mediumTertiaryColor(), "#434546FF"},
      {DALVOColor::blackColor(), "#000000FF"},
      {DALVOColor::whiteColor(), "#FFFFFFFF"},
      // Halves round away from zero: 0.5 × 255 = 127.5.
      {Color{0.5, 0, 0, 1}, "#800000FF"},
  };
  for (const auto& [colour, hex] : cases) EXPECT_EQ(HexConversion::hex(colour), hex);
  EXPECT_EQ(HexConversion::hex(std::nullopt), "");
  // 1.5 × 255 is 382.5, which does not fit in two hex digits, so the whole colour gives the same
  // empty string as no colour.
  EXPECT_EQ(HexConversion::hex(Color{1.5, 0, 0, 1}), "");
}

TEST(Appearance, ButtonStylesAndHeaders) {
  struct Case {
    unsigned style;
    const char* text;
    Font font;
    const char* background;
  };
  // Style 9 has the same expected look as style 0, so a number outside 0 to 4 falls back to the
  // default look. Style 4 differs from style 1 in its background alone, which is fully
  // transparent.
  const Case cases[] = {
      {0, "#222425FF", {"BrownPro-Bold", 14}, "#FBFBFBFF"},
      {1, "#814EFAFF", {"BrownPro-Bold", 14}, "#FBFBFBFF"},
      {2, "#FFFFFFFF", {"BrownPro-Bold", 14}, "#814EFAFF"},
      {3, "#000000FF", {"BrownPro-Light", 13}, "#F9F9F9FF"},
      {4, "#814EFAFF", {"BrownPro-Bold", 14}, "#00000000"},
      {9, "#222425FF", {"BrownPro-Bold", 14}, "#FBFBFBFF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.style);
    appkit::Button button;
    // The button needs its layer before it is styled: setButtonText does not create one, as the
    // plain button below shows, and the background colour is stored on the layer.
    button.layer();
    Appearance::setButtonText(button, "Go", c.style);
    const auto& attributes = button.attributed_title().attributes;
    EXPECT_EQ(button.attributed_title().text, "Go");
    EXPECT_EQ(HexConversion::hex(attributes.foreground), c.text);
    EXPECT_EQ(attributes.font, c.font);
    EXPECT_EQ(attributes.paragraph->alignment, appkit::TextAlignment::center);
    EXPECT_EQ(HexConversion::hex(button.layer().background_color), c.background);
  }
  // Without a layer the background has nowhere to go.
  appkit::Button plain;
  Appearance::setButtonText(plain, "Go", 2);
  EXPECT_FALSE(plain.has_layer());

  const std::tuple<appkit::TextAttributes, const char*, double> headers[] = {
      {StringAttributes::headerAttributesForLilaTheme(), "#FFFFFFFF", 32},
      {StringAttributes::headerAttributesForWhiteTheme(), "#222425FF", 32},
      {StringAttributes::headerAttributesForDownloadingScreen(), "#222425FF", 24},
  };
  for (const auto& [attributes, colour, size] : headers) {
    EXPECT_EQ(HexConversion::hex(attributes.foreground), colour);
    EXPECT_EQ(attributes.font, (Font{"BrownPro-Bold", size}));
    EXPECT_EQ(attributes.paragraph->alignment, appkit::TextAlignment::center);
  }
}

TEST(Appearance, SuggestedWidthMeasuresTheTitle) {
  // Ties the face name that the button styles use to a real font file, so the widths below come
  // from known glyphs. The registration is not tied to the button, hence the explicit clear at the
  // end.
  appkit::register_font_face("BrownPro-Bold",
                             "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf");
  appkit::Button button;
  Appearance::setButtonText(button, "", 2);
  // An empty title leaves just the fixed part of the width, 32, which the checks below subtract to
  // get the text alone.
  EXPECT_EQ(Appearance::suggestedButtonWidth(button), 32);
  Appearance::setButtonText(button, "Install", 2);
  const double install = Appearance::suggestedButtonWidth(button) - 32;
  // DejaVu Sans Bold at 14 px: "Install" is a little over 50 px wide.
  EXPECT_GT(install, 45);
  EXPECT_LT(install, 60);
  Appearance::setButtonText(button, std::string(60, 'W'), 2);
  // Sixty equal letters must be sixty times as wide as one, so a long title is neither capped nor
  // cut. The tolerance absorbs floating-point rounding.
  EXPECT_NEAR(Appearance::suggestedButtonWidth(button) - 32,
              60 * appkit::measure_text("W", "BrownPro-Bold", 14), 0.001);
  appkit::clear_font_faces();
}

// With a frame 200 wide and a maximum of 100, each unit of the value is 2 wide in the drawing.
std::unique_ptr<MultiColorProgressIndicator> bar_at(double value) {
  auto bar = std::make_unique<MultiColorProgressIndicator>(make_rect(0, 0, 200, 10));
  bar->awake_from_nib();
  bar->set_double_value(value);
  return bar;
}

TEST(ProgressBar, FillColourFollowsTheValue) {
  // The track is 4 high and centred in the 10 high frame, so y is (10 − 4) / 2 = 3, and the corner
  // radius of 2 is half its height. It spans the full width whatever the value.
  const DrawOp track{
      "fill-rounded-rect", make_rect(0, 3, 200, 4), 2, 2, DALVOColor::softGrayColor(), ""};
  {
    // At zero the fill is left out altogether, not drawn with zero width.
    auto bar = bar_at(0);
    bar->display();
    EXPECT_EQ(bar->drawing(), std::vector<DrawOp>{track});
  }
  // The values sit on the edges of the colour steps: 19.9 is still in the first step, while
  // exactly 20 belongs to the second. A full bar keeps the colour of the step that starts at 80.
  const std::tuple<double, Color> cases[] = {
      {19.9, DALVOColor::azzuroColor()}, {20, DALVOColor::cianoColor()},
      {40, DALVOColor::lilaColor()},     {60, DALVOColor::electricoColor()},
      {80, DALVOColor::lilaColor()},     {100, DALVOColor::lilaColor()},
  };
  for (const auto& [value, colour] : cases) {
    SCOPED_TRACE(value);
    auto bar = bar_at(value);
    bar->display();
    ASSERT_EQ(bar->drawing().size(), 2u);
    EXPECT_EQ(bar->drawing()[0], track);
    // The fill comes after the track and so lies on top of it. At 40 it is 200 × 40 / 100 = 80
    // wide.
    EXPECT_EQ(bar->drawing()[1], (DrawOp{"fill-rounded-rect", make_rect(0, 3, 200 * value / 100, 4),
                                         2, 2, colour, ""}));
  }
  auto single = bar_at(10);
  // A single colour has to cover the whole range, including 100, the value at which a step worked
  // out from it could run past the end of the list.
  single->foregroundColors = {DALVOColor::kirsheColor()};
  for (double value : {10.0, 99.0, 100.0}) {
    single->set_double_value(value);
    single->display();
    EXPECT_EQ(single->drawing().back().color, DALVOColor::kirsheColor());
  }
}

// A drawn bar whose value or maximum changes is drawn again with its new fill.
TEST(ProgressBar, NewValueOrMaximumRedrawsTheBar) {
  auto bar = bar_at(0);
  bar->display();
  // Setting the value the bar already has must not ask for a redraw.
  bar->set_double_value(0);
  EXPECT_FALSE(bar->needs_display());
  bar->set_double_value(50);
  EXPECT_TRUE(bar->needs_display());
  bar->display_if_needed();
  ASSERT_EQ(bar->drawing().size(), 2u);
  EXPECT_EQ(bar->drawing()[1].rect, make_rect(0, 3, 100, 4));
  // The value stays 50, but against a maximum of 200 it fills a quarter of the width: 200 × 50 /
  // 200 = 50.
  bar->set_max_value(200);
  bar->display_if_needed();
  EXPECT_EQ(bar->drawing()[1].rect, make_rect(0, 3, 50, 4));
}

TEST(ProgressBar, BrokenInvariantLogsAndDrawsNothing) {
  kelv::testing::log_capture log;
  // Each bar breaks one condition and keeps the others. The value of 50 matters, since a bar at
  // zero would have no fill to leave out.
  auto no_colours = bar_at(50);
  no_colours->foregroundColors.clear();
  auto no_height = bar_at(50);
  no_height->barHeight = 0;
  auto no_track = bar_at(50);
  no_track->backgroundColor.reset();
  for (auto* bar : {no_colours.get(), no_height.get(), no_track.get()}) {
    bar->display();
    EXPECT_TRUE(bar->drawing().empty());
  }
  // The entries come back joined without a separator, in the order of the loop above. The numbers
  // after the class name are part of the compared text, so they have to change here whenever the
  // logged ones do.
  EXPECT_EQ(
      log.take(),
      "error|Assertion failure: Minimum one foreground color is required "
      "(MultiColorProgressIndicator:32)"
      "error|Assertion failure: Progress bar - progressing height not set "
      "(MultiColorProgressIndicator:33)"
      "error|Assertion failure: Background color is not set (MultiColorProgressIndicator:34)");
}

TEST(Controls, BackgroundKnobPlaceholderAndPlacedWindow) {
  MainView view(make_rect(0, 0, 100, 50));
  view.display();
  const DrawOp off_white{"fill-rect", make_rect(0, 0, 100, 50),    0,
                         0,           DALVOColor::offWhiteColor(), ""};
  EXPECT_EQ(view.drawing(), std::vector<DrawOp>{off_white});
  view.setBackgroundColor(DALVOColor::lilaColor());
  // No display() is called in between, so setting the colour has to bring the drawing up to date
  // by itself.
  EXPECT_EQ(view.drawing().back().color, DALVOColor::lilaColor());

  DALVOScroller scroller(make_rect(0, 0, 12, 300));
  scroller.set_knob_rect(make_rect(2, 40, 8, 90));
  scroller.display();
  // The knob is drawn as a strip 2 wide near the right side of its 8 wide slot: the slot ends at 2
  // + 8 = 10 and the strip at 7 + 2 = 9. Its top and height are those of the slot.
  const DrawOp knob{
      "fill-rounded-rect", make_rect(7, 40, 2, 90), 1, 1, DALVOColor::lilaColor(), ""};
  EXPECT_EQ(scroller.drawing(), std::vector<DrawOp>{knob});

  DALVOTextViewWithPlaceHolder text(make_rect(0, 0, 300, 80));
  text.set_text_container_inset({4, 6});
  text.set_line_fragment_padding(5);
  text.setCustomPlaceholderString(appkit::AttributedString{"Describe it", {}});
  // The placeholder starts at x = 4 + 5 (inset plus padding) and y = 6, and takes the rest of the
  // frame: 300 − 9 = 291 by 80 − 6 = 74.
  const DrawOp placeholder{"text", make_rect(9, 6, 291, 74), 0, 0, Color::black(), "Describe it"};
  for (bool focused : {false, true}) {
    focused ? text.become_first_responder() : text.resign_first_responder();
    // The previous pass ended with the view drawn, so on the second pass this flag comes from the
    // focus change itself.
    EXPECT_TRUE(text.needs_display());
    text.display_if_needed();
    EXPECT_EQ(text.drawing(), std::vector<DrawOp>{placeholder});
  }
  text.set_string("typed");
  text.display();
  EXPECT_TRUE(text.drawing().empty());
  text.setCustomPlaceholderString(appkit::AttributedString{"Describe it", {}});
  // Setting the same placeholder again while text hides it leaves the freshly drawn view alone.
  EXPECT_FALSE(text.needs_display());

  CenteredWindow window(make_rect(10, 10, 400, 300));
  std::vector<appkit::Point> moves;
  window.set_move_observer([&](const appkit::Window& w) { moves.push_back(w.frame().origin); });
  window.setPosition({520, 300});
  // setPosition just stores the target. The window moves in center(), which goes to the stored
  // point in a single move.
  EXPECT_TRUE(moves.empty());
  window.center();
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_EQ(moves[0], (appkit::Point{520, 300}));
}

}  // namespace
