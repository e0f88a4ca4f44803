#pragma once
// Scroll views: a clip view that shows the top of one document view, and an optional vertical
// scroller at the right edge whose knob shows how much of the document the clip view shows.
// Nothing scrolls (no events); the document keeps its own height and sits at the clip view's top.
//
//   appkit::ScrollView scroll(appkit::make_rect(0, 0, 300, 100));
//   scroll.set_has_vertical_scroller(true);
//   scroll.set_document_view(std::make_unique<appkit::TextView>(appkit::make_rect(0, 0, 285,
//   400)));
//
// Ownership: the scroll view owns its clip view and scroller; the clip view owns the document.
// Main thread only (the toolkit's rule). Nothing throws but allocation.

#include <memory>
#include <string>

#include "compat/appkit/toolkit.h"

namespace kelv::compat::appkit {

class ClipView : public View {
 public:
  using View::View;
  std::string kind() const override { return "clip-view"; }
  // The document: the clip view's one subview, or null.
  View* document_view() const { return subviews().empty() ? nullptr : subviews().front().get(); }
  // Replaces the document (the old one is released).
  View* set_document_view(std::unique_ptr<View> document);
};

class ScrollView : public View {
 public:
  // The scroller's width.
  static constexpr double kScrollerWidth = 15;

  explicit ScrollView(Rect frame = {});
  std::string kind() const override { return "scroll-view"; }

  ClipView& content_view() const { return *clip_; }
  View* document_view() const { return clip_->document_view(); }
  View* set_document_view(std::unique_ptr<View> document);

  bool has_vertical_scroller() const { return scroller_ != nullptr; }
  // Adds a plain scroller, or takes it away.
  void set_has_vertical_scroller(bool has);
  // Puts in a scroller of the owner's class (one that draws its own knob, say).
  Scroller* set_vertical_scroller(std::unique_ptr<Scroller> scroller);
  Scroller* vertical_scroller() const { return scroller_; }

  // For a scroll view whose parts were added as plain subviews (an interface file's view tree):
  // a clip view among them replaces the scroll view's own, a scroller becomes the vertical
  // scroller, any other view the document; then lays out.
  void adopt_subviews();

  // Lays out again: the clip view fills the bounds less the scroller's width, the document sits at
  // its top, and the knob is the clip's share of the document's height, at the top (the whole
  // track when the document fits).
  void tile();

 private:
  ClipView* clip_ = nullptr;
  Scroller* scroller_ = nullptr;
};

}  // namespace kelv::compat::appkit
