#pragma once
// The installer's custom controls: a hand-cursor button, a slim scroller knob, a text view with a
// placeholder, a plain background view, a multi-coloured progress bar and a window that places
// itself where its owner says. Each draws into the toolkit's drawing record.
//
// A broken drawing invariant of the progress bar logs its message at error level (with the
// source and line it is asserted at) and the bar draws nothing; nothing aborts.
// Main thread only. Nothing throws but allocation.

#include <optional>
#include <vector>

#include "compat/appkit/toolkit.h"

class DALVOButton : public kelv::compat::appkit::Button {
 public:
  using Button::Button;
  // The base class's, then the pointing-hand cursor over the whole bounds.
  void reset_cursor_rects() override;
};

class DALVOScroller : public kelv::compat::appkit::Scroller {
 public:
  using Scroller::Scroller;
  // A 2-point lila line centred across the scroller, as long as the knob.
  void draw_knob() override;
};

class DALVOTextViewWithPlaceHolder : public kelv::compat::appkit::TextView {
 public:
  using TextView::TextView;
  using AttributedString = kelv::compat::appkit::AttributedString;

  // A different text than the held one is copied and marks the view for redrawing.
  void setCustomPlaceholderString(const std::optional<AttributedString>& placeholder);
  const std::optional<AttributedString>& customPlaceholderString() const { return placeholder_; }
  const std::optional<AttributedString>& placeholderTextStorage() const { return storage_; }

  // The placeholder shows while the text is empty, focused or not.
  void draw_rect(const kelv::compat::appkit::Rect& dirty) override;
  bool become_first_responder() override;
  bool resign_first_responder() override;

 private:
  std::optional<AttributedString> placeholder_;
  std::optional<AttributedString> storage_;
};

class MainView : public kelv::compat::appkit::View {
 public:
  using View::View;
  using Color = kelv::compat::appkit::Color;
  // Stores the colour and redraws at once.
  void setBackgroundColor(const std::optional<Color>& color);
  const std::optional<Color>& bgColor() const { return bg_; }
  // Fills with the colour, off-white when none.
  void draw_rect(const kelv::compat::appkit::Rect& dirty) override;

 private:
  std::optional<Color> bg_;
};

class MultiColorProgressIndicator : public kelv::compat::appkit::ProgressIndicator {
 public:
  using ProgressIndicator::ProgressIndicator;
  using Color = kelv::compat::appkit::Color;

  // Height 4, colours azzuro, ciano, lila, electrico, lila, soft gray track.
  void awake_from_nib() override;
  void draw_rect(const kelv::compat::appkit::Rect& dirty) override;

  std::optional<Color> backgroundColor;
  std::vector<Color> foregroundColors;
  double barHeight = 0;
};

class CenteredWindow : public kelv::compat::appkit::Window {
 public:
  using Window::Window;
  using Point = kelv::compat::appkit::Point;
  // Only stores the point; center() moves the window there.
  void setPosition(Point position) { windowPosition = position; }
  void center() override;

  Point windowPosition;
};
