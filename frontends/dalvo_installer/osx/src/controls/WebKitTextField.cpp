/*
 * Builds an HTML page from a label's text and style fields, loads it into an embedded web view and
 * routes link clicks. setText loads whatever fullHTML makes of the current fields, so fonts and
 * colours have to be set before it. decide_policy lets the label's own page load and turns other
 * requests into a registered callback or a workspace open. A finished load marks the size as out
 * of date until intrinsicContentSize measures the page again.
 */
#include "controls/WebKitTextField.h"

#include <cstdio>

#include "compat/appkit/workspace.h"
#include "controls/DALVOColor.h"

namespace {

using kelv::compat::appkit::Rect;
using kelv::compat::appkit::WebView;

constexpr const char* kDefaultFont = "BrownPro-Light";
constexpr const char* kDefaultBoldFont = "BrownPro-Bold";

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  // An empty pattern matches at every position, so the loop below would never end.
  if (from.empty()) return;
  // The search resumes behind the inserted text. Link markup contains the very words it replaces,
  // and would otherwise be wrapped again without end.
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// The last component of a URL's path ("" for none).
std::string last_path_component(const std::string& url) {
  std::string path = url;
  if (const auto scheme = path.find("://"); scheme != std::string::npos) {
    const auto slash = path.find('/', scheme + 3);
    // A URL with a host but no path gives an empty string, so the host is never taken for a
    // component.
    path = slash == std::string::npos ? std::string() : path.substr(slash);
  }
  // Query and fragment go before the trailing slashes, so "/a/b/?q=1" becomes "/a/b/", then
  // "/a/b", and yields "b".
  path = path.substr(0, path.find_first_of("?#"));
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

WebKitTextField::WebKitTextField(Rect frame) : View(frame) {
  auto view = std::make_unique<WebView>(bounds());
  // The raw pointer is taken before ownership moves to the subview list at the end of the
  // constructor.
  renderer_ = view.get();
  renderer_->set_draws_background(false);
  renderer_->set_policy([this](const WebView::Request& request, WebView::NavigationType) {
    return decide_policy(request);
  });
  renderer_->set_new_window_policy(
      [](const WebView::Request&, WebView::NavigationType) { return false; });
  renderer_->set_context_menu([] { return std::vector<std::string>{}; });
  renderer_->set_load_finished([this] { size_invalid_ = true; });
  add_subview(std::move(view));
}

WebKitTextField::~WebKitTextField() {
  // Two of these handlers capture this label, while the web view belongs to the base class and
  // outlives this destructor's body. Clearing them keeps a late event from reaching a
  // half-destroyed label.
  renderer_->set_policy({});
  renderer_->set_new_window_policy({});
  renderer_->set_load_finished({});
}

void WebKitTextField::configureDefaults() {
  // Only unset fields are filled, so values assigned before waking survive.
  if (fontName.empty()) fontName = kDefaultFont;
  if (boldFontName.empty()) boldFontName = kDefaultBoldFont;
  if (fontSize == 0) fontSize = 14;
  if (!textColor) textColor = Color::white();
  if (!linkColor) linkColor = Color::white();
  if (alignment.empty()) alignment = "center";
  if (const auto page = fullHTML(); page && !page->empty()) renderer_->load_html_string(*page);
}

void WebKitTextField::setText(const std::string& text) {
  text_ = text;
  replace_all(text_, "\n", "<br>");
  shown_ = {text_, {textColor, kelv::compat::appkit::Font{fontName, fontSize}, std::nullopt}};
  // Empty text has no page, so an empty string is loaded to replace the former content.
  renderer_->load_html_string(fullHTML().value_or(std::string()));
}

void WebKitTextField::setText(const std::string& text, const std::string& linkText,
                              const std::string& link) {
  setText(getLinkEmbeddedText(text, linkText, link));
}

std::string WebKitTextField::getLinkEmbeddedText(const std::string& text,
                                                 const std::string& linkText,
                                                 const std::string& link) {
  std::string result = text;
  // An empty linkText leaves the text as it is, through the guard in replace_all.
  replace_all(result, linkText, "<a href=\"" + link + "\">" + linkText + "</a>");
  return result;
}

void WebKitTextField::setURLPath(const std::string& path, std::function<void()> callback) {
  urlCallbacks_[path] = std::move(callback);
}

void WebKitTextField::configure(const std::string& font, const std::string& boldFont, int size,
                                const std::optional<Color>& fontColor,
                                const std::optional<Color>& link) {
  fontName = font;
  boldFontName = boldFont;
  fontSize = size;
  textColor = fontColor;
  linkColor = link;
}

void WebKitTextField::configureForLilaTheme() {
  configure("BrownPro-Light", "BrownPro-Bold", 14, Color::white(), Color::white());
}

void WebKitTextField::configureForWhiteTheme() {
  configure("BrownPro-Regular", "BrownPro-Bold", 14, DALVOColor::semiTransparentBlackColor(),
            DALVOColor::lilaColor());
}

void WebKitTextField::configureForDescriptionWhiteTheme() {
  configure("BrownPro-Light", "BrownPro-Bold", 14, DALVOColor::tertiaryColor(),
            DALVOColor::lilaColor());
}

std::optional<std::string> WebKitTextField::fullHTML() const {
  if (text_.empty()) return std::nullopt;
  // The fallbacks are repeated here because setText may run before configureDefaults has filled
  // the fields.
  const std::string colour = HexConversion::hex(textColor.value_or(Color::white()));
  const std::string font = fontName.empty() ? kDefaultFont : fontName;
  const unsigned size = fontSize == 0 ? 14u : static_cast<unsigned>(fontSize);
  const std::string bold = boldFontName.empty() ? kDefaultBoldFont : boldFontName;
  const std::string link = linkColor ? HexConversion::hex(linkColor) : colour;
  const std::string px = std::to_string(size);
  std::string page =
      "<html><head><style>* { background-color: transparent; margin: 4; padding: 0; "
      "-webkit-touch-callout: none; -webkit-user-select: none; } html, body { overflow: visible; "
      "height: 100%; } div { overflow: visible; height: 100%; text-align : " +
      alignment + "; font-size: " + px + "px; color: " + colour + "; font-family:'" + font +
      "'; line-height: " + px +
      "px; } a, u, b { margin: auto ; background-color: transparent; "
      "text-decoration: none; color: " +
      link + "; font-family:'" + bold + "'; font-size: " + px +
      "px; }</style></head><body><div id='kelvcontent'>" + text_ + "</div></body></html>";
  // Carriage returns go first, so a CR LF pair ends up as one line break.
  replace_all(page, "\r", "");
  replace_all(page, "\n", "<br>");
  return page;
}

WebKitTextField::Size WebKitTextField::intrinsicContentSize() {
  size_invalid_ = false;
  const auto height =
      renderer_->evaluate_script("document.getElementById('kelvcontent').scrollHeight;");
  if (!height) return {};
  return {frame().width(), *height};
}

void WebKitTextField::draw_rect(const Rect& dirty) {
  fill_rect(dirty, Color::clear());
  View::draw_rect(dirty);
}

bool WebKitTextField::decide_policy(const WebView::Request& request) {
  // The label's own page is requested with no URL or as about:blank; refusing it would leave the
  // label blank.
  if (request.url.empty() || request.url == "about:blank") return true;
  // Only the last component is compared, so a path registered with a slash in it never matches. An
  // empty callback counts as unregistered.
  if (auto it = urlCallbacks_.find(last_path_component(request.url));
      it != urlCallbacks_.end() && it->second) {
    // The copy keeps the function alive if it registers the same path anew while running.
    auto callback = it->second;
    callback();
  } else {
    kelv::compat::appkit::workspace_open(request.url);
  }
  return false;
}
