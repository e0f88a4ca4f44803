/*
 * Setters that store one value and rebuild the snapshot text; a call that main_thread_call refuses
 * changes nothing.
 */
#include "compat/appkit/image_view.h"

namespace kelv::compat::appkit {

void ImageView::set_image_name(std::string name) {
  if (!main_thread_call(*this, "set_image_name")) return;
  name_ = std::move(name);
  refresh();
}

void ImageView::set_animates(bool animates) {
  if (!main_thread_call(*this, "set_animates")) return;
  animates_ = animates;
  refresh();
}

}  // namespace kelv::compat::appkit
