#pragma once
// Image views and menu items.
//
// An image view shows a picture of the application bundle, named; nothing is decoded. Its
// snapshot text is the name, then " animating" while it animates its picture (an animated image,
// a spinner). A menu item is a title the owner sets.
//
// Main thread only (the toolkit's rule). Nothing throws but allocation.

#include <string>

#include "compat/appkit/toolkit.h"

namespace kelv::compat::appkit {

class ImageView : public View {
 public:
  using View::View;
  std::string kind() const override { return "image-view"; }
  const AttributedString* snapshot_text() const override { return &shown_; }

  // "" for no picture.
  const std::string& image_name() const { return name_; }
  void set_image_name(std::string name);
  bool animates() const { return animates_; }
  void set_animates(bool animates);

 private:
  void refresh() { shown_.text = name_ + (animates_ ? " animating" : ""); }
  std::string name_;
  bool animates_ = false;
  AttributedString shown_;
};

struct MenuItem {
  std::string title;
};

}  // namespace kelv::compat::appkit
