#pragma once
// Interface files: one JSON document per window, "<main bundle resources>/<name>.json", that
// describes the window (frame, style, class), its view tree (kind, class, outlet, frame,
// properties, subviews in drawing order), its named constraints and its menu items. Loading one
// builds the window and binds the controller's outlets, actions, constraints and menu items by
// name.
//
//   appkit::InterfaceBindings bindings;
//   bindings.add_class<FancyButton>("FancyButton");
//   bindings.outlet("buttonOK", buttonOK);             // FancyButton* or any base of it
//   bindings.action("okPressed", [this](appkit::Button&) { okPressed(); });
//   bindings.constraint("headerHeight", headerHeightConstraint);
//   auto loaded = appkit::load_interface("Alert", bindings);
//
// Kinds the toolkit builds by itself: "view", "button", "text-view", "web-view",
// "progress-indicator", "scroller". A view may name a class its controller added; that class must
// be of the view's kind (for the toolkit's kinds: derive from its type; for other kinds: report
// that kind). Unknown kinds, classes, properties, actions and constraint items are errors, as is
// every outlet, constraint or menu item the controller binds that the file does not have.
//
// Errors: load_interface throws InterfaceError whose text is the line "<file>: <cause>", after
// logging that line at error level; nothing is bound when it throws (the controller's pointers
// keep their earlier values).
// Threads: main thread only (it builds views). The bindings are the caller's; the loaded window
// owns every view made.

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "compat/appkit/toolkit.h"

namespace kelv::compat::appkit {

class InterfaceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The properties of one view that the toolkit did not take, handed to its class's configure
// callback. Each `take_*` removes the property and returns it, or nothing when it is absent; a
// present one of another type throws InterfaceError (the loader adds the file's name). Whatever
// is left after the callback is an unknown property.
class InterfaceProperties {
 public:
  virtual ~InterfaceProperties() = default;
  virtual std::optional<std::string> take_string(const std::string& name) = 0;
  virtual std::optional<double> take_number(const std::string& name) = 0;
  virtual std::optional<bool> take_bool(const std::string& name) = 0;
  // "#RRGGBB" or "#RRGGBBAA".
  virtual std::optional<Color> take_color(const std::string& name) = 0;
};

// One menu item of the file: its outlet name, title and key equivalent ("" for none).
struct InterfaceMenuItem {
  std::string outlet;
  std::string title;
  std::string key;
};

class InterfaceBindings {
 public:
  using Make = std::function<std::unique_ptr<View>(Rect)>;
  using Configure = std::function<void(View&, InterfaceProperties&)>;

  // A view class files may name, made from its frame; `configure` (optional) takes the class's
  // own properties.
  void add_class(const std::string& name, Make make, Configure configure = {});
  template <typename T>
  void add_class(const std::string& name, Configure configure = {}) {
    static_assert(std::is_base_of_v<View, T>);
    add_class(
        name, [](Rect frame) { return std::make_unique<T>(frame); }, std::move(configure));
  }
  // A window class files may name for their window.
  void add_window_class(const std::string& name, std::function<std::unique_ptr<Window>(Rect)> make);
  template <typename T>
  void add_window_class(const std::string& name) {
    static_assert(std::is_base_of_v<Window, T>);
    add_window_class(name, [](Rect frame) { return std::make_unique<T>(frame); });
  }

  // Sets `slot` to the view of that outlet; the view must be a T.
  template <typename T>
  void outlet(const std::string& name, T*& slot) {
    static_assert(std::is_base_of_v<View, T>);
    outlet(
        name,
        [](View& view) {
          if constexpr (std::is_same_v<T, View>) {
            (void)view;
            return true;
          } else {
            return dynamic_cast<T*>(&view) != nullptr;
          }
        },
        [&slot](View& view) { slot = static_cast<T*>(&view); });
  }
  // The general form: `accepts` says whether the view is of the type wanted; `assign` binds it
  // once every binding of the file was accepted.
  void outlet(const std::string& name, std::function<bool(View&)> accepts,
              std::function<void(View&)> assign);
  // The action of every button whose "action" property names it.
  void action(const std::string& name, std::function<void(Button&)> action);
  // Sets the constraint's name and constant from the file's constraint of that name.
  void constraint(const std::string& name, LayoutConstraint& slot);
  // Called with the file's menu item of that outlet.
  void menu_item(const std::string& name, std::function<void(const InterfaceMenuItem&)> bind);

  struct Entries;
  InterfaceBindings();
  ~InterfaceBindings();
  InterfaceBindings(const InterfaceBindings&) = delete;
  InterfaceBindings& operator=(const InterfaceBindings&) = delete;
  const Entries& entries() const { return *entries_; }

 private:
  std::unique_ptr<Entries> entries_;
};

struct LoadedInterface {
  std::unique_ptr<Window> window;
  // The window's style words as written ("titled", "closable", "miniaturizable", "resizable",
  // "full-size-content").
  std::vector<std::string> style;
  std::vector<InterfaceMenuItem> menu;

  // The window as the class the controller expects (its file names that class); otherwise logs
  // and throws InterfaceError, as a faulty file does.
  template <typename W>
  std::unique_ptr<W> take_window() {
    auto* typed = dynamic_cast<W*>(window.get());
    if (!typed) window_class_mismatch();
    window.release();
    return std::unique_ptr<W>(typed);
  }
  std::string file;

 private:
  [[noreturn]] void window_class_mismatch() const;
};

// The path of interface file `name` in the main bundle's resources.
std::string interface_file_path(const std::string& name);

// Loads `name` from the main bundle's resources.
LoadedInterface load_interface(const std::string& name, const InterfaceBindings& bindings);
// Loads the file at `path`.
LoadedInterface load_interface_file(const std::string& path, const InterfaceBindings& bindings);

}  // namespace kelv::compat::appkit
