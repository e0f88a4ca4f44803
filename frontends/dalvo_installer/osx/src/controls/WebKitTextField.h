#pragma once
// An HTML label: a short text rendered as a small HTML page in an embedded web view, so parts of
// it can be links. A link whose last path component the owner registered runs the owner's
// callback; any other link opens in the default browser (the workspace); the label never leaves
// its own page. New windows are ignored and the context menu is empty.
//
// The label owns its web view (a subview) and clears the view's callbacks when destroyed.
// Main thread only; callbacks run inside the click's policy decision. Nothing throws but
// allocation.

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "compat/appkit/toolkit.h"

class WebKitTextField : public kelv::compat::appkit::View {
 public:
  using Color = kelv::compat::appkit::Color;
  using Size = kelv::compat::appkit::Size;
  using WebView = kelv::compat::appkit::WebView;

  explicit WebKitTextField(kelv::compat::appkit::Rect frame = {});
  ~WebKitTextField() override;

  void awakeFromNib() { configureDefaults(); }
  void configureDefaults();

  // Sets and renders the text; every line feed becomes "<br>".
  void setText(const std::string& text);
  void setText(const std::string& text, const std::string& linkText, const std::string& link);
  // Every occurrence of linkText in text wrapped as a link to `link`; neither is escaped.
  static std::string getLinkEmbeddedText(const std::string& text, const std::string& linkText,
                                         const std::string& link);
  // A later registration of the same path replaces the earlier one.
  void setURLPath(const std::string& path, std::function<void()> callback);
  void configure(const std::string& fontName, const std::string& boldFontName, int fontSize,
                 const std::optional<Color>& fontColor, const std::optional<Color>& linkColor);

  // Themes: take effect with the next setText.
  void configureForLilaTheme();
  void configureForWhiteTheme();
  void configureForDescriptionWhiteTheme();

  // The page for the text, or none when the text is empty.
  std::optional<std::string> fullHTML() const;
  // (frame width, the content's scroll height) when the page answers a number, else zero.
  Size intrinsicContentSize();
  bool intrinsic_size_invalid() const { return size_invalid_; }

  void draw_rect(const kelv::compat::appkit::Rect& dirty) override;
  // Snapshots show the label's text as set (with "<br>" for line feeds and its link markup) in
  // the face, size and colour it was rendered with.
  std::string kind() const override { return "html-label"; }
  const kelv::compat::appkit::AttributedString* snapshot_text() const override { return &shown_; }

  WebView* renderer() const { return renderer_; }
  const std::string& text() const { return text_; }

  std::string fontName;
  std::string boldFontName;
  double fontSize = 0;
  std::optional<Color> textColor;
  std::optional<Color> linkColor;
  std::string alignment;

 private:
  bool decide_policy(const WebView::Request& request);

  WebView* renderer_ = nullptr;
  std::string text_;
  kelv::compat::appkit::AttributedString shown_;
  std::map<std::string, std::function<void()>> urlCallbacks_;
  bool size_invalid_ = false;
};
