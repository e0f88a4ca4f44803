#pragma once
// What the installer's dialogs share: their texts from the bundle, the "<link>…</link>" markers of
// a translated text, a text view with links that open their address when clicked, a caption that
// acts when clicked, a button showing a named image, and fitting a text view's height to its text.
//
// Ranges are in UTF-16 code units, as the platform's strings count them.
// Views: main thread only. Nothing throws but allocation.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "compat/appkit/interface_file.h"
#include "compat/appkit/toolkit.h"
#include "controls/DALVOControls.h"

// The brand faces the dialogs use.
inline constexpr char kLightFace[] = "Brown Kelvora Pan Light";
inline constexpr char kRegularFace[] = "Brown Kelvora Pan";
inline constexpr char kBoldFace[] = "Brown Kelvora Pan Bold";

// Makes a view of type T with the frame and outlet name and adds it to `parent`.
template <typename T>
T* addSubview(kelv::compat::appkit::View& parent, kelv::compat::appkit::Rect frame,
              const char* outlet = "") {
  auto* view = static_cast<T*>(parent.add_subview(std::make_unique<T>(frame)));
  view->set_outlet(outlet);
  return view;
}

// The text of `key` in the main bundle's default string table; "" when it has none.
std::string localizedText(const std::string& key);

// Lays the text out and sets the view's height to the used height plus twice the container
// inset's height, keeping origin and width; returns that height.
double fitHeightToText(kelv::compat::appkit::TextView& view);

// The number of UTF-16 code units of UTF-8 text (a malformed byte counts one unit).
std::size_t utf16Length(const std::string& text);

struct LinkedText {
  struct Range {
    std::size_t location = 0;  // UTF-16 units
    std::size_t length = 0;
    bool operator==(const Range&) const = default;
  };
  std::string text;
  std::optional<Range> link;
};

// Removes the first "<link>", then the first "</link>" (each only when present). The link is the
// text they enclosed, when both were present and enclosed at least one character.
LinkedText removeLinkMarkers(const std::string& text);

class LinkTextView : public kelv::compat::appkit::TextView {
 public:
  using TextView::TextView;
  using Color = kelv::compat::appkit::Color;
  using Font = kelv::compat::appkit::Font;

  struct Link {
    LinkedText::Range range;
    std::string url;
    Font font;  // the linked part's face
  };
  void setLinks(std::vector<Link> links) { links_ = std::move(links); }
  const std::vector<Link>& links() const { return links_; }
  // What every link shows: its colour and the cursor over it.
  std::optional<Color> linkColor;
  std::string linkCursor;
  // Opens link `index` through the workspace (for the person at the screen); false when there is
  // no such link or the open failed.
  bool clickLink(std::size_t index) const;

 private:
  std::vector<Link> links_;
};

// A caption whose click runs an action (a text field that acts as a button).
class ClickableCaption : public kelv::compat::appkit::TextView {
 public:
  using TextView::TextView;
  std::string kind() const override { return "text-field"; }
  void setAction(std::function<void()> action) { action_ = std::move(action); }
  void click() {
    if (action_) action_();
  }

 private:
  std::function<void()> action_;
};

// A hand-cursor button that shows an image of the bundle by file name.
class ImageButton : public DALVOButton {
 public:
  using DALVOButton::DALVOButton;
  std::string imageName;
};

// The installer's control classes and the dialogs' own, for the dialogs' interface files:
// "LinkTextView", "ClickableCaption" (a text field), "ImageButton" (property "image": the name).
void addDialogClasses(kelv::compat::appkit::InterfaceBindings& bindings);
