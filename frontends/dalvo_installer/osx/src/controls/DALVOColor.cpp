/*
 * Holds the fixed colours, header text attributes and numbered button styles that the controls
 * draw with. A style number passes through _fontColorForStyle and _backgroundColorForStyle
 * separately, and setButtonText brings the two together on a button. Nothing is stored: each call
 * builds its value anew.
 */
#include "controls/DALVOColor.h"

using kelv::compat::appkit::Color;
using kelv::compat::appkit::Font;
using kelv::compat::appkit::ParagraphStyle;
using kelv::compat::appkit::TextAlignment;
using kelv::compat::appkit::TextAttributes;

Color DALVOColor::azzuroColor() { return Color::from_bytes(0, 184, 252); }
Color DALVOColor::cianoColor() { return Color::from_bytes(0, 234, 208); }
Color DALVOColor::lilaColor() { return Color::from_bytes(129, 78, 250); }
Color DALVOColor::brightLilaColor() { return Color::from_bytes(163, 78, 250); }
Color DALVOColor::electricoColor() { return Color::from_bytes(220, 253, 0); }
Color DALVOColor::kirsheColor() { return Color::from_bytes(255, 41, 71); }
Color DALVOColor::mediumGrayColor() { return Color::from_bytes(165, 165, 165); }
Color DALVOColor::softGrayColor() { return Color::from_bytes(225, 226, 227); }
Color DALVOColor::softGrayColor2() { return Color::from_bytes(238, 238, 238); }
Color DALVOColor::softGrayColor3() { return Color::from_bytes(249, 249, 249); }
// The alpha is a fraction, not a byte: 0.4 × 255 = 102, which hex writes as a final "66".
Color DALVOColor::semiTransparentBlackColor() { return Color::from_bytes(0, 0, 0, 0.4); }
Color DALVOColor::offWhiteColor() { return Color::from_bytes(251, 251, 251); }
Color DALVOColor::tertiaryColor() { return Color::from_bytes(34, 36, 37); }
Color DALVOColor::softTertiaryColor() { return Color::from_bytes(111, 113, 113); }
Color DALVOColor::mediumTertiaryColor() { return Color::from_bytes(67, 69, 70); }

std::string HexConversion::hex(const std::optional<Color>& color) {
  return kelv::compat::appkit::hex_text(color);
}

// A minimum line height of 0 leaves the height to the font, unlike the alert texts, which ask for
// 30 and 19.
ParagraphStyle StringAttributes::_centeredParagraphStyle() { return {TextAlignment::center, 0}; }

TextAttributes StringAttributes::headerAttributesForLilaTheme() {
  return {Color::white(), Font{"BrownPro-Bold", 32}, _centeredParagraphStyle()};
}
TextAttributes StringAttributes::headerAttributesForWhiteTheme() {
  return {DALVOColor::tertiaryColor(), Font{"BrownPro-Bold", 32}, _centeredParagraphStyle()};
}
TextAttributes StringAttributes::headerAttributesForDownloadingScreen() {
  return {DALVOColor::tertiaryColor(), Font{"BrownPro-Bold", 24}, _centeredParagraphStyle()};
}

// Keep in step with _backgroundColorForStyle, or a title may become unreadable: style 2 is white
// on lila, style 3 black on light grey. Style 0 and unknown numbers take the default.
Color Appearance::_fontColorForStyle(unsigned style) {
  switch (style) {
    case 1:
    case 4:
      return DALVOColor::lilaColor();
    case 2:
      return Color::white();
    case 3:
      return Color::black();
    default:
      return DALVOColor::tertiaryColor();
  }
}

// Style 1 has no case of its own: its lila title sits on the default off-white, while style 4 puts
// the same title on a clear background.
Color Appearance::_backgroundColorForStyle(unsigned style) {
  switch (style) {
    case 2:
      return DALVOColor::lilaColor();
    case 3:
      return DALVOColor::softGrayColor3();
    case 4:
      return Color::clear();
    default:
      return DALVOColor::offWhiteColor();
  }
}

TextAttributes Appearance::_buttonAttributesForStyle(unsigned style) {
  const Font font = style == 3 ? Font{"BrownPro-Light", 13} : Font{"BrownPro-Bold", 14};
  return {_fontColorForStyle(style), font, StringAttributes::_centeredParagraphStyle()};
}

// A caller that gives the button its layer only afterwards must set the background itself, as the
// alert's prepareButtons does.
void Appearance::setButtonText(Button& button, const std::string& text, unsigned style) {
  button.set_attributed_title({text, _buttonAttributesForStyle(style)});
  // Only a layer-backed button shows the background.
  if (button.has_layer()) button.layer().background_color = _backgroundColorForStyle(style);
}

// Measures the title as currently set, so call it after setButtonText. A title 88 wide gives 120,
// leaving 16 on either side when centred.
double Appearance::suggestedButtonWidth(const Button& button) {
  return button.attributed_title().size().width + 32;
}
