/*
 * Drives the toolkit's windows from a script with one command per line. run_script reads a file
 * and passes its lines to run_line, which calls the handler registered under the first word. The
 * two add_ methods register the handlers, so they must run before a script that uses them. Window
 * handlers look up their target by outlet when called and keep no view between lines. State that
 * outlasts a line is the manual clock, shared by clock and advance, and the recording, which
 * observes the main loop's turns until switched off or the driver is destroyed.
 */
#include "compat/appkit/driver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include <spdlog/spdlog.h>

#include "compat/appkit/render.h"
#include "compat/appkit/toolkit.h"
#include "compat/core/host.h"
#include "compat/core/replace_file.h"
#include "compat/corefoundation/run_loop.h"
#include "compat/corefoundation/run_loop_clock.h"

namespace kelv::compat::appkit {
namespace {

// Kept apart from the registered handlers so that run_line can tell a misspelt command from one
// that has no handler in this driver. A new command must be listed here as well as registered, or
// it is refused as unknown.
const std::set<std::string>& known_commands() {
  static const std::set<std::string> known{"click",       "type",     "paste", "close",
                                           "follow-link", "move",     "clock", "advance",
                                           "wait",        "snapshot", "record"};
  return known;
}

}  // namespace

void Driver::set_command(const std::string& name, Command command) {
  commands_[name] = std::move(command);
}

bool Driver::run_line(const std::string& line, const std::string& where) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  // Blank and comment lines count as successful. Only a # at the start of the first word makes a
  // comment; later in the line it is ordinary text.
  if (words.empty() || words[0][0] == '#') return true;
  const std::string name = words[0];
  words.erase(words.begin());
  if (!known_commands().count(name)) {
    spdlog::error("{}: unknown command '{}'", where, name);
    return false;
  }
  auto it = commands_.find(name);
  // An entry may hold an empty function, and calling one would throw, so it is treated like a
  // missing entry.
  if (it == commands_.end() || !it->second) {
    spdlog::error("{}: command '{}' is not available", where, name);
    return false;
  }
  if (!it->second(words)) {
    spdlog::error("{}: command '{}' failed", where, name);
    return false;
  }
  return true;
}

int Driver::run_script(const std::string& path) {
  // The file is opened first and then examined through the descriptor, so the checks and the reads
  // concern the same file even if the path is replaced meanwhile. O_NOFOLLOW refuses a symbolic
  // link as the last component, and O_NONBLOCK keeps the open from waiting on a FIFO with no
  // writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    // Having no script is the normal case and passes silently; other failures are logged. Both
    // return 0.
    if (errno != ENOENT)
      spdlog::warn("Ignoring UI driver script {}: {}", path, std::strerror(errno));
    return 0;
  }
  struct stat st {};
  std::string reason;
  // The first failing check supplies the reason, and a file with a reason is not read. Mode 0644
  // passes the last check, while 0664 leaves the group write bit and is refused.
  if (::fstat(fd, &st) != 0) {
    reason = std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    reason = "not a regular file";
  } else if (st.st_uid != 0) {
    reason = "not owned by root";
  } else if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    reason = "writable by group or others";
  }
  std::string text;
  if (reason.empty()) {
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
      text.append(buffer, static_cast<std::size_t>(n));
    // An error midway discards what was read, so a truncated script is not run.
    if (n < 0) reason = std::strerror(errno);
  }
  ::close(fd);
  if (!reason.empty()) {
    spdlog::warn("Ignoring UI driver script {}: {}", path, reason);
    return 0;
  }
  std::istringstream lines(text);
  int number = 0;
  int done = 0;
  for (std::string line; std::getline(lines, line);) {
    ++number;
    if (!run_line(line, path + " line " + std::to_string(number))) break;
    ++done;
  }
  return done;
}

void Driver::add_clock_commands() {
  // A shared slot that both handlers capture. It is empty until `clock manual` fills it, which is
  // why advance fails before that.
  auto manual = std::make_shared<std::shared_ptr<cf::ManualClock>>();
  set_command("clock", [manual](const std::vector<std::string>& words) {
    if (words != std::vector<std::string>{"manual"}) return false;
    *manual = std::make_shared<cf::ManualClock>(cf::run_loop_clock()->now());
    cf::set_run_loop_clock(*manual);
    return true;
  });
  set_command("advance", [manual](const std::vector<std::string>& words) {
    if (!*manual || words.size() != 1) return false;
    char* end = nullptr;
    const long long ms = std::strtoll(words[0].c_str(), &end, 10);
    // The whole word has to be the number: 250 is accepted, while 250ms stops at the m and fails.
    if (end == words[0].c_str() || *end != '\0' || ms < 0) return false;
    (*manual)->advance(std::chrono::milliseconds(ms));
    // A pass of zero length lets work that the new time has made due run before the next script
    // line.
    cf::RunLoop::current()->run_in_mode(cf::kDefaultMode, cf::RunLoopClock::duration::zero(),
                                        false);
    return true;
  });
}

int Driver::run_user_script() {
  // For user id 501 this is host_path("/etc/kelv/ui-driver/501.script").
  return run_script(host_path("/etc/kelv/ui-driver/" + std::to_string(::getuid()) + ".script"));
}

// Window commands.
namespace {

using Words = std::vector<std::string>;

std::optional<double> number(const std::string& word) {
  char* end = nullptr;
  const double value = std::strtod(word.c_str(), &end);
  // strtod also accepts "inf" and "nan", which would be useless as a coordinate or a wait, hence
  // the finite check.
  if (end == word.c_str() || *end != '\0' || !std::isfinite(value)) return std::nullopt;
  return value;
}

// The line was split on whitespace, so runs of spaces in typed or awaited text come back as single
// ones.
std::string joined(Words::const_iterator begin, Words::const_iterator end) {
  std::string text;
  for (auto it = begin; it != end; ++it) text += (it == begin ? "" : " ") + *it;
  return text;
}

// The newest visible window whose content view has `name` as its outlet; the key window for "".
Window* find_window(const std::string& name) {
  if (name.empty()) return key_window();
  const auto list = windows();
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    if ((*it)->visible() && (*it)->content_view() && (*it)->content_view()->outlet() == name)
      return *it;
  }
  return nullptr;
}

struct Found {
  View* view = nullptr;
  bool shown = false;
};

void find_view(View& view, const std::string& outlet, bool shown, Found& found) {
  if (found.view) return;
  // Hidden is inherited: a view under a hidden ancestor is found but not shown. The search is
  // depth first and stops at the first match, even a hidden one, so a visible view with the same
  // outlet later in the tree is not considered.
  shown = shown && !view.hidden();
  if (view.outlet() == outlet) {
    found = {&view, shown};
    return;
  }
  for (const auto& child : view.subviews()) find_view(*child, outlet, shown, found);
}

// "<outlet>" in the key window or "<window>/<outlet>".
Found find_target(const std::string& target) {
  // "prefs/save" looks for save in the window prefs; "save" and "/save" both look in the key
  // window.
  const auto slash = target.find('/');
  Window* window = find_window(slash == std::string::npos ? "" : target.substr(0, slash));
  Found found;
  if (!window || !window->content_view()) return found;
  find_view(*window->content_view(), slash == std::string::npos ? target : target.substr(slash + 1),
            window->visible(), found);
  return found;
}

// Searches the view itself and then its descendants, so a target may name a container around the
// web view.
WebView* web_view_in(View& view) {
  if (auto* web = dynamic_cast<WebView*>(&view)) return web;
  for (const auto& child : view.subviews()) {
    if (auto* web = web_view_in(*child)) return web;
  }
  return nullptr;
}

// Writes `text` beside `path` and renames it into place, so that a reader in another process finds
// either the old file or the new one whole, never one still being written.
bool write_whole(const std::string& path, const std::string& text) {
  // Not synced: snapshots and recordings are checks of a running session, worth nothing after a
  // crash.
  std::error_code ec;
  if (!replace_file(path, text, 0666, sync_rule::not_synced, ec)) {
    spdlog::error("Cannot write {}: {}", path, ec.message());
    return false;
  }
  return true;
}

// One turn of the current loop's work in its current mode, never waiting on its clock (which may
// be a manual one).
void turn_loop() {
  auto loop = cf::RunLoop::current();
  std::string mode = loop->current_mode();
  // The mode is empty when the loop is not running. Otherwise the turn stays in the mode of the
  // run it is nested in.
  if (mode.empty()) mode = std::string(cf::kDefaultMode);
  loop->run_in_mode(mode, cf::RunLoopClock::duration::zero(), false);
}

// In milliseconds, so ten minutes. It bounds how long one script line can hold the thread.
constexpr double kLongestWait = 600000;

}  // namespace

struct Driver::Recording {
  std::string folder;
  std::string last;
  int count = 0;

  void take() {
    std::string text = Driver::snapshot_windows();
    // Only changes in the text are written, so a change that shows in the HTML alone adds no
    // files. With no windows the first text equals the empty `last`, and nothing is written.
    if (text == last) return;
    last = std::move(text);
    char name[32];
    std::snprintf(name, sizeof name, "/%04d", ++count);
    write_whole(folder + name + ".txt", last);
    // The text covers all windows, the HTML only the key one, so a number may have a .txt without
    // an .html.
    if (Window* window = key_window()) write_whole(folder + name + ".html", render_html(*window));
  }
};

Driver::~Driver() {
  // The observer owns a share of the recording and would keep writing after the driver is gone. A
  // driver that is not recording leaves the observer alone.
  if (recording_) cf::RunLoop::main()->set_turn_observer(nullptr);
}

std::string Driver::snapshot_windows() {
  std::string text;
  for (const Window* window : windows()) text += snapshot(*window);
  return text;
}

void Driver::add_window_commands() {
  set_command("click", [](const Words& words) {
    if (words.size() != 1) return false;
    const Found found = find_target(words[0]);
    auto* button = dynamic_cast<Button*>(found.view);
    // The cast also gives null for a target that was not found, so this one test covers missing,
    // wrong type and hidden.
    if (!button || !found.shown) return false;
    button->perform_click();
    return true;
  });
  for (const bool at_once : {false, true}) {
    set_command(at_once ? "paste" : "type", [at_once](const Words& words) {
      if (words.size() < 2) return false;
      const Found found = find_target(words[0]);
      auto* text_view = dynamic_cast<TextView*>(found.view);
      // Focus is requested last, so it does not move for a target that is refused anyway.
      if (!text_view || !found.shown || !text_view->become_first_responder()) return false;
      // As at the keyboard: each edit goes through the view's edit filter, and one it refuses is
      // left out without failing the line.
      const std::string text = joined(words.begin() + 1, words.end());
      if (at_once) {
        text_view->paste(text);
      } else {
        text_view->type_text(text);
      }
      text_view->set_needs_display();
      return true;
    });
  }
  set_command("close", [](const Words& words) {
    if (words.size() > 1) return false;
    Window* window = find_window(words.empty() ? "" : words[0]);
    if (!window) return false;
    window->close();
    return true;
  });
  set_command("follow-link", [](const Words& words) {
    if (words.size() != 2) return false;
    const Found found = find_target(words[0]);
    WebView* web = found.view && found.shown ? web_view_in(*found.view) : nullptr;
    if (!web) return false;
    web->navigate(words[1], WebView::NavigationType::link_activated);
    return true;
  });
  set_command("move", [](const Words& words) {
    if (words.size() != 2 && words.size() != 3) return false;
    Window* window = find_window(words.size() == 3 ? words[0] : "");
    // The coordinates are the last two words in both forms: `move 10 20` moves the key window and
    // `move prefs 10 20` the named one.
    const auto x = number(words[words.size() - 2]);
    const auto y = number(words[words.size() - 1]);
    if (!window || !x || !y) return false;
    window->set_frame_origin({*x, *y});
    return true;
  });
  // `wait 500` turns the loop for that long and succeeds. `wait 500 prefs/save` ends as soon as
  // the view is shown and fails at the deadline; words after the target must also appear in the
  // view's text.
  set_command("wait", [](const Words& words) {
    if (words.empty()) return false;
    const auto ms = number(words[0]);
    if (!ms || *ms < 0 || *ms > kLongestWait) return false;
    const std::string target = words.size() > 1 ? words[1] : "";
    const std::string text = words.size() > 2 ? joined(words.begin() + 2, words.end()) : "";
    auto reached = [&] {
      if (target.empty()) return false;
      const Found found = find_target(target);
      if (!found.view || !found.shown) return false;
      if (text.empty()) return true;
      const AttributedString* shown = found.view->snapshot_text();
      return shown && shown->text.find(text) != std::string::npos;
    };
    // Measured on the steady clock, because a manual run loop clock stands still between advances
    // and the wait would never end.
    const auto end = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double, std::milli>(*ms));
    for (;;) {
      // The turn comes before both checks, so even `wait 0` handles pending work and looks once.
      turn_loop();
      if (reached()) return true;
      if (std::chrono::steady_clock::now() >= end) return target.empty();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  set_command("snapshot", [](const Words& words) {
    if (words.size() > 1) return false;
    const std::string text = snapshot_windows();
    if (words.size() == 1) return write_whole(host_path(words[0]), text);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return true;
  });
  set_command("record", [this](const Words& words) {
    if (words.size() != 1) return false;
    auto loop = cf::RunLoop::main();
    if (words[0] == "off") {
      loop->set_turn_observer(nullptr);
      recording_.reset();
      return true;
    }
    auto recording = std::make_shared<Recording>();
    recording->folder = host_path(words[0]);
    std::error_code error;
    std::filesystem::create_directories(recording->folder, error);
    if (error) {
      spdlog::error("Cannot make {}: {}", recording->folder, error.message());
      return false;
    }
    recording_ = recording;
    recording->take();
    // The observer shares ownership, so the recording outlives recording_ if it must. A second
    // `record` replaces the observer and numbers from 0001 again, overwriting files of the same
    // name in the same folder.
    loop->set_turn_observer([recording] { recording->take(); });
    return true;
  });
}

}  // namespace kelv::compat::appkit
