#pragma once
// A headless window toolkit: windows, views and the few controls the installer's windows use,
// kept in memory as properties. Nothing is put on a screen. What a control draws is recorded
// (drawing()) so tests can read it; text is measured with FreeType on the faces registered in
// fonts.h.
//
// Geometry is in points with y up, on a virtual 1440×900 screen.
//
// Ownership: a view owns its subviews (unique_ptr); a window owns its content view. Callbacks are
// the owner's and are called on the caller's thread.
// Threads: main thread only, like the platform's user-interface kit: a setter or action called on
// another thread logs an error naming the control and is ignored. Nothing throws but
// allocation.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "compat/appkit/text_editing.h"

namespace kelv::compat::appkit {

struct Point {
  double x = 0;
  double y = 0;
  bool operator==(const Point&) const = default;
};
struct Size {
  double width = 0;
  double height = 0;
  bool operator==(const Size&) const = default;
};
struct Rect {
  Point origin;
  Size size;
  double x() const { return origin.x; }
  double y() const { return origin.y; }
  double width() const { return size.width; }
  double height() const { return size.height; }
  bool operator==(const Rect&) const = default;
};
inline Rect make_rect(double x, double y, double w, double h) { return {{x, y}, {w, h}}; }

inline constexpr Size kScreenSize{1440, 900};

// A colour in the device RGB space, each component 0…1.
struct Color {
  double red = 0;
  double green = 0;
  double blue = 0;
  double alpha = 1;
  bool operator==(const Color&) const = default;

  static Color from_bytes(int r, int g, int b, double a = 1) {
    return {r / 255.0, g / 255.0, b / 255.0, a};
  }
  static Color white() { return {1, 1, 1, 1}; }
  static Color black() { return {0, 0, 0, 1}; }
  static Color clear() { return {0, 0, 0, 0}; }
};

struct Font {
  std::string name;
  double size = 0;
  bool operator==(const Font&) const = default;
};

enum class TextAlignment { natural, left, center, right };

struct ParagraphStyle {
  TextAlignment alignment = TextAlignment::natural;
  double minimum_line_height = 0;
  bool operator==(const ParagraphStyle&) const = default;
};

// The attributes of an attributed text: each may be unset.
struct TextAttributes {
  std::optional<Color> foreground;
  std::optional<Font> font;
  std::optional<ParagraphStyle> paragraph;
  bool operator==(const TextAttributes&) const = default;
};

struct AttributedString {
  std::string text;
  TextAttributes attributes;
  // The width and height of the text on one line (FreeType advances and kerning of its font);
  // zero width for an empty text or an unknown face.
  Size size() const;
  bool operator==(const AttributedString&) const = default;
};

// One recorded drawing operation.
struct DrawOp {
  std::string kind;  // "fill-rect", "fill-rounded-rect", "text"
  Rect rect;
  double radius_x = 0;
  double radius_y = 0;
  Color color;
  std::string text;
  bool operator==(const DrawOp&) const = default;
};

// An animation added to a layer under a key. It ends on the run-loop clock at its beginning plus
// duration × repeat count (never, when that is not a finite span); the end is reported once, on
// the loop it was added on, while it is still registered under its key, and it is then removed.
// One removed or replaced before its end is never reported.
// The values it runs between and its timing are kept as given, for the owner and tests to read;
// nothing is interpolated.
struct Animation {
  std::string key_path;
  double duration = 0.25;
  double repeat_count = 1;
  std::function<void()> did_stop;
  // "basic" or "spring".
  std::string type = "basic";
  std::vector<double> from_value{};
  std::vector<double> to_value{};
  bool cumulative = false;
  double damping = 0;
};

class View;

// The main-thread rule: every setter and action of a control checks that it runs on the main
// thread; off it, the call logs an error naming the control ("<kind> '<outlet>'") and is ignored.
// True when the caller may go ahead.
bool main_thread_call(const View& control, std::string_view call);
bool main_thread_call(std::string_view control, std::string_view call);
std::string control_name(const View& control);

class Layer {
 public:
  Layer() = default;
  ~Layer();
  Layer(const Layer&) = delete;
  Layer& operator=(const Layer&) = delete;

  double opacity = 1;
  double corner_radius = 0;
  bool masks_to_bounds = false;
  double border_width = 0;
  std::optional<Color> border_color;
  std::optional<Color> background_color;
  // The layer's anchor within its bounds (0…1 each; a view's layer starts at its corner) and the
  // anchor's place in the superlayer.
  Point anchor_point{0, 0};
  Point position;
  // A drop shadow: its colour, offset (y up) and blur radius.
  struct Shadow {
    Color color;
    Size offset;
    double blur_radius = 0;
    bool operator==(const Shadow&) const = default;
  };
  std::optional<Shadow> shadow;

  void add_animation(Animation animation, const std::string& key);
  void remove_animation(const std::string& key);
  void remove_all_animations();
  // The keys of the running animations, sorted.
  std::vector<std::string> animation_keys() const;
  // The animation running under `key`, or null.
  const Animation* animation(const std::string& key) const;

  struct Running;

 private:
  std::vector<std::pair<std::string, std::shared_ptr<Running>>> animations_;
};

class View {
 public:
  explicit View(Rect frame = {}) : frame_(frame) {}
  virtual ~View() = default;
  View(const View&) = delete;
  View& operator=(const View&) = delete;

  const Rect& frame() const { return frame_; }
  void set_frame(Rect frame) {
    if (main_thread_call(*this, "set_frame")) frame_ = frame;
  }
  Rect bounds() const { return {{0, 0}, frame_.size}; }
  bool hidden() const { return hidden_; }
  void set_hidden(bool hidden) {
    if (main_thread_call(*this, "set_hidden")) hidden_ = hidden;
  }

  // The view's layer, made on first request (`wantsLayer`).
  Layer& layer();
  bool has_layer() const { return layer_ != nullptr; }

  View* add_subview(std::unique_ptr<View> view);
  // Takes `view` out of the subviews and hands it back (null when it is not one of them).
  std::unique_ptr<View> remove_subview(const View* view);
  const std::vector<std::unique_ptr<View>>& subviews() const { return subviews_; }

  bool needs_display() const { return needs_display_; }
  void set_needs_display(bool needs = true) {
    if (main_thread_call(*this, "set_needs_display")) needs_display_ = needs;
  }
  // Redraws now when marked: clears the record and calls draw_rect(bounds()).
  void display_if_needed();
  // Redraws now whether marked or not.
  void display();
  const std::vector<DrawOp>& drawing() const { return drawing_; }

  // The base view draws nothing.
  virtual void draw_rect(const Rect& dirty);

  // The name the owner knows the view by ("" for none), and its kind for snapshots.
  const std::string& outlet() const { return outlet_; }
  void set_outlet(std::string outlet) { outlet_ = std::move(outlet); }
  virtual std::string kind() const { return "view"; }
  // The text and its attributes a snapshot shows, when the view has one.
  virtual const AttributedString* snapshot_text() const { return nullptr; }
  // What else of its own a snapshot line shows (" name=value" pairs), after the text.
  virtual std::string snapshot_details() const { return {}; }

 protected:
  void fill_rect(const Rect& rect, const Color& color);
  void fill_rounded_rect(const Rect& rect, double rx, double ry, const Color& color);
  void draw_text(const AttributedString& text, const Rect& rect);

 private:
  Rect frame_;
  bool hidden_ = false;
  bool needs_display_ = true;
  std::string outlet_;
  std::unique_ptr<Layer> layer_;
  std::vector<std::unique_ptr<View>> subviews_;
  std::vector<DrawOp> drawing_;
};

class Button : public View {
 public:
  using View::View;
  const AttributedString& attributed_title() const { return title_; }
  void set_attributed_title(AttributedString title) {
    if (main_thread_call(*this, "set_attributed_title")) title_ = std::move(title);
  }
  std::string kind() const override { return "button"; }
  const AttributedString* snapshot_text() const override { return &title_; }
  int tag() const { return tag_; }
  void set_tag(int tag) {
    if (main_thread_call(*this, "set_tag")) tag_ = tag;
  }
  void set_action(std::function<void(Button&)> action) {
    if (main_thread_call(*this, "set_action")) action_ = std::move(action);
  }
  // A click runs the action, when one is set; the action may replace itself or destroy the button.
  void perform_click();

  // Cursor rectangles, rebuilt by reset_cursor_rects(): the rectangle and the cursor's name.
  virtual void reset_cursor_rects() { cursor_rects_.clear(); }
  void add_cursor_rect(const Rect& rect, const std::string& cursor) {
    cursor_rects_.push_back({rect, cursor});
  }
  const std::vector<std::pair<Rect, std::string>>& cursor_rects() const { return cursor_rects_; }

 private:
  AttributedString title_;
  int tag_ = 0;
  std::function<void(Button&)> action_;
  std::vector<std::pair<Rect, std::string>> cursor_rects_;
};

class ProgressIndicator : public View {
 public:
  using View::View;
  double double_value() const { return value_; }
  // A new value or maximum redraws the bar, as a shown indicator does.
  virtual void set_double_value(double value) {
    if (!main_thread_call(*this, "set_double_value") || value == value_) return;
    value_ = value;
    set_needs_display();
  }
  double min_value() const { return min_; }
  double max_value() const { return max_; }
  void set_max_value(double value) {
    if (!main_thread_call(*this, "set_max_value") || value == max_) return;
    max_ = value;
    set_needs_display();
  }
  virtual void awake_from_nib() {}

 private:
  double value_ = 0;
  double min_ = 0;
  double max_ = 100;
};

class Scroller : public View {
 public:
  using View::View;
  std::string kind() const override { return "scroller"; }
  std::string snapshot_details() const override;
  // The knob's rectangle in the scroller's bounds.
  const Rect& knob_rect() const { return knob_; }
  void set_knob_rect(Rect knob) { knob_ = knob; }
  void draw_rect(const Rect& dirty) override {
    draw_knob();
    (void)dirty;
  }
  virtual void draw_knob() {}

 private:
  Rect knob_;
};

class TextView : public View {
 public:
  using View::View;
  std::string kind() const override { return "text-view"; }
  const AttributedString* snapshot_text() const override { return &text_; }
  const std::string& string() const { return text_.text; }
  void set_string(std::string text) {
    if (main_thread_call(*this, "set_string")) text_.text = std::move(text);
  }
  const AttributedString& text_storage() const { return text_; }
  void set_text_storage(AttributedString text) {
    if (main_thread_call(*this, "set_text_storage")) text_ = std::move(text);
  }
  Size text_container_inset() const { return inset_; }
  void set_text_container_inset(Size inset) {
    if (main_thread_call(*this, "set_text_container_inset")) inset_ = inset;
  }
  double line_fragment_padding() const { return padding_; }
  void set_line_fragment_padding(double padding) {
    if (main_thread_call(*this, "set_line_fragment_padding")) padding_ = padding;
  }

  // The rectangle the laid-out text uses: the text word-wrapped to the container's width (the
  // view's width less twice the inset width and twice the padding), a line per wrapped line of
  // the larger of the font's line height and the paragraph's minimum line height.
  Rect used_rect() const;

  bool is_first_responder() const { return first_responder_; }
  virtual bool become_first_responder() {
    first_responder_ = true;
    return true;
  }
  virtual bool resign_first_responder() {
    first_responder_ = false;
    return true;
  }

  // Editing as the person at the screen does it, in UTF-16 units. The edit filter (the
  // delegate's should-change) decides each edit; without one every edit goes ahead.
  using EditFilter = std::function<bool(TextRange range, const std::string& replacement)>;
  void set_edit_filter(EditFilter filter) { edit_filter_ = std::move(filter); }
  void set_text_did_change(std::function<void()> callback) { did_change_ = std::move(callback); }
  std::size_t length() const;
  // The selection, within the text; at the text's end until one is set.
  TextRange selected_range() const;
  void set_selected_range(TextRange range);
  // Replaces `range` by `replacement` when the range lies within the text on character bounds and
  // the filter allows the edit; the selection then follows the replacement and the did-change
  // callback runs. Whether the edit was made.
  bool replace_characters(TextRange range, const std::string& replacement);
  // Typing at the selection, a character at a time (each refused one is left out); whether every
  // character went in.
  bool type_text(const std::string& text);
  // A paste at the selection: one edit, refused whole.
  bool paste(const std::string& text);

 private:
  EditFilter edit_filter_;
  std::function<void()> did_change_;
  std::optional<TextRange> selection_;
  AttributedString text_;
  Size inset_;
  double padding_ = 5;
  bool first_responder_ = false;
};

// One HTML view with two faces (the legacy one with policy, frame-load and UI delegates and a
// script object, and the newer one with a navigation delegate): it loads a string with no base
// address (relative links resolve against "applewebdata://<page id>/") or a file request, hands
// every navigation to the policy callback, and records the scripts it is asked to run, answered
// by a value a test sets (none by default).
class WebView : public View {
 public:
  enum class NavigationType : int {
    link_activated = 0,
    form_submitted = 1,
    back_forward = 2,
    reload = 3,
    form_resubmitted = 4,
    other = -1
  };
  struct Request {
    std::string url;
    int cache_policy = 0;
    double timeout = 60;
  };
  // Decides one navigation: true lets it proceed.
  using Policy = std::function<bool(const Request&, NavigationType)>;

  using View::View;
  void set_policy(Policy policy) { policy_ = std::move(policy); }
  void set_load_finished(std::function<void()> callback) { finished_ = std::move(callback); }
  // The context menu's items: none unless a callback gives some.
  void set_context_menu(std::function<std::vector<std::string>()> items) {
    menu_ = std::move(items);
  }
  std::vector<std::string> context_menu_items() const {
    return menu_ ? menu_() : std::vector<std::string>{};
  }

  void load_html_string(const std::string& html);
  void load_request(const Request& request);
  const std::string& html() const { return html_; }
  // The page's address: "applewebdata://<page id>/" for a string, the request's URL otherwise.
  const std::string& url() const { return url_; }
  const std::optional<Request>& request() const { return request_; }

  // A navigation to `href` (resolved against the page) of the given type; the policy decides,
  // and an allowed one becomes the page's address. Returns whether it was allowed.
  bool navigate(const std::string& href, NavigationType type = NavigationType::link_activated);
  // A new-window request: the policy callback for new windows; without one, ignored.
  void set_new_window_policy(Policy policy) { new_window_ = std::move(policy); }
  bool open_new_window(const std::string& href);

  std::optional<double> evaluate_script(const std::string& script);
  const std::vector<std::string>& scripts() const { return scripts_; }
  void set_script_answer(std::optional<double> answer) { answer_ = answer; }

  bool draws_background() const { return draws_background_; }
  void set_draws_background(bool draws) { draws_background_ = draws; }

 private:
  std::string resolve(const std::string& href) const;
  Policy policy_;
  Policy new_window_;
  std::function<void()> finished_;
  std::function<std::vector<std::string>()> menu_;
  std::string html_;
  std::string url_;
  std::optional<Request> request_;
  std::vector<std::string> scripts_;
  std::optional<double> answer_;
  bool draws_background_ = true;
  unsigned long page_ = 0;
};

class Window;

// Keeps a window in the process's list of windows (windows(), below) for the window's life.
class WindowListing {
 public:
  explicit WindowListing(Window* window);
  ~WindowListing();
  WindowListing(const WindowListing&) = delete;
  WindowListing& operator=(const WindowListing&) = delete;

 private:
  Window* window_;
};

class Window {
 public:
  explicit Window(Rect frame = make_rect(0, 0, 480, 270)) : frame_(frame) {}
  virtual ~Window() = default;
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  const Rect& frame() const { return frame_; }
  void set_frame_origin(Point origin);
  // Places the window on the screen's middle, a little above it as the platform does.
  virtual void center();

  View* content_view() const { return content_.get(); }
  void set_content_view(std::unique_ptr<View> view) {
    if (main_thread_call("window", "set_content_view")) content_ = std::move(view);
  }

  bool visible() const { return visible_; }
  void order_front() {
    if (!main_thread_call("window", "order_front")) return;
    visible_ = true;
    closed_ = false;
  }
  // Shows the window in front of the others and makes it the key window (until a newer window is
  // shown or another is made key) and, unless it is a sheet, the main window.
  void make_key_and_order_front();
  // Runs the will-close observers once, then hides the window; a window closed stops being main.
  // An observer may destroy the window.
  void close();
  // The title bar's zoom button; shown unless hidden.
  bool zoom_button_hidden() const { return zoom_button_hidden_; }
  void set_zoom_button_hidden(bool hidden) {
    if (main_thread_call("window", "set_zoom_button_hidden")) zoom_button_hidden_ = hidden;
  }
  void add_will_close_observer(std::function<void()> observer) {
    will_close_.push_back(std::move(observer));
  }
  void set_move_observer(std::function<void(const Window&)> observer) {
    moved_ = std::move(observer);
  }
  // The window this one is attached to as a sheet, or null.
  Window* sheet_parent() const { return sheet_parent_; }
  std::optional<Color> background_color;

 private:
  Rect frame_;
  std::unique_ptr<View> content_;
  bool visible_ = false;
  bool closed_ = false;
  bool zoom_button_hidden_ = false;
  // Expires when the window goes, for the calls that run its observers.
  std::shared_ptr<char> lifetime_ = std::make_shared<char>();
  std::vector<std::function<void()>> will_close_;
  std::function<void(const Window&)> moved_;
  Window* sheet_parent_ = nullptr;
  std::function<void(int)> sheet_handler_;
  friend void begin_sheet(Window&, Window&, std::function<void(int)>);
  friend bool end_sheet(Window&, int);
  // Last, so that a window leaves the list before its parts go.
  WindowListing listing_{this};
};

// The windows that exist, oldest first. The key window is the newest visible one (a sheet, an
// alert or a second window shown over the first is made after it), a window made key counting as
// newer than every window made before that; null when none is visible. The main window is the one
// last made main while it stays visible and is not closed, else null.
std::vector<Window*> windows();
Window* key_window();
Window* main_window();

// A named constraint: no solver; the owner reads and sets its constant (a height, a width).
struct LayoutConstraint {
  std::string name;
  double constant = 0;
};

// "#RRGGBBAA" of a colour (components × 255, halves away from zero); "" for none or a component
// outside 0…1.
std::string hex_text(const std::optional<Color>& color);

// A byte-stable text of a visible window: a line for the window, then a line a view in tree order
// (depth as two spaces each): kind, outlet ("-" for none), frame, hidden, then where present the
// text (quoted, line feeds as \n), its font and colour, the kind's own details, the layer
// (background, radius, border, clipping, opacity; then where set its anchor with its position and
// its shadow) and the running animations' keys. "" for a hidden window.
std::string snapshot(const Window& window);
// A number and a rectangle as snapshot lines write them ("%.6g"; "x,y,w,h").
std::string snapshot_number(double value);
std::string snapshot_rect(const Rect& rect);

// Application-modal runs, nested on the current thread's run loop in the modal panel mode (which
// joins the loop's common modes, so posted work goes on): shows the window and returns the code
// stop_modal gave. stop_modal ends the innermost modal run; false when none runs.
int run_modal_for_window(Window& window);
bool stop_modal(int code);
bool modal_running();

// Sheets: the sheet is shown attached to `parent`; end_sheet detaches it and calls the handler
// once with the code (false when `sheet` is not attached).
void begin_sheet(Window& parent, Window& sheet, std::function<void(int)> handler);
bool end_sheet(Window& sheet, int code);

}  // namespace kelv::compat::appkit
