/*
 * Keeps views, layers and windows as in-memory state and writes them out as text for comparison.
 * Drawing appends to a per-view record, animations end through run-loop timers, and web navigation
 * only updates addresses after asking callbacks. Windows register themselves in one mutex-guarded
 * list, whose ranks decide the key window and whose main pointer is cleared when that window
 * closes or goes. Modal runs nest on the current run loop and are counted, while sheets are a
 * parent pointer and a handler on the window. Callbacks may destroy or change their owner, so
 * several methods copy or move state out before calling them.
 */
#include "compat/appkit/toolkit.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <sstream>

#include "compat/appkit/fonts.h"
#include "compat/corefoundation/run_loop.h"

namespace kelv::compat::appkit {

Size AttributedString::size() const {
  // Without a font both dimensions are zero; with one, an empty text also has zero height,
  // whatever the minimum line height.
  if (!attributes.font) return {};
  const double height =
      std::max(line_height(attributes.font->name, attributes.font->size),
               attributes.paragraph ? attributes.paragraph->minimum_line_height : 0);
  return {measure_text(text, attributes.font->name, attributes.font->size),
          text.empty() ? 0 : height};
}

// One registered animation; its address is its identity, which tells it from a later one under the
// same key.
struct Layer::Running {
  Animation animation;
  std::shared_ptr<cf::RunLoopTimer> timer;
};

Layer::~Layer() { remove_all_animations(); }

void Layer::add_animation(Animation animation, const std::string& key) {
  if (!main_thread_call("layer", "add_animation")) return;
  // Dropping the old entry first keeps keys unique and invalidates its timer, so a replaced
  // animation does not report its end.
  remove_animation(key);
  auto running = std::make_shared<Running>();
  running->animation = std::move(animation);
  animations_.emplace_back(key, running);
  // The default 0.25 s × 1 ends after a quarter of a second. The entry is already registered here,
  // so an animation without a usable span has no timer and stays until it is removed.
  const double span = running->animation.duration * running->animation.repeat_count;
  // Beyond a century counts as never (a repeat count of 2^63 and the like).
  if (!std::isfinite(span) || span < 0 || span > 3.2e9) return;
  // The entry owns its timer, so the timer's callback holds the entry weakly; a strong pointer
  // would make a cycle.
  std::weak_ptr<Running> weak = running;
  running->timer = cf::RunLoopTimer::create(
      std::chrono::duration_cast<cf::RunLoopClock::duration>(std::chrono::duration<double>(span)),
      {}, [this, weak, key](cf::RunLoopTimer&) {
        // The lock also keeps the entry, and the did_stop being run, alive if did_stop removes its
        // own animation.
        auto alive = weak.lock();
        if (!alive) return;
        if (alive->animation.did_stop) alive->animation.did_stop();
        // The report may have removed or replaced it already.
        auto it = std::find_if(animations_.begin(), animations_.end(),
                               [&](const auto& entry) { return entry.second == alive; });
        // The match is by entry rather than key, so an animation that did_stop added under the
        // same key stays registered.
        if (it != animations_.end()) animations_.erase(it);
      });
  cf::RunLoop::current()->add_timer(running->timer, cf::kCommonModes);
}

void Layer::remove_animation(const std::string& key) {
  if (!main_thread_call("layer", "remove_animation")) return;
  auto it = std::find_if(animations_.begin(), animations_.end(),
                         [&](const auto& entry) { return entry.first == key; });
  if (it == animations_.end()) return;
  if (it->second->timer) it->second->timer->invalidate();
  animations_.erase(it);
}

// There is no main-thread check here, unlike in remove_animation, so the destructor's call takes
// effect on whichever thread it runs. No did_stop is called.
void Layer::remove_all_animations() {
  for (auto& [key, running] : animations_) {
    if (running->timer) running->timer->invalidate();
  }
  animations_.clear();
}

std::vector<std::string> Layer::animation_keys() const {
  std::vector<std::string> keys;
  for (const auto& entry : animations_) keys.push_back(entry.first);
  std::sort(keys.begin(), keys.end());
  return keys;
}

// The pointer leads into the registered entry, so do not keep it past the animation's end, removal
// or replacement.
const Animation* Layer::animation(const std::string& key) const {
  for (const auto& entry : animations_) {
    if (entry.first == key) return &entry.second->animation;
  }
  return nullptr;
}

Layer& View::layer() {
  // Asking for the layer is what creates it, and from then on has_layer() is true and snapshots
  // include a layer section.
  if (!layer_) layer_ = std::make_unique<Layer>();
  return *layer_;
}

View* View::add_subview(std::unique_ptr<View> view) {
  if (!main_thread_call(*this, "add_subview")) return nullptr;
  subviews_.push_back(std::move(view));
  // Growth of the vector moves the owning pointers, not the views, so the returned pointer holds
  // while the view stays in the tree.
  return subviews_.back().get();
}

std::unique_ptr<View> View::remove_subview(const View* view) {
  if (!main_thread_call(*this, "remove_subview")) return nullptr;
  auto it = std::find_if(subviews_.begin(), subviews_.end(),
                         [&](const auto& child) { return child.get() == view; });
  if (it == subviews_.end()) return nullptr;
  auto removed = std::move(*it);
  subviews_.erase(it);
  return removed;
}

void View::display_if_needed() {
  if (needs_display_) display();
}

void View::display() {
  if (!main_thread_call(*this, "display")) return;
  drawing_.clear();
  // The mark is cleared before drawing, so a set_needs_display() made inside draw_rect survives
  // for the next pass.
  needs_display_ = false;
  draw_rect(bounds());
}

void View::draw_rect(const Rect&) {}

void View::fill_rect(const Rect& rect, const Color& color) {
  drawing_.push_back({"fill-rect", rect, 0, 0, color, {}});
}

void View::fill_rounded_rect(const Rect& rect, double rx, double ry, const Color& color) {
  drawing_.push_back({"fill-rounded-rect", rect, rx, ry, color, {}});
}

void View::draw_text(const AttributedString& text, const Rect& rect) {
  drawing_.push_back(
      {"text", rect, 0, 0, text.attributes.foreground.value_or(Color::black()), text.text});
}

void Button::perform_click() {
  if (!main_thread_call(*this, "perform_click")) return;
  // A copy runs, so that the action may replace itself or let its button go.
  if (const auto action = action_) action(*this);
}

Rect TextView::used_rect() const {
  const auto& attributes = text_.attributes;
  const std::string face = attributes.font ? attributes.font->name : std::string();
  const double size = attributes.font ? attributes.font->size : 12;
  const double line =
      std::max(line_height(face, size),
               attributes.paragraph ? attributes.paragraph->minimum_line_height : 0);
  // A 200-point view with a 10-point inset and padding 5 leaves 200 - 20 - 10 = 170 points.
  const double width = frame().width() - 2 * inset_.width - 2 * padding_;
  // Greedy word wrap: words separated by spaces; line feeds end a line.
  int lines = 0;
  double widest = 0;
  std::istringstream paragraphs(text_.text);
  std::string paragraph;
  // An empty paragraph still counts a line: "a\n\nb" gives three, while an empty text gives none
  // and zero height.
  while (std::getline(paragraphs, paragraph)) {
    ++lines;
    double current = 0;
    std::istringstream words(paragraph);
    std::string word;
    while (words >> word) {
      // The space is measured together with the word it precedes, and is dropped when that word
      // starts a new line.
      const double with_space =
          current == 0 ? measure_text(word, face, size) : measure_text(" " + word, face, size);
      // Requiring current > 0 leaves a word wider than the container alone on its line instead of
      // adding an empty line before it.
      if (current > 0 && current + with_space > width) {
        ++lines;
        current = measure_text(word, face, size);
      } else {
        current += with_space;
      }
      widest = std::max(widest, current);
    }
  }
  // An overlong word can push widest past the container, so it is capped; the inner max keeps a
  // negative container width from giving a negative result.
  return {{padding_, 0}, {std::min(widest, std::max(width, 0.0)), lines * line}};
}

void WebView::load_html_string(const std::string& html) {
  if (!main_thread_call(*this, "load_html_string")) return;
  html_ = html;
  request_.reset();
  char id[64];
  // The counter goes up with each string loaded, so successive pages get different addresses; the
  // first starts with 00000001.
  std::snprintf(id, sizeof id, "applewebdata://%08lX-0000-4000-8000-000000000000/", ++page_);
  url_ = id;
  // The callback comes last, so it sees the new content and address.
  if (finished_) finished_();
}

void WebView::load_request(const Request& request) {
  if (!main_thread_call(*this, "load_request")) return;
  html_.clear();
  request_ = request;
  url_ = request.url;
  if (finished_) finished_();
}

std::string WebView::resolve(const std::string& href) const {
  if (href.find("://") != std::string::npos || href.rfind("about:", 0) == 0) return href;
  const std::string base = url_.substr(0, url_.find('#'));
  if (!href.empty() && href[0] == '#') return base + href;
  const auto slash = base.rfind('/');
  return (slash == std::string::npos ? base : base.substr(0, slash + 1)) + href;
}

bool WebView::navigate(const std::string& href, NavigationType type) {
  if (!main_thread_call(*this, "navigate")) return false;
  Request request{resolve(href), 0, 60};
  if (policy_ && !policy_(request, type)) return false;
  // Only the address changes: html_ and request_ keep the last load's values and the load-finished
  // callback does not run.
  url_ = request.url;
  return true;
}

bool WebView::open_new_window(const std::string& href) {
  return new_window_ && new_window_(Request{resolve(href), 0, 60}, NavigationType::link_activated);
}

std::optional<double> WebView::evaluate_script(const std::string& script) {
  scripts_.push_back(script);
  return answer_;
}

// The process's windows, in the order they were made, each with its rank for the key window: the
// highest visible one is key.
namespace {

// Entries keep creation order, while rank is raised separately when a window is made key. The
// mutex is not recursive, so code holding it must not call windows(), key_window() or
// main_window().
struct WindowList {
  struct Entry {
    Window* window;
    std::uint64_t rank;
  };
  std::mutex mutex;
  std::vector<Entry> entries;
  std::uint64_t last_rank = 0;
  Window* main = nullptr;
};

WindowList& window_list() {
  static auto* list = new WindowList();  // never destroyed: windows may outlive static teardown
  return *list;
}

}  // namespace

void Window::make_key_and_order_front() {
  if (!main_thread_call("window", "make_key_and_order_front")) return;
  order_front();
  std::lock_guard lock(window_list().mutex);
  for (auto& entry : window_list().entries) {
    // With windows ranked 1 and 2, making the first key gives it 3 and puts it ahead without
    // moving it in the list.
    if (entry.window == this) entry.rank = ++window_list().last_rank;
  }
  // A sheet becomes key but leaves the main window as it is.
  if (!sheet_parent_) window_list().main = this;
}

void Window::set_frame_origin(Point origin) {
  if (!main_thread_call("window", "set_frame_origin")) return;
  frame_.origin = origin;
  if (moved_) moved_(*this);
}

// A 480×270 window lands at x = 480 and y = 420, leaving 210 points above it. Going through
// set_frame_origin also tells the move observer.
void Window::center() {
  const double x = std::floor((kScreenSize.width - frame_.width()) / 2);
  // A little above the middle: a third of the free space above, two thirds below.
  const double y = std::floor((kScreenSize.height - frame_.height()) * 2 / 3);
  set_frame_origin({x, y});
}

void Window::close() {
  if (!main_thread_call("window", "close")) return;
  // A window that was never shown still runs its observers on its first close; once closed and
  // hidden, further calls do nothing until order_front() clears closed_.
  if (!visible_ && closed_) return;
  closed_ = true;
  const std::weak_ptr<char> alive = lifetime_;
  // The loop walks a copy because an observer may add another or destroy the window along with its
  // list.
  auto observers = will_close_;
  for (auto& observer : observers) {
    observer();
    // An observer that let the window go leaves nothing more to do.
    if (alive.expired()) return;
  }
  visible_ = false;
  // The lock is taken only after the observers have run, so they can query the window list without
  // deadlocking.
  std::lock_guard lock(window_list().mutex);
  if (window_list().main == this) window_list().main = nullptr;
}

std::string hex_text(const std::optional<Color>& color) {
  if (!color) return {};
  const double parts[] = {color->red, color->green, color->blue, color->alpha};
  int bytes[4];
  for (int i = 0; i < 4; ++i) {
    // Written as a negated range test so that NaN is rejected too.
    if (!(parts[i] >= 0 && parts[i] <= 1)) return {};
    // A component of 0.5 gives 127.5, which rounds to 128 and prints as 80.
    bytes[i] = static_cast<int>(std::round(parts[i] * 255));
  }
  char text[10];
  std::snprintf(text, sizeof text, "#%02X%02X%02X%02X", bytes[0], bytes[1], bytes[2], bytes[3]);
  return text;
}

namespace {

std::string number(double value) {
  char text[32];
  // Trailing zeros are dropped, so 12.0 prints as "12"; large values turn to exponents, 1000000
  // giving "1e+06".
  std::snprintf(text, sizeof text, "%.6g", value);
  return text;
}

std::string rect_text(const Rect& r) {
  return number(r.x()) + "," + number(r.y()) + "," + number(r.width()) + "," + number(r.height());
}

// Appends one line for the view and then recurses into its subviews in order, one level deeper.
// Optional parts are written only when present, so adding a default-valued field unconditionally
// would change existing snapshots.
void snapshot_view(const View& view, int depth, std::string& out) {
  out += std::string(static_cast<std::size_t>(depth) * 2, ' ') + view.kind() + " " +
         (view.outlet().empty() ? "-" : view.outlet()) + " frame=" + rect_text(view.frame()) +
         " hidden=" + (view.hidden() ? "1" : "0");
  if (const AttributedString* text = view.snapshot_text()) {
    std::string quoted;
    for (char c : text->text) {
      if (c == '\n')
        quoted += "\\n";
      else if (c == '"' || c == '\\')
        quoted += std::string("\\") + c;
      else
        quoted += c;
    }
    out += " text=\"" + quoted + "\"";
    if (text->attributes.font) {
      out += " font=\"" + text->attributes.font->name + "\"@" + number(text->attributes.font->size);
    }
    if (text->attributes.foreground) out += " colour=" + hex_text(text->attributes.foreground);
  }
  out += view.snapshot_details();
  if (view.has_layer()) {
    // layer() is non-const because it creates on demand; has_layer() was checked, so the cast
    // changes nothing in the view.
    const Layer& layer = const_cast<View&>(view).layer();
    out += " layer=bg:" + (layer.background_color ? hex_text(layer.background_color) : "-") +
           ",radius:" + number(layer.corner_radius) + ",border:" + number(layer.border_width) +
           (layer.border_color ? "@" + hex_text(layer.border_color) : "") +
           ",clip:" + (layer.masks_to_bounds ? "1" : "0") + ",opacity:" + number(layer.opacity);
    // The position appears only together with an anchor moved off the corner.
    if (layer.anchor_point != Point{0, 0}) {
      out += ",anchor:" + number(layer.anchor_point.x) + "," + number(layer.anchor_point.y) + "@" +
             number(layer.position.x) + "," + number(layer.position.y);
    }
    if (layer.shadow) {
      out += ",shadow:" + hex_text(layer.shadow->color) + "@" + number(layer.shadow->offset.width) +
             "," + number(layer.shadow->offset.height) + "/" + number(layer.shadow->blur_radius);
    }
    const auto keys = layer.animation_keys();
    if (!keys.empty()) {
      out += " animations=";
      for (std::size_t i = 0; i < keys.size(); ++i) out += (i ? "," : "") + keys[i];
    }
  }
  out += "\n";
  for (const auto& child : view.subviews()) snapshot_view(*child, depth + 1, out);
}

}  // namespace

std::string snapshot_number(double value) { return number(value); }
std::string snapshot_rect(const Rect& rect) { return rect_text(rect); }

std::string Scroller::snapshot_details() const { return " knob=" + rect_text(knob_); }

std::string snapshot(const Window& window) {
  if (!window.visible()) return {};
  std::string out = "window frame=" + rect_text(window.frame()) +
                    " sheet=" + (window.sheet_parent() ? "1" : "0") + "\n";
  if (window.content_view()) snapshot_view(*window.content_view(), 1, out);
  return out;
}

namespace {
constexpr std::string_view kModalPanelMode = "NSModalPanelRunLoopMode";
int modal_depth = 0;
}  // namespace

// Joining the common modes before the run lets timers added for those modes, such as animation
// ends, fire while it blocks. The depth is raised only around the run, and the window is left
// visible on return.
int run_modal_for_window(Window& window) {
  auto loop = cf::RunLoop::current();
  loop->add_common_mode(kModalPanelMode);
  window.order_front();
  ++modal_depth;
  const int code = loop->run_modal(kModalPanelMode);
  --modal_depth;
  return code;
}

bool stop_modal(int code) {
  if (modal_depth == 0) return false;
  // The depth falls only when run_modal_for_window resumes, so modal_running() stays true right
  // after this call.
  return cf::RunLoop::current()->stop_modal(code);
}

bool modal_running() { return modal_depth > 0; }

void begin_sheet(Window& parent, Window& sheet, std::function<void(int)> handler) {
  if (!main_thread_call("window", "begin_sheet")) return;
  // The parent is held by plain pointer, not owned. While it is set, making the sheet key leaves
  // the main window alone.
  sheet.sheet_parent_ = &parent;
  sheet.sheet_handler_ = std::move(handler);
  sheet.order_front();
}

bool end_sheet(Window& sheet, int code) {
  if (!main_thread_call("window", "end_sheet")) return false;
  if (!sheet.sheet_parent_) return false;
  // The sheet is detached and its handler moved out before the call, so the handler may attach it
  // again or destroy it; a nested end_sheet returns false. The sheet is not hidden here.
  sheet.sheet_parent_ = nullptr;
  auto handler = std::move(sheet.sheet_handler_);
  sheet.sheet_handler_ = nullptr;
  if (handler) handler(code);
  return true;
}

WindowListing::WindowListing(Window* window) : window_(window) {
  std::lock_guard lock(window_list().mutex);
  // A new window takes the highest rank so far, so it becomes key as soon as it is visible.
  window_list().entries.push_back({window, ++window_list().last_rank});
}

WindowListing::~WindowListing() {
  std::lock_guard lock(window_list().mutex);
  std::erase_if(window_list().entries, [&](const auto& entry) { return entry.window == window_; });
  // Clearing main here keeps main_window() from reading a destroyed window.
  if (window_list().main == window_) window_list().main = nullptr;
}

// Returns a copy, so the caller can walk it without the lock, though the pointers do not keep the
// windows alive.
std::vector<Window*> windows() {
  std::lock_guard lock(window_list().mutex);
  std::vector<Window*> list;
  for (const auto& entry : window_list().entries) list.push_back(entry.window);
  return list;
}

Window* key_window() {
  std::lock_guard lock(window_list().mutex);
  const WindowList::Entry* key = nullptr;
  for (const auto& entry : window_list().entries) {
    // Ranks come from a rising counter and do not tie. Hidden windows are skipped but keep their
    // rank, so closing the key window passes the role to the next highest visible one.
    if (entry.window->visible() && (!key || entry.rank > key->rank)) key = &entry;
  }
  return key ? key->window : nullptr;
}

Window* main_window() {
  std::lock_guard lock(window_list().mutex);
  Window* main = window_list().main;
  return main && main->visible() ? main : nullptr;
}

}  // namespace kelv::compat::appkit
