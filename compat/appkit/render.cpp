/*
 * Turns a window's view tree into one HTML page. render_html redraws the tree, gathers the font
 * faces of the shown texts, writes the style sheet and then has render_view walk the tree,
 * appending each view's element to a single string. Both the face walk and the render walk stop at
 * a hidden view, so nothing below it reaches the page. Style fragments stay unescaped until
 * render_view puts them into an attribute; escaping them earlier would do it twice.
 */
#include "compat/appkit/render.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <vector>

#include "compat/appkit/fonts.h"
#include "compat/appkit/toolkit.h"
#include "compat/foundation/bundle.h"
#include "utils/base64.h"

namespace kelv::compat::appkit {
namespace {

// Six significant digits without trailing zeros: 12.50 gives 12.5px and 100.0 gives 100px.
std::string px(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6gpx", value);
  return text;
}

std::string num(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6g", value);
  return text;
}

// Text as HTML text or a double-quoted attribute value.
std::string escape(const std::string& text) {
  // A single pass over the input, so the ampersand that starts a replacement is not itself
  // replaced.
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// A CSS string literal (face names).
std::string css_string(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n' || c == '<' || c == '>' || c == '&') {
      // The space ends the hex escape; without it a following letter such as b would be read as
      // one more digit. Escaping '<' also keeps a face name from closing the style element it is
      // written into.
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\%x ", static_cast<unsigned char>(c));
      out += hex;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string colour(const Color& color) {
  // An empty hex text would leave a CSS declaration without a value.
  const std::string hex = hex_text(color);
  return hex.empty() ? "transparent" : hex;
}

std::optional<std::string> read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string file_url(const std::string& path) {
  static const char* safe = "-._~/";
  std::string out = "file://";
  // The bytes are taken as unsigned because isalnum is undefined for negative values. A space
  // becomes %20, and a two-byte UTF-8 letter becomes two such groups.
  for (unsigned char c : path) {
    if (std::isalnum(c) || std::strchr(safe, c)) {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// An @font-face rule a face, pointing at its registered file (an address needs no quotes: every
// other character is percent-encoded).
std::string font_face_rules(const std::set<std::string>& faces) {
  std::string rules;
  for (const std::string& face : faces) {
    const std::string file = font_face_file(face);
    // A face without a registered file gets no rule; text_style still names it, and the browser
    // uses its own font of that name or a fallback.
    if (file.empty()) continue;
    rules +=
        "@font-face { font-family: " + css_string(face) + "; src: url(" + file_url(file) + "); }\n";
  }
  return rules;
}

// Unlike the walks that follow, this one does not stop at hidden views.
void redraw(View& view) {
  view.display_if_needed();
  for (const auto& child : view.subviews()) redraw(*child);
}

// The set sorts the names and drops duplicates, so the order of the rules does not depend on the
// order of the views.
void collect_faces(const View& view, std::set<std::string>& faces) {
  if (view.hidden()) return;
  if (const AttributedString* text = view.snapshot_text(); text && text->attributes.font) {
    faces.insert(text->attributes.font->name);
  }
  for (const auto& child : view.subviews()) collect_faces(*child, faces);
}

std::string text_style(const TextAttributes& attributes) {
  std::string style;
  if (attributes.font) {
    style += "font-family:" + css_string(attributes.font->name) +
             ";font-size:" + px(attributes.font->size) + ";";
  }
  style += "color:" + colour(attributes.foreground.value_or(Color::black())) + ";";
  if (attributes.paragraph) {
    switch (attributes.paragraph->alignment) {
      case TextAlignment::center:
        style += "text-align:center;";
        break;
      case TextAlignment::right:
        style += "text-align:right;";
        break;
      default:
        break;
    }
    // A line-height of 0px would lay all lines over each other, so it is written only above zero.
    if (attributes.paragraph->minimum_line_height > 0) {
      style += "line-height:" + px(attributes.paragraph->minimum_line_height) + ";";
    }
  }
  return style;
}

std::string layer_style(const Layer& layer) {
  std::string style;
  if (layer.background_color) style += "background-color:" + colour(*layer.background_color) + ";";
  if (layer.corner_radius > 0) style += "border-radius:" + px(layer.corner_radius) + ";";
  // The border takes its width from inside the frame, because the page sets box-sizing to
  // border-box.
  if (layer.border_width > 0) {
    style += "border:" + px(layer.border_width) + " solid " +
             colour(layer.border_color.value_or(Color::black())) + ";";
  }
  if (layer.masks_to_bounds) style += "overflow:hidden;";
  if (layer.opacity != 1) style += "opacity:" + num(layer.opacity) + ";";
  return style;
}

// The recorded drawing in the view's own box (y up turned down).
std::string drawing_svg(const View& view, const std::string& indent) {
  const double h = view.frame().height();
  std::string out = indent + "<svg class=\"d\" width=\"" + num(view.frame().width()) +
                    "\" height=\"" + num(h) + "\">\n";
  for (const DrawOp& op : view.drawing()) {
    // Drawing measures y up from the bottom, SVG down from the top: in a view 100 high, a rect at
    // y 10 with height 20 gets top 70.
    const double top = h - op.rect.y() - op.rect.height();
    if (op.kind == "text") {
      // With the hanging baseline the text hangs down from top; by default SVG would put the
      // baseline there and the letters above it.
      out += indent + "  <text x=\"" + num(op.rect.x()) + "\" y=\"" + num(top) +
             "\" dominant-baseline=\"hanging\" fill=\"" + colour(op.color) + "\">" +
             escape(op.text) + "</text>\n";
      continue;
    }
    out += indent + "  <rect x=\"" + num(op.rect.x()) + "\" y=\"" + num(top) + "\" width=\"" +
           num(op.rect.width()) + "\" height=\"" + num(op.rect.height()) + "\"";
    if (op.kind == "fill-rounded-rect") {
      out += " rx=\"" + num(op.radius_x) + "\" ry=\"" + num(op.radius_y) + "\"";
    }
    out += " fill=\"" + colour(op.color) + "\"/>\n";
  }
  return out + indent + "</svg>\n";
}

// The page an HTML view shows: its string, or the file its file:// request names.
std::string web_page(const WebView& web) {
  if (!web.request()) return web.html();
  const std::string& url = web.request()->url;
  if (url.rfind("file://", 0) != 0) return {};
  std::string path = url.substr(7);
  path = path.substr(0, path.find_first_of("?#"));
  return read_whole(path).value_or(std::string());
}

// A picture view's picture from the main bundle's resources, inline; "" when not found.
std::string picture(const std::string& name) {
  if (name.empty()) return {};
  const std::string folder = foundation::main_bundle_resource_path() + "/";
  // The name is tried as written, then with the extension: logo looks for logo, then for logo.png.
  auto bytes = read_whole(folder + name);
  if (!bytes) bytes = read_whole(folder + name + ".png");
  if (!bytes) return {};
  return "data:image/png;base64," +
         utils::encoding::base64::Encode(std::vector<std::uint8_t>(bytes->begin(), bytes->end()));
}

void render_view(const View& view, double parent_width, double parent_height, int depth,
                 const std::string& face_rules, std::string& out) {
  if (view.hidden()) return;
  const std::string indent(static_cast<std::size_t>(depth) * 2, ' ');
  Rect f = view.frame();
  // An HTML view given no size fills its superview, as a label's page does.
  if (dynamic_cast<const WebView*>(&view) && f.size == Size{}) {
    f = make_rect(0, 0, parent_width, parent_height);
  }
  // CSS top is the distance between the upper edges: in a parent 200 high, a view at y 150 with
  // height 30 gets top 20.
  std::string style = "left:" + px(f.x()) + ";top:" + px(parent_height - f.y() - f.height()) +
                      ";width:" + px(f.width()) + ";height:" + px(f.height()) + ";";
  if (view.has_layer()) style += layer_style(const_cast<View&>(view).layer());
  const std::string kind = view.kind();
  const std::string attributes =
      " data-kind=\"" + escape(kind) + "\"" +
      (view.outlet().empty() ? std::string() : " data-outlet=\"" + escape(view.outlet()) + "\"");

  // An HTML view is written as a leaf: its recorded drawing, text and subviews do not reach the
  // page.
  if (const auto* web = dynamic_cast<const WebView*>(&view)) {
    // The page names the window's faces too; a frame's document has its own rules.
    const std::string page = face_rules.empty()
                                 ? web_page(*web)
                                 : "<style>\n" + face_rules + "</style>\n" + web_page(*web);
    std::string frame_style = style;
    if (!web->draws_background()) frame_style += "background:transparent;";
    // The whole page travels as an attribute value, so it is escaped once here and the browser
    // undoes that before parsing it.
    out += indent + "<iframe" + attributes + " style=\"" + escape(frame_style) + "\" srcdoc=\"" +
           escape(page) + "\"></iframe>\n";
    return;
  }

  out += indent + "<div" + attributes + " style=\"" + escape(style) + "\">\n";
  // Written before the subviews, because positioned elements without a z-index paint in document
  // order and the subviews have to cover the drawing.
  if (!view.drawing().empty()) out += drawing_svg(view, indent + "  ");
  if (const AttributedString* text = view.snapshot_text()) {
    if (kind == "image-view") {
      std::string name = text->text;
      // The text can carry a state after the picture's name: "spinner animating" looks up
      // "spinner".
      if (const auto at = name.rfind(" animating"); at != std::string::npos) name.erase(at);
      if (const std::string source = picture(name); !source.empty()) {
        out += indent + "  <img class=\"p\" alt=\"" + escape(name) + "\" src=\"" + source + "\">\n";
      }
    } else if (kind != "html-label" && !text->text.empty()) {
      std::string text_class = "t";
      std::string extra;
      if (const auto* text_view = dynamic_cast<const TextView*>(&view)) {
        // The inset's height pads top and bottom; its width plus the fragment padding pads both
        // sides. An inset 5 wide and 3 high with a fragment padding of 5 gives "3px 10px".
        const Size inset = text_view->text_container_inset();
        extra = "padding:" + px(inset.height) + " " +
                px(inset.width + text_view->line_fragment_padding()) + ";";
      } else if (dynamic_cast<const Button*>(&view)) {
        text_class = "t b";
      }
      // The class t preserves white space, so the text stands directly between the tags; a line
      // break added for layout would show. The style holds the quotes around the face name and
      // must be escaped too.
      out += indent + "  <div class=\"" + text_class + "\" style=\"" +
             escape(text_style(text->attributes) + extra) + "\">" + escape(text->text) + "</div>\n";
    }
  }
  // Subviews are placed within this element, so their y is turned against this view's height, not
  // the window's.
  for (const auto& child : view.subviews())
    render_view(*child, f.width(), f.height(), depth + 1, face_rules, out);
  out += indent + "</div>\n";
}

}  // namespace

std::string render_html(Window& window) {
  if (!window.visible()) return {};
  // Has to come before the drawings are read. A window without a content view still gives a page,
  // with an empty body.
  if (window.content_view()) redraw(*window.content_view());
  const Rect& frame = window.frame();

  std::set<std::string> faces;
  if (window.content_view()) collect_faces(*window.content_view(), faces);

  std::string out = "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n<style>\n";
  const std::string face_rules = font_face_rules(faces);
  out += face_rules;
  // A class selector outranks an element name, so t undoes the absolute position given to every
  // div; the text then takes its view's width and wraps there. Class b centres a button's title in
  // the full height.
  out +=
      "html, body { margin: 0; padding: 0; }\n"
      "body { position: relative; overflow: hidden; width: " +
      px(frame.width()) + "; height: " + px(frame.height()) +
      "; background: " + colour(window.background_color.value_or(Color::white())) +
      "; }\n"
      "div, iframe, svg.d, img.p { position: absolute; box-sizing: border-box; margin: 0; }\n"
      "iframe { border: 0; }\n"
      "svg.d, img.p { left: 0; top: 0; }\n"
      "img.p { width: 100%; height: 100%; object-fit: contain; }\n"
      ".t { position: static; white-space: pre-wrap; overflow-wrap: break-word; }\n"
      ".b { display: flex; align-items: center; justify-content: center; height: 100%; }\n"
      "</style>\n</head>\n<body data-frame=\"" +
      num(frame.x()) + "," + num(frame.y()) + "," + num(frame.width()) + "," + num(frame.height()) +
      "\">\n";
  if (window.content_view())
    render_view(*window.content_view(), frame.width(), frame.height(), 0, face_rules, out);
  out += "</body>\n</html>\n";
  return out;
}

}  // namespace kelv::compat::appkit
