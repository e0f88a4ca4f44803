/*
 * Shared helpers for the dialogs: they look up texts, strip link markers into a range, fit view
 * heights and register the view classes an interface file may name. A dialog registers the classes
 * before loading its file, then passes the range from removeLinkMarkers to a LinkTextView.
 */
#include "DialogSupport.h"

#include "compat/appkit/scroll_view.h"
#include "compat/appkit/table_view.h"
#include "compat/appkit/workspace.h"
#include "compat/foundation/bundle.h"
#include "compat/foundation/localization.h"
#include "controls/InterfaceClasses.h"

std::string localizedText(const std::string& key) {
  namespace foundation = kelv::compat::foundation;
  return foundation::localized_string(foundation::main_bundle_path(), key, std::string());
}

double fitHeightToText(kelv::compat::appkit::TextView& view) {
  // The inset counts twice, for top and bottom: 40 of text with an inset of 5 gives 50.
  const double height = view.used_rect().height() + 2 * view.text_container_inset().height;
  auto frame = view.frame();
  frame.size.height = height;
  view.set_frame(frame);
  return height;
}

std::size_t utf16Length(const std::string& text) {
  return kelv::compat::appkit::utf16_length(text);
}

LinkedText removeLinkMarkers(const std::string& text) {
  static const std::string kOpen = "<link>";
  static const std::string kClose = "</link>";
  LinkedText result{text, std::nullopt};
  const auto open = result.text.find(kOpen);
  if (open != std::string::npos) result.text.erase(open, kOpen.size());
  // Searched after the opening marker is gone, so both offsets fit the final text. "Read
  // <link>policy</link> now" gives open 5 and close 11, hence location 5 and length 6. Requiring
  // close > open leaves out an empty link and markers in reverse order.
  const auto close = result.text.find(kClose);
  if (close != std::string::npos) result.text.erase(close, kClose.size());
  if (open != std::string::npos && close != std::string::npos && close > open) {
    // The offsets found are bytes, so each stretch is recounted in UTF-16 units; an "é" before the
    // link is two bytes but one unit.
    const std::size_t location = utf16Length(result.text.substr(0, open));
    result.link = LinkedText::Range{location, utf16Length(result.text.substr(open, close - open))};
  }
  return result;
}

bool LinkTextView::clickLink(std::size_t index) const {
  if (index >= links_.size()) return false;
  return kelv::compat::appkit::workspace_open(links_[index].url);
}

void addDialogClasses(kelv::compat::appkit::InterfaceBindings& bindings) {
  addControlClasses(bindings);
  bindings.add_class<LinkTextView>("LinkTextView");
  bindings.add_class<ClickableCaption>("ClickableCaption");
  bindings.add_class<kelv::compat::appkit::ScrollView>("ScrollView");
  bindings.add_class<kelv::compat::appkit::ClipView>("ClipView");
  bindings.add_class<kelv::compat::appkit::TableView>("TableView");
  bindings.add_class<ImageButton>(
      "ImageButton",
      [](kelv::compat::appkit::View& view, kelv::compat::appkit::InterfaceProperties& properties) {
        // The cast holds because this callback is registered for ImageButton alone. Without an
        // "image" property the name stays empty.
        if (auto name = properties.take_string("image")) {
          static_cast<ImageButton&>(view).imageName = *name;
        }
      });
}
