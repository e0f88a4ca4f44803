// kelv-screens: lays out the installer's windows one after the other, as the application shows
// them, and writes for each a text snapshot "<name>.txt" and an HTML page "<name>.html" into the
// output folder, plus "screens.json" describing them: [{"name", "width", "height", "button":
// [left, top, width, height] of the confirming button in the picture (null when none shows),
// "corners": whether the window's corners show its content's background, false for a rounded
// content view, "header": [left, top, width, height] of the main window's header where it shows a
// text, else null}]. The snapshots are printed too.
//
//   kelv-screens [--set main|alerts|dialogs|all] <output folder>
//
// "main" (the default) is the main window's screens, "alerts" the one- and two-button alerts and
// the licence window,
// "dialogs" the crash-report and send-logs dialogs with the alerts they open.
// Without KELV_HOST_ROOT the program works under a fresh scratch host root it removes at the end,
// so nothing of the machine is read or changed.

#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "AppDelegate.h"
#include "CrashReportDialogController.h"
#include "DialogSupport.h"
#include "MainWindow.h"
#include "SendErrorLogsDialogController.h"
#include "compat/appkit/fonts.h"
#include "compat/appkit/render.h"
#include "compat/appkit/toolkit.h"
#include "compat/corefoundation/run_loop.h"
#include "compat/foundation/bundle.h"
#include "concurrent/dp_queue.h"
#include "controls/DALVOAlert.h"

namespace {

namespace appkit = kelv::compat::appkit;
namespace cf = kelv::compat::cf;
namespace fs = std::filesystem;

void pump() {
  for (int i = 0; i < 8; ++i) {
    cf::RunLoop::main()->run_in_mode(cf::kDefaultMode, cf::RunLoopClock::duration::zero(), false);
  }
}

// The view's rectangle in the window's picture (origin top left), when `target` is in the tree.
std::optional<appkit::Rect> picture_rect(const appkit::View& view, const appkit::View* target,
                                         double left, double top) {
  if (&view == target)
    return appkit::make_rect(left, top, view.frame().width(), view.frame().height());
  for (const auto& child : view.subviews()) {
    const auto& f = child->frame();
    if (auto found = picture_rect(*child, target, left + f.x(),
                                  top + view.frame().height() - f.y() - f.height())) {
      return found;
    }
  }
  return std::nullopt;
}

class Writer {
 public:
  explicit Writer(fs::path folder) : folder_(std::move(folder)) {}

  // Writes one window; `button` is the confirming button, null when the window has none, and
  // `header` the header line, null when the window has none.
  bool write(const std::string& name, appkit::Window& window, const appkit::View* button,
             const appkit::View* header = nullptr) {
    const std::string text = appkit::snapshot(window);
    const std::string html = appkit::render_html(window);
    if (text.empty() || html.empty()) {
      std::cerr << "kelv-screens: " << name << " shows no window\n";
      return false;
    }
    std::ofstream(folder_ / (name + ".txt"), std::ios::binary) << text;
    std::ofstream(folder_ / (name + ".html"), std::ios::binary) << html;
    std::cout << "== " << name << " ==\n" << text << "\n";

    nlohmann::json entry{{"name", name},
                         {"width", window.frame().width()},
                         {"height", window.frame().height()},
                         {"button", nullptr},
                         {"corners", true},
                         {"header", nullptr}};
    // A rounded content view shows the window's own background at the corners.
    if (auto* content = window.content_view(); content && content->has_layer()) {
      entry["corners"] = content->layer().corner_radius == 0;
    }
    const auto place = [&](const appkit::View* view, const char* key) {
      if (!view || view->hidden() || !window.content_view()) return;
      const auto f = window.content_view()->frame();
      if (auto r = picture_rect(*window.content_view(), view, f.x(),
                                window.frame().height() - f.y() - f.height())) {
        entry[key] = {r->x(), r->y(), r->width(), r->height()};
      }
    };
    place(button, "button");
    const appkit::AttributedString* title = header ? header->snapshot_text() : nullptr;
    if (title && !title->text.empty()) place(header, "header");
    entries_.push_back(std::move(entry));
    return true;
  }

  bool finish() {
    std::ofstream out(folder_ / "screens.json", std::ios::binary);
    out << entries_.dump(2) << "\n";
    return static_cast<bool>(out);
  }

 private:
  fs::path folder_;
  nlohmann::json entries_ = nlohmann::json::array();
};

// One main-window screen on a fresh delegate, as the application shows it.
bool main_screen(Writer& writer, const std::string& name,
                 const std::function<void(AppDelegate&)>& show) {
  auto delegate = std::make_unique<AppDelegate>(std::vector<std::string>{"kelvpilvex_installer"});
  delegate->_configureUI();
  delegate->displayUI();
  show(*delegate);
  pump();
  MainWindow& w = delegate->mainWindow();
  const bool ok = writer.write(name, *w.window, w.button, w.headerText);
  pump();
  return ok;
}

bool main_screens(Writer& writer) {
  const auto test_screen = [](const char* screen) {
    return [screen](AppDelegate& d) { d._showTestScreen(screen); };
  };
  const std::vector<std::pair<std::string, std::function<void(AppDelegate&)>>> screens = {
      {"welcome", test_screen("welcome")},
      {"initialising", test_screen("initializing")},
      {"downloading", test_screen("downloading")},
      {"downloaded", test_screen("installing")},
      {"installed", test_screen("installed")},
      {"older-application", test_screen("legacy")},
      {"connection-error", test_screen("connectionerror")},
      {"internet-error", test_screen("interneterrror")},
      {"generic-error", [](AppDelegate& d) { d._showGenericErrorUI(); }},
      {"declined",
       [](AppDelegate& d) {
         d.setState(AppDelegate::kStateAuthenticationDeclined);
         d._showAuthenticationDeclinedErrorUI();
       }},
  };
  bool ok = true;
  for (const auto& [name, show] : screens) ok = main_screen(writer, name, show) && ok;
  return ok;
}

bool alerts(Writer& writer) {
  appkit::Window parent(appkit::make_rect(100, 100, 800, 600));
  parent.order_front();
  auto one = DALVOAlert::showWithOneButtonAsSheetWithCompletion(parent, "Logs sent", "Thank you.",
                                                                "OK", {});
  bool ok = writer.write("alert-one-button", one->window(), one->buttonOK);
  one->buttonOK->perform_click();
  auto two = DALVOAlert::showWithTwoButtonsAsSheetWithCompletion(
      parent, "Send logs?", "They help us\nfind the fault.", "Send", "Cancel", {});
  ok = writer.write("alert-two-buttons", two->window(), two->buttonOK) && ok;
  two->buttonCancel->perform_click();
  EndUserModalController licence("OfflineEULA");
  licence.window().order_front();
  ok = writer.write("licence", licence.window(), nullptr) && ok;
  licence.window().close();
  return ok;
}

bool dialogs(Writer& writer, const fs::path& logs) {
  bool ok = true;
  {
    CrashReportDialogController crash(nullptr);
    crash.window().order_front();
    ok = writer.write("crash-report-dialog", crash.window(), crash.buttonSend) && ok;
    crash.window().close();
  }
  appkit::Window parent(appkit::make_rect(100, 100, 800, 700));
  parent.order_front();
  const std::map<std::string, std::string> files{{"installer.log", logs.string() + "/"},
                                                 {"updater.log", logs.string() + "/"}};
  auto sheet = std::make_shared<SendErrorLogsDialogController>(files);
  sheet->showWindowAsSheet(parent, [](bool) {});
  sheet->typeText("The installer stopped at 40 %.");
  ok = writer.write("send-logs-dialog", sheet->window(), sheet->buttonSend) && ok;
  sheet->buttonCancel->perform_click();
  if (auto question = sheet->cancelAlert.lock()) {
    ok = writer.write("cancel-alert", question->window(), question->buttonOK) && ok;
    question->buttonCancel->perform_click();
  } else {
    std::cerr << "kelv-screens: cancelling with text asked nothing\n";
    ok = false;
  }
  auto sent = DALVOAlert::showWithOneButtonAsSheetWithCompletion(
      parent, localizedText("INSTALLER_FEEDBACK_WINDOW_MODAL_SENT_HEADER"),
      localizedText("INSTALLER_FEEDBACK_WINDOW_MODAL_SENT_MESSAGE"),
      localizedText("INSTALLER_FEEDBACK_WINDOW_MODAL_SENT_BUTTON_DONE"), {});
  ok = writer.write("sent-alert", sent->window(), sent->buttonOK) && ok;
  sent->buttonOK->perform_click();
  pump();
  return ok;
}

// A scratch host root for the run, removed at the end; none when the caller set one.
class ScratchRoot {
 public:
  ScratchRoot() {
    if (std::getenv("KELV_HOST_ROOT")) return;
    char pattern[] = "/tmp/kelv-screens-XXXXXX";
    if (!::mkdtemp(pattern)) return;
    path_ = pattern;
    for (const char* folder : {"etc/kelv", "var/root", "tmp", "logs"}) {
      fs::create_directories(path_ / folder);
    }
    ::setenv("KELV_HOST_ROOT", path_.c_str(), 1);
  }
  ~ScratchRoot() {
    if (path_.empty()) return;
    ::unsetenv("KELV_HOST_ROOT");
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  ScratchRoot(const ScratchRoot&) = delete;
  ScratchRoot& operator=(const ScratchRoot&) = delete;
  fs::path logs() const { return (path_.empty() ? fs::temp_directory_path() : path_) / "logs"; }

 private:
  fs::path path_;
};

int usage() {
  std::cerr << "usage: kelv-screens [--set main|alerts|dialogs|all] <output folder>\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string set = "main";
  std::string folder;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--set" && i + 1 < argc) {
      set = argv[++i];
    } else if (!arg.empty() && arg[0] != '-' && folder.empty()) {
      folder = arg;
    } else {
      return usage();
    }
  }
  if (folder.empty() || (set != "main" && set != "alerts" && set != "dialogs" && set != "all")) {
    return usage();
  }
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) {
    std::cerr << "kelv-screens: cannot make " << folder << ": " << error.message() << "\n";
    return 1;
  }

  // Only the snapshots go to the output; the windows' own log lines would bury them.
  spdlog::set_level(spdlog::level::off);
  ScratchRoot root;
  appkit::register_fonts_file(kelv::compat::foundation::main_bundle_resource_path() +
                              "/Fonts/fonts.json");
  Writer writer(folder);
  bool ok = true;
  if (set == "main" || set == "all") ok = main_screens(writer) && ok;
  if (set == "alerts" || set == "all") ok = alerts(writer) && ok;
  if (set == "dialogs" || set == "all") ok = dialogs(writer, root.logs()) && ok;
  ok = writer.finish() && ok;
  if (kelv::concurrent::dpBackgroundQueue()) kelv::concurrent::dpShutdown(true);
  return ok ? 0 : 1;
}
