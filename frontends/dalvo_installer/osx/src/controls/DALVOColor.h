#pragma once
// The installer's look: its palette (DALVOColor), colours as "#RRGGBBAA" text (HexConversion),
// the button styles (Appearance) and the header text attributes (StringAttributes), each a class
// of static functions.
// Main thread for anything touching a control; the colour and attribute functions are pure.
// Nothing throws but allocation.

#include <optional>
#include <string>

#include "compat/appkit/toolkit.h"

class DALVOColor {
 public:
  using Color = kelv::compat::appkit::Color;
  static Color azzuroColor();
  static Color cianoColor();
  static Color lilaColor();
  static Color brightLilaColor();
  static Color electricoColor();
  static Color kirsheColor();
  static Color mediumGrayColor();
  static Color softGrayColor();
  static Color softGrayColor2();
  static Color softGrayColor3();
  static Color semiTransparentBlackColor();
  static Color offWhiteColor();
  static Color tertiaryColor();
  static Color softTertiaryColor();
  static Color mediumTertiaryColor();
  static Color whiteColor() { return Color::white(); }
  static Color blackColor() { return Color::black(); }
  static Color clearColor() { return Color::clear(); }
};

class HexConversion {
 public:
  // "#%02X%02X%02X%02X" of red, green, blue, alpha, each component × 255 rounded half away from
  // zero; empty when a component lies outside 0…1 (not a colour of the calibrated RGB space).
  static std::string hex(const std::optional<kelv::compat::appkit::Color>& color);
};

class Appearance {
 public:
  using Button = kelv::compat::appkit::Button;
  using Color = kelv::compat::appkit::Color;
  using TextAttributes = kelv::compat::appkit::TextAttributes;
  // Sets the button's title in the style's attributes and its layer's background.
  static void setButtonText(Button& button, const std::string& text, unsigned style);
  static TextAttributes _buttonAttributesForStyle(unsigned style);
  static Color _fontColorForStyle(unsigned style);
  static Color _backgroundColorForStyle(unsigned style);
  // The title's width plus 32.
  static double suggestedButtonWidth(const Button& button);
};

class StringAttributes {
 public:
  using ParagraphStyle = kelv::compat::appkit::ParagraphStyle;
  using TextAttributes = kelv::compat::appkit::TextAttributes;
  static TextAttributes headerAttributesForLilaTheme();
  static TextAttributes headerAttributesForWhiteTheme();
  static TextAttributes headerAttributesForDownloadingScreen();
  static ParagraphStyle _centeredParagraphStyle();
};
