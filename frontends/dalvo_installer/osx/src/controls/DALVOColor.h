#pragma once
// The installer's look: its palette (DALVOColor), colours as "#RRGGBBAA" text (HexConversion),
// the button styles (Appearance) and the header text attributes (StringAttributes).
// Main thread for anything touching a control; the colour and attribute functions are pure.
// Nothing throws but allocation.

#include <optional>
#include <string>

#include "compat/appkit/toolkit.h"

namespace DALVOColor {
using kelv::compat::appkit::Color;
Color azzuroColor();
Color cianoColor();
Color lilaColor();
Color brightLilaColor();
Color electricoColor();
Color kirsheColor();
Color mediumGrayColor();
Color softGrayColor();
Color softGrayColor2();
Color softGrayColor3();
Color semiTransparentBlackColor();
Color offWhiteColor();
Color tertiaryColor();
Color softTertiaryColor();
Color mediumTertiaryColor();
inline Color whiteColor() { return Color::white(); }
inline Color blackColor() { return Color::black(); }
inline Color clearColor() { return Color::clear(); }
}  // namespace DALVOColor

namespace HexConversion {
// "#%02X%02X%02X%02X" of red, green, blue, alpha, each component × 255 rounded half away from
// zero; empty when a component lies outside 0…1 (not a colour of the calibrated RGB space).
std::string hex(const std::optional<kelv::compat::appkit::Color>& color);
}  // namespace HexConversion

namespace Appearance {
using kelv::compat::appkit::Button;
using kelv::compat::appkit::Color;
using kelv::compat::appkit::TextAttributes;
// Sets the button's title in the style's attributes and its layer's background.
void setButtonText(Button& button, const std::string& text, unsigned style);
TextAttributes _buttonAttributesForStyle(unsigned style);
Color _fontColorForStyle(unsigned style);
Color _backgroundColorForStyle(unsigned style);
// The title's width plus 32.
double suggestedButtonWidth(const Button& button);
}  // namespace Appearance

namespace StringAttributes {
using kelv::compat::appkit::ParagraphStyle;
using kelv::compat::appkit::TextAttributes;
TextAttributes headerAttributesForLilaTheme();
TextAttributes headerAttributesForWhiteTheme();
TextAttributes headerAttributesForDownloadingScreen();
ParagraphStyle _centeredParagraphStyle();
}  // namespace StringAttributes
