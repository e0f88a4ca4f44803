/*
 * Keeps a document view, the clip view around it and an optional vertical scroller laid out
 * together. The subview lists own the views, while clip_ and scroller_ merely point into them, so
 * both must be updated whenever a subview is swapped. Each change of these parts ends in tile,
 * which recomputes all the frames.
 */
#include "compat/appkit/scroll_view.h"

#include <algorithm>
#include <vector>

namespace kelv::compat::appkit {

View* ClipView::set_document_view(std::unique_ptr<View> document) {
  if (!main_thread_call(*this, "set_document_view")) return nullptr;
  if (View* old = document_view()) remove_subview(old);
  return document ? add_subview(std::move(document)) : nullptr;
}

ScrollView::ScrollView(Rect frame) : View(frame) {
  clip_ = static_cast<ClipView*>(add_subview(std::make_unique<ClipView>(bounds())));
}

View* ScrollView::set_document_view(std::unique_ptr<View> document) {
  View* set = clip_->set_document_view(std::move(document));
  tile();
  return set;
}

void ScrollView::set_has_vertical_scroller(bool has) {
  if (has == has_vertical_scroller()) return;
  if (has) {
    set_vertical_scroller(std::make_unique<Scroller>());
  } else if (main_thread_call(*this, "set_has_vertical_scroller")) {
    remove_subview(scroller_);
    scroller_ = nullptr;
    tile();
  }
}

Scroller* ScrollView::set_vertical_scroller(std::unique_ptr<Scroller> scroller) {
  if (!main_thread_call(*this, "set_vertical_scroller")) return nullptr;
  if (scroller_) remove_subview(scroller_);
  scroller_ = scroller ? static_cast<Scroller*>(add_subview(std::move(scroller))) : nullptr;
  tile();
  return scroller_;
}

void ScrollView::adopt_subviews() {
  if (!main_thread_call(*this, "adopt_subviews")) return;
  // Collected first, because the loop below removes subviews and would disturb a walk over the
  // live list.
  std::vector<View*> added;
  for (const auto& child : subviews()) {
    if (child.get() != clip_ && child.get() != scroller_) added.push_back(child.get());
  }
  for (View* child : added) {
    if (auto* clip = dynamic_cast<ClipView*>(child)) {
      remove_subview(clip_);
      clip_ = clip;
    } else if (auto* scroller = dynamic_cast<Scroller*>(child)) {
      if (scroller_) remove_subview(scroller_);
      scroller_ = scroller;
    } else {
      // remove_subview hands over ownership, so the view moves into the clip view instead of being
      // destroyed.
      clip_->set_document_view(remove_subview(child));
    }
  }
  tile();
}

void ScrollView::tile() {
  const Rect area = bounds();
  const double scroller = scroller_ ? kScrollerWidth : 0;
  clip_->set_frame(make_rect(0, 0, std::max(0.0, area.width() - scroller), area.height()));
  const double shown = area.height();
  double whole = shown;
  if (View* document = document_view()) {
    Rect frame = document->frame();
    // Lines up the document's top edge with the top of the shown area: a document 300 high in an
    // area of 100 gets y -200.
    frame.origin = {0, shown - frame.height()};
    document->set_frame(frame);
    whole = std::max(shown, frame.height());
  }
  if (scroller_) {
    scroller_->set_frame(make_rect(area.width() - scroller, 0, scroller, area.height()));
    // The knob's share of the height is the shown share of the document: 100 of 300 gives 33.3,
    // placed at y 66.7, the top. The test avoids dividing by zero in an area without height.
    const double knob = whole > 0 ? area.height() * shown / whole : area.height();
    scroller_->set_knob_rect(make_rect(0, area.height() - knob, scroller, knob));
  }
}

}  // namespace kelv::compat::appkit
