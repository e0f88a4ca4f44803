/*
 * Draws the installer's custom controls by overriding toolkit hooks and issuing fill and text
 * calls from stored state. Setters and focus hooks mark a view for redrawing, and a later
 * draw_rect reads the state they left. The progress bar needs awake_from_nib, or the same fields
 * set by hand, before its first draw: its colours start empty and its height zero, and the drawing
 * checks refuse both.
 */
#include "controls/DALVOControls.h"

#include <spdlog/spdlog.h>

#include "controls/DALVOColor.h"

using kelv::compat::appkit::Rect;

namespace {

// An unmet drawing invariant: logged, and the caller draws nothing.
bool holds(bool condition, const char* message, const char* source, int line) {
  if (!condition) spdlog::error("Assertion failure: {} ({}:{})", message, source, line);
  return condition;
}

}  // namespace

void DALVOButton::reset_cursor_rects() {
  Button::reset_cursor_rects();
  add_cursor_rect(bounds(), "pointingHand");
}

void DALVOScroller::draw_knob() {
  const Rect k = knob_rect();
  const Rect b = bounds();
  // Half of the width left over by the 2-point line goes on each side: a 12-point scroller with
  // the knob at x 0 gets the line from 5 to 7.
  fill_rounded_rect({{k.x() + (b.width() - 2) / 2, k.y()}, {2, k.height()}}, 1, 1,
                    DALVOColor::lilaColor());
}

void DALVOTextViewWithPlaceHolder::setCustomPlaceholderString(
    const std::optional<AttributedString>& placeholder) {
  if (placeholder == placeholder_) return;
  placeholder_ = placeholder;
  storage_ = placeholder;
  set_needs_display();
}

void DALVOTextViewWithPlaceHolder::draw_rect(const Rect& dirty) {
  TextView::draw_rect(dirty);
  if (!string().empty() || !storage_) return;
  const auto inset = text_container_inset();
  const double padding = line_fragment_padding();
  // The width gives up only what the origin took, so the box ends at the right edge of the bounds:
  // width 200, inset 5 and padding 5 give x 10 and width 190.
  draw_text(*storage_,
            {{inset.width + padding, inset.height},
             {bounds().width() - inset.width - padding, bounds().height() - inset.height}});
}

bool DALVOTextViewWithPlaceHolder::become_first_responder() {
  set_needs_display();
  return TextView::become_first_responder();
}

bool DALVOTextViewWithPlaceHolder::resign_first_responder() {
  set_needs_display();
  return TextView::resign_first_responder();
}

void MainView::setBackgroundColor(const std::optional<Color>& color) {
  bg_ = color;
  set_needs_display();
  display_if_needed();
}

void MainView::draw_rect(const Rect& dirty) {
  View::draw_rect(dirty);
  fill_rect(dirty, bg_.value_or(DALVOColor::offWhiteColor()));
}

void MultiColorProgressIndicator::awake_from_nib() {
  ProgressIndicator::awake_from_nib();
  barHeight = 4;
  foregroundColors = {DALVOColor::azzuroColor(), DALVOColor::cianoColor(), DALVOColor::lilaColor(),
                      DALVOColor::electricoColor(), DALVOColor::lilaColor()};
  backgroundColor = DALVOColor::softGrayColor();
}

void MultiColorProgressIndicator::draw_rect(const Rect& r) {
  // The checks stop at the first failure, so a draw logs at most one message. Passing them is what
  // makes back() and the dereferenced track colour valid below.
  if (!holds(!foregroundColors.empty(), "Minimum one foreground color is required",
             "MultiColorProgressIndicator", 32) ||
      !holds(barHeight > 0, "Progress bar - progressing height not set",
             "MultiColorProgressIndicator", 33) ||
      !holds(backgroundColor.has_value(), "Background color is not set",
             "MultiColorProgressIndicator", 34)) {
    return;
  }
  const auto n = foregroundColors.size();
  // A maximum of zero counts as no progress, which avoids the division.
  const double f = max_value() != 0 ? double_value() / max_value() : 0;
  const double scaled = f * static_cast<double>(n);
  // With five colours, 50 of 100 scales to 2.5 and picks index 2. A full bar scales to 5, one past
  // the end, and takes the last colour. Negative progress is held at 0 because converting it to an
  // unsigned type is undefined.
  const auto i = scaled > 0 ? static_cast<std::size_t>(scaled) : 0;
  const Color fill = i < n ? foregroundColors[i] : foregroundColors.back();
  const double rad = barHeight / 2;
  fill_rounded_rect({{r.x(), r.height() / 2 - 2}, {r.width(), barHeight}}, rad, rad,
                    *backgroundColor);
  // An empty bar draws nothing over the track.
  if (r.width() * f > 0) {
    fill_rounded_rect({{0, r.height() / 2 - barHeight / 2}, {r.width() * f, barHeight}}, rad, rad,
                      fill);
  }
}

void CenteredWindow::center() { set_frame_origin(windowPosition); }
