/*
 * Builds a window and its view tree from a JSON document and ties them to what a controller
 * registered in InterfaceBindings. load_interface_file reads and parses the file, build checks the
 * document and makes the window, and Builder makes the views recursively, noting each outlet.
 * Constraints then adjust frames, and outlets, constraint slots and menu items are bound last,
 * once all of them are known to match. Errors inside are thrown as Cause without the file's name;
 * load_interface_file adds the path, logs the line and throws it as InterfaceError.
 */
#include "compat/appkit/interface_file.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <stdexcept>

#include "compat/foundation/bundle.h"
#include "utils/string.h"

namespace kelv::compat::appkit {

using json = nlohmann::json;

// What the controller registered, by name; registering a name again replaces the earlier entry.
// The maps are ordered, so when several bindings fail to match, the one reported is the first by
// name.
struct InterfaceBindings::Entries {
  struct Class {
    Make make;
    Configure configure;
  };
  struct Outlet {
    std::function<bool(View&)> accepts;
    std::function<void(View&)> assign;
  };
  std::map<std::string, Class> classes;
  std::map<std::string, std::function<std::unique_ptr<Window>(Rect)>> window_classes;
  std::map<std::string, Outlet> outlets;
  std::map<std::string, std::function<void(Button&)>> actions;
  // Not owned: build writes through these pointers, so each slot must outlive the loads that use
  // the bindings.
  std::map<std::string, LayoutConstraint*> constraints;
  std::map<std::string, std::function<void(const InterfaceMenuItem&)>> menu_items;
};

InterfaceBindings::InterfaceBindings() : entries_(std::make_unique<Entries>()) {}
InterfaceBindings::~InterfaceBindings() = default;

// `make` must return a view, since the result is dereferenced at once. `configure` may be empty;
// Builder::view tests it before the call.
void InterfaceBindings::add_class(const std::string& name, Make make, Configure configure) {
  entries_->classes[name] = {std::move(make), std::move(configure)};
}

void InterfaceBindings::add_window_class(const std::string& name,
                                         std::function<std::unique_ptr<Window>(Rect)> make) {
  entries_->window_classes[name] = std::move(make);
}

// `accepts` is asked during the checks at the end of build, and `assign` runs only after every
// binding has passed, so a test of the view's type belongs in `accepts`.
void InterfaceBindings::outlet(const std::string& name, std::function<bool(View&)> accepts,
                               std::function<void(View&)> assign) {
  entries_->outlets[name] = {std::move(accepts), std::move(assign)};
}

void InterfaceBindings::action(const std::string& name, std::function<void(Button&)> action) {
  entries_->actions[name] = std::move(action);
}

void InterfaceBindings::constraint(const std::string& name, LayoutConstraint& slot) {
  entries_->constraints[name] = &slot;
}

void InterfaceBindings::menu_item(const std::string& name,
                                  std::function<void(const InterfaceMenuItem&)> bind) {
  entries_->menu_items[name] = std::move(bind);
}

namespace {

// A cause without the file's name; the loader prefixes it.
struct Cause : InterfaceError {
  using InterfaceError::InterfaceError;
};

// `cause` must already say which part of the document is at fault, as only the path is put before
// it later.
[[noreturn]] void fail(const std::string& cause) { throw Cause(cause); }

// In these converters `what` is the start of the message: "view 'ok': frame" becomes "view 'ok':
// frame is not a number".
double json_number(const json& value, const std::string& what) {
  if (!value.is_number()) fail(what + " is not a number");
  return value.get<double>();
}

std::string json_text(const json& value, const std::string& what) {
  if (!value.is_string()) fail(what + " is not a text");
  return value.get<std::string>();
}

bool json_flag(const json& value, const std::string& what) {
  if (!value.is_boolean()) fail(what + " is not true or false");
  return value.get<bool>();
}

Rect rect(const json& value, const std::string& what) {
  if (!value.is_array() || value.size() != 4) fail(what + " is not [x, y, width, height]");
  return make_rect(json_number(value[0], what), json_number(value[1], what),
                   json_number(value[2], what), json_number(value[3], what));
}

Size size(const json& value, const std::string& what) {
  if (!value.is_array() || value.size() != 2) fail(what + " is not [width, height]");
  return {json_number(value[0], what), json_number(value[1], what)};
}

Color json_color(const json& value, const std::string& what) {
  const std::string t = json_text(value, what);
  // Six or eight digits decode to three or four bytes, which is what keeps the copy into bytes[4]
  // within bounds.
  if ((t.size() != 7 && t.size() != 9) || t[0] != '#') fail(what + " is not #RRGGBB[AA]");
  std::string rgba;
  try {
    rgba = utils::string::DecodeHex(t.substr(1));
  } catch (const std::runtime_error&) {
    fail(what + " is not #RRGGBB[AA]");
  }
  // Alpha starts at 255, so a colour without AA is opaque. "#3366CC80" gives 51, 102, 204 and 128,
  // the last passed on as 128 / 255, about 0.5.
  int bytes[4] = {0, 0, 0, 255};
  for (std::size_t b = 0; b < rgba.size(); ++b) bytes[b] = static_cast<unsigned char>(rgba[b]);
  return Color::from_bytes(bytes[0], bytes[1], bytes[2], bytes[3] / 255.0);
}

// Only these members; anything else is a misspelling.
void only(const json& object, std::initializer_list<const char*> names, const std::string& what) {
  for (const auto& [key, value] : object.items()) {
    bool known = false;
    for (const char* name : names) known = known || key == name;
    if (!known) fail(what + " has an unknown member '" + key + "'");
  }
}

// The properties of one view, used up as they are read. The toolkit takes the ones it knows, then
// the class's configure takes its own, and whatever is left is an error. With {"title": …,
// "titel": …} on a button, "title" is taken and "titel" makes expect_empty fail.
class Properties final : public InterfaceProperties {
 public:
  Properties(json object, std::string where)
      : object_(std::move(object)), where_(std::move(where)) {}

  std::optional<json> take(const std::string& name) {
    auto it = object_.find(name);
    if (it == object_.end()) return std::nullopt;
    json value = std::move(*it);
    // Erasing marks the property as known; a second take of the same name finds nothing, so a
    // configure does not see what the toolkit has already taken.
    object_.erase(it);
    return value;
  }
  std::string what(const std::string& name) const { return where_ + ": property '" + name + "'"; }
  // The property converted, nothing when absent.
  template <typename Convert>
  auto take_as(const std::string& name, Convert convert)
      -> std::optional<decltype(convert(json(), std::string()))> {
    // An absent property gives nothing, but one of the wrong type fails the load. The return type
    // is worked out from `convert` without calling it.
    auto v = take(name);
    if (!v) return std::nullopt;
    return convert(*v, what(name));
  }
  std::optional<std::string> take_string(const std::string& name) override {
    return take_as(name, json_text);
  }
  std::optional<double> take_number(const std::string& name) override {
    return take_as(name, json_number);
  }
  std::optional<bool> take_bool(const std::string& name) override {
    return take_as(name, json_flag);
  }
  std::optional<Color> take_color(const std::string& name) override {
    return take_as(name, json_color);
  }
  void expect_empty() const {
    if (!object_.empty()) fail(where_ + ": unknown property '" + object_.begin().key() + "'");
  }

 private:
  json object_;
  std::string where_;
};

// The toolkit's own kinds: whether a view is of the kind, and how to make one.
struct Kind {
  // Both are plain function pointers, which the lambdas in kind_of convert to because they capture
  // nothing.
  bool (*is)(View&);
  std::unique_ptr<View> (*make)(Rect);
};

// The test is a dynamic_cast, so a class derived from Button also counts as a "button". For View
// itself the answer is always true and no cast is made.
template <typename T>
Kind kind_of() {
  return {[](View& v) {
            if constexpr (std::is_same_v<T, View>) {
              (void)v;
              return true;
            } else {
              return dynamic_cast<T*>(&v) != nullptr;
            }
          },
          [](Rect frame) -> std::unique_ptr<View> { return std::make_unique<T>(frame); }};
}

const std::map<std::string, Kind>& toolkit_kinds() {
  static const std::map<std::string, Kind> kinds = {
      {"view", kind_of<View>()},
      {"button", kind_of<Button>()},
      {"text-view", kind_of<TextView>()},
      {"web-view", kind_of<WebView>()},
      {"progress-indicator", kind_of<ProgressIndicator>()},
      {"scroller", kind_of<Scroller>()},
  };
  return kinds;
}

void apply_layer(View& view, const json& value, const std::string& what) {
  if (!value.is_object()) fail(what + " is not an object");
  // Checked before anything is set, so a misspelt member fails with the layer untouched. Members
  // that are absent keep the layer's present value.
  only(value, {"background", "radius", "border-width", "border-colour", "clip", "opacity"}, what);
  auto& layer = view.layer();
  if (value.contains("background")) layer.background_color = json_color(value["background"], what);
  if (value.contains("radius")) layer.corner_radius = json_number(value["radius"], what);
  if (value.contains("border-width")) layer.border_width = json_number(value["border-width"], what);
  if (value.contains("border-colour"))
    layer.border_color = json_color(value["border-colour"], what);
  if (value.contains("clip")) layer.masks_to_bounds = json_flag(value["clip"], what);
  if (value.contains("opacity")) layer.opacity = json_number(value["opacity"], what);
}

// The properties every toolkit kind knows; the rest stays for the class.
void apply_toolkit_properties(View& view, Properties& props, const InterfaceBindings::Entries& b) {
  if (auto v = props.take_bool("hidden")) view.set_hidden(*v);
  if (auto v = props.take("layer")) apply_layer(view, *v, props.what("layer"));
  // The casts go by the view's real type, so a class derived from Button gets the button
  // properties as well. A property of another kind, such as "title" on a text view, is not taken
  // here; unless the class takes it, expect_empty rejects it.
  if (auto* button = dynamic_cast<Button*>(&view)) {
    if (auto v = props.take_string("title")) {
      // Starts from the present title so that only its text changes and its other attributes stay.
      auto title = button->attributed_title();
      title.text = *v;
      button->set_attributed_title(std::move(title));
    }
    if (auto v = props.take_number("tag")) button->set_tag(static_cast<int>(*v));
    if (auto v = props.take_string("action")) {
      // Actions are looked up while the tree is built, so they must be registered before the load;
      // an unknown name fails it.
      auto it = b.actions.find(*v);
      if (it == b.actions.end()) fail(props.what("action") + ": no action '" + *v + "'");
      button->set_action(it->second);
    }
  }
  if (auto* text_view = dynamic_cast<TextView*>(&view)) {
    if (auto v = props.take_string("text")) text_view->set_string(*v);
    if (auto v = props.take("inset"))
      text_view->set_text_container_inset(size(*v, props.what("inset")));
    if (auto v = props.take_number("line-padding")) text_view->set_line_fragment_padding(*v);
  }
  if (auto* bar = dynamic_cast<ProgressIndicator*>(&view)) {
    if (auto v = props.take_number("max")) bar->set_max_value(*v);
  }
  if (auto* web = dynamic_cast<WebView*>(&view)) {
    if (auto v = props.take_bool("draws-background")) web->set_draws_background(*v);
  }
}

// Makes the views of one document. The outlet map is shared by the whole recursion, which makes
// outlet names unique across the document. It holds plain pointers into the tree, good only while
// the tree lives.
class Builder {
 public:
  explicit Builder(const InterfaceBindings::Entries& bindings) : b_(bindings) {}

  // Makes one view with all that is below it. `path` locates it by position: "content/0/2" is the
  // third subview of the content view's first subview. The view gets its outlet, then the
  // toolkit's properties, then the class's configure, and its subviews last, so a configure finds
  // none of the document's subviews in place.
  std::unique_ptr<View> view(const json& node, const std::string& path) {
    if (!node.is_object()) fail("the view at " + path + " is not an object");
    std::string outlet;
    if (node.contains("outlet")) outlet = json_text(node["outlet"], "the outlet at " + path);
    // Messages name the view by its outlet when it has one, otherwise by its position. An empty
    // outlet text counts as none.
    const std::string where = outlet.empty() ? "the view at " + path : "view '" + outlet + "'";
    only(node, {"kind", "class", "outlet", "frame", "properties", "subviews"}, where);
    if (!node.contains("kind")) fail(where + " has no kind");
    const std::string kind = json_text(node["kind"], where + ": kind");
    if (!node.contains("frame")) fail(where + " has no frame");
    const Rect frame = rect(node["frame"], where + ": frame");

    auto made = make(node, kind, frame, where);
    // Refers to the view on the heap, so it stays good when `made` is handed to the caller.
    View& v = *made;
    if (!outlet.empty()) {
      // emplace leaves the first entry alone and reports false for a name already in use anywhere
      // in the document.
      if (!outlets_.emplace(outlet, &v).second) fail("the outlet '" + outlet + "' is used twice");
      v.set_outlet(outlet);
    }
    json properties = json::object();
    if (node.contains("properties")) {
      properties = node["properties"];
      if (!properties.is_object()) fail(where + ": properties is not an object");
    }
    Properties props(std::move(properties), where);
    apply_toolkit_properties(v, props, b_);
    if (node.contains("class")) {
      // `at` cannot fail here: make has already checked that the class is a text and is
      // registered.
      const auto& configure = b_.classes.at(node["class"].get<std::string>()).configure;
      if (configure) {
        try {
          // Runs before the bindings are checked at the end of build, so it may have run for a
          // load that then fails and destroys the view.
          configure(v, props);
        } catch (const Cause&) {
          // A Cause comes from a failed take and already names the view. It must be caught before
          // its base InterfaceError, or the name would be put in front twice.
          throw;
        } catch (const InterfaceError& e) {
          fail(where + ": " + e.what());
        }
      }
    }
    // Only now have both the toolkit and the class had their turn; any earlier, the class's own
    // properties would count as unknown.
    props.expect_empty();

    if (node.contains("subviews")) {
      const json& subviews = node["subviews"];
      if (!subviews.is_array()) fail(where + ": subviews is not a list");
      for (std::size_t i = 0; i < subviews.size(); ++i) {
        // The subview arrives complete with its own subtree; list order is the order of adding.
        v.add_subview(view(subviews[i], path + "/" + std::to_string(i)));
      }
    }
    return made;
  }

  const std::map<std::string, View*>& outlets() const { return outlets_; }

 private:
  std::unique_ptr<View> make(const json& node, const std::string& kind, Rect frame,
                             const std::string& where) {
    const auto& kinds = toolkit_kinds();
    const auto known = kinds.find(kind);
    // Without a class, the kind must be one the toolkit can make itself.
    if (!node.contains("class")) {
      if (known == kinds.end()) fail(where + ": unknown kind '" + kind + "'");
      return known->second.make(frame);
    }
    const std::string name = json_text(node["class"], where + ": class");
    const auto cls = b_.classes.find(name);
    if (cls == b_.classes.end()) fail(where + ": unknown class '" + name + "'");
    auto made = cls->second.make(frame);
    // A toolkit kind is tested by type, any other by the text the view returns. "image-view" is
    // not in toolkit_kinds, so it needs a registered class whose view returns "image-view" from
    // kind().
    const bool fits = known != kinds.end() ? known->second.is(*made) : made->kind() == kind;
    if (!fits) fail(where + ": class '" + name + "' is not a " + kind);
    return made;
  }

  const InterfaceBindings::Entries& b_;
  std::map<std::string, View*> outlets_;
};

// Turns the parsed document into a loaded interface, or throws. `loaded` owns the window from the
// start, so a failure at a later step destroys whatever was built by then.
LoadedInterface build(const json& doc, const InterfaceBindings::Entries& b) {
  if (!doc.is_object()) fail("the document is not an object");
  only(doc, {"window", "content", "constraints", "menu"}, "the document");
  LoadedInterface loaded;

  if (!doc.contains("window")) fail("the document has no window");
  const json& w = doc["window"];
  if (!w.is_object()) fail("the window is not an object");
  only(w, {"frame", "class", "style", "background"}, "the window");
  if (!w.contains("frame")) fail("the window has no frame");
  const Rect frame = rect(w["frame"], "the window's frame");
  if (w.contains("class")) {
    const std::string name = json_text(w["class"], "the window's class");
    auto it = b.window_classes.find(name);
    if (it == b.window_classes.end()) fail("unknown window class '" + name + "'");
    loaded.window = it->second(frame);
  } else {
    loaded.window = std::make_unique<Window>(frame);
  }
  if (w.contains("style")) {
    static const std::set<std::string> words = {"titled", "closable", "miniaturizable", "resizable",
                                                "full-size-content"};
    if (!w["style"].is_array()) fail("the window's style is not a list");
    for (const auto& word : w["style"]) {
      const std::string s = json_text(word, "a word of the window's style");
      if (!words.count(s)) fail("unknown window style '" + s + "'");
      // The words are only checked and collected in the result; the window itself is not changed
      // by them here.
      loaded.style.push_back(s);
    }
  }
  if (w.contains("background")) {
    loaded.window->background_color = json_color(w["background"], "the window's background");
  }

  if (!doc.contains("content")) fail("the document has no content view");
  Builder builder(b);
  // The window takes over the tree before constraints and bindings use it. Only ownership moves,
  // so the outlet pointers stay good, but they belong to `builder`, which has to last until the
  // end of build.
  loaded.window->set_content_view(builder.view(doc["content"], "content"));
  const auto& outlets = builder.outlets();

  // Every constraint's constant by name, including those without an item, for the controller's
  // slots below.
  std::map<std::string, double> constants;
  if (doc.contains("constraints")) {
    if (!doc["constraints"].is_array()) fail("constraints is not a list");
    for (const auto& c : doc["constraints"]) {
      if (!c.is_object()) fail("a constraint is not an object");
      if (!c.contains("name")) fail("a constraint has no name");
      const std::string name = json_text(c["name"], "a constraint's name");
      const std::string what = "constraint '" + name + "'";
      only(c, {"name", "constant", "item", "attribute"}, what);
      if (!c.contains("constant")) fail(what + " has no constant");
      const double constant = json_number(c["constant"], what + ": constant");
      if (!constants.emplace(name, constant).second) fail(what + " is defined twice");
      // Differs when exactly one of the two is given; both or neither is fine.
      if (c.contains("item") != c.contains("attribute")) {
        fail(what + ": item and attribute go together");
      }
      // A constraint without an item moves nothing and just carries a named number for the
      // controller.
      if (!c.contains("item")) continue;
      // No solver: the constraint sets one value of its item's frame.
      const std::string item = json_text(c["item"], what + ": item");
      auto view = outlets.find(item);
      if (view == outlets.end()) fail(what + ": no view has the outlet '" + item + "'");
      const std::string attribute = json_text(c["attribute"], what + ": attribute");
      // Changes one value of the present frame and keeps the rest: [10, 20, 100, 30] with width
      // 240 becomes [10, 20, 240, 30]. Constraints on one view add up in list order, and for the
      // same attribute the later one wins.
      Rect r = view->second->frame();
      if (attribute == "x") {
        r.origin.x = constant;
      } else if (attribute == "y") {
        r.origin.y = constant;
      } else if (attribute == "width") {
        r.size.width = constant;
      } else if (attribute == "height") {
        r.size.height = constant;
      } else {
        fail(what + ": unknown attribute '" + attribute + "'");
      }
      view->second->set_frame(r);
    }
  }

  if (doc.contains("menu")) {
    if (!doc["menu"].is_array()) fail("menu is not a list");
    std::set<std::string> seen;
    for (const auto& m : doc["menu"]) {
      if (!m.is_object()) fail("a menu item is not an object");
      InterfaceMenuItem item;
      if (m.contains("outlet")) item.outlet = json_text(m["outlet"], "a menu item's outlet");
      const std::string what =
          item.outlet.empty() ? std::string("a menu item") : "menu item '" + item.outlet + "'";
      only(m, {"outlet", "title", "key"}, what);
      if (!m.contains("title")) fail(what + " has no title");
      item.title = json_text(m["title"], what + ": title");
      if (m.contains("key")) item.key = json_text(m["key"], what + ": key");
      // Only named items must be unique; any number of items may go without an outlet.
      if (!item.outlet.empty() && !seen.insert(item.outlet).second)
        fail(what + " is defined twice");
      loaded.menu.push_back(std::move(item));
    }
  }

  // Check every binding first, so that a failed load binds nothing.
  for (const auto& [name, outlet] : b.outlets) {
    // The bindings ask and the document must answer: a registered name that is absent fails the
    // load, while an outlet in the document that nobody registered is simply left unbound.
    auto it = outlets.find(name);
    if (it == outlets.end()) fail("no view has the outlet '" + name + "'");
    if (!outlet.accepts(*it->second)) {
      fail("the outlet '" + name + "' is a " + it->second->kind() + " of another class");
    }
  }
  for (const auto& [name, slot] : b.constraints) {
    if (!constants.count(name)) fail("no constraint is named '" + name + "'");
  }
  for (const auto& [name, bind] : b.menu_items) {
    const bool found =
        std::any_of(loaded.menu.begin(), loaded.menu.end(),
                    [&name = name](const InterfaceMenuItem& item) { return item.outlet == name; });
    if (!found) fail("no menu item has the outlet '" + name + "'");
  }
  // The checks above guarantee that both `at` lookups from here on find their name.
  for (const auto& [name, outlet] : b.outlets) outlet.assign(*outlets.at(name));
  for (const auto& [name, slot] : b.constraints) {
    slot->name = name;
    slot->constant = constants.at(name);
  }
  // Goes through the document's items, so the functions run in menu order, not by name. Items
  // without a binding remain only in loaded.menu.
  for (const auto& item : loaded.menu) {
    auto it = b.menu_items.find(item.outlet);
    if (it != b.menu_items.end()) it->second(item);
  }
  return loaded;
}

}  // namespace

// For a caller that finds the window to be of another type than it needs. It always throws, and
// its message relies on `file`, which load_interface_file fills in.
void LoadedInterface::window_class_mismatch() const {
  const std::string line = file + ": the window is not of the controller's class";
  spdlog::error("{}", line);
  throw InterfaceError(line);
}

std::string interface_file_path(const std::string& name) {
  // Only joins the texts; a file that is not there shows up when load_interface_file opens it.
  return foundation::main_bundle_resource_path() + "/" + name + ".json";
}

LoadedInterface load_interface(const std::string& name, const InterfaceBindings& bindings) {
  return load_interface_file(interface_file_path(name), bindings);
}

LoadedInterface load_interface_file(const std::string& path, const InterfaceBindings& bindings) {
  // Logs the full line and returns the error instead of throwing it, so that each use reads as a
  // throw and visibly ends its path.
  auto failed = [&](const std::string& cause) {
    const std::string line = path + ": " + cause;
    spdlog::error("{}", line);
    return InterfaceError(line);
  };
  std::ifstream in(path, std::ios::binary);
  // The stream gives no cause of its own, so errno is read straight after the failed open.
  if (!in) throw failed(std::string("cannot read it (") + std::strerror(errno) + ")");
  std::ostringstream content;
  content << in.rdbuf();
  json doc;
  try {
    doc = json::parse(content.str());
  } catch (const json::exception& e) {
    // "[json.exception.parse_error.101] parse error at line 2, …" without the bracketed id.
    std::string what = e.what();
    // The search from position 0 only tests the first character; a message that does not begin
    // with a bracketed id is kept whole.
    if (auto end = what.find("] "); what.rfind('[', 0) == 0 && end != std::string::npos) {
      what.erase(0, end + 2);
    }
    throw failed("not valid JSON: " + what);
  }
  try {
    // Only Cause and JSON exceptions get the path and a log line below; anything else thrown by a
    // function of the bindings passes through unchanged.
    LoadedInterface loaded = build(doc, bindings.entries());
    loaded.file = path;
    return loaded;
  } catch (const Cause& e) {
    throw failed(e.what());
  } catch (const json::exception& e) {
    throw failed(e.what());
  }
}

}  // namespace kelv::compat::appkit
