#pragma once
// What the window tests share: a delegate whose road and quit are recorded, the main loop on a
// manual clock, the crash-reporting client recording what would be sent, the brand faces and the
// golden snapshots.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "AppDelegate.h"
#include "MainWindow.h"
#include "compat/appkit/fonts.h"
#include "compat/appkit/toolkit.h"
#include "compat/corefoundation/run_loop.h"
#include "compat/corefoundation/run_loop_clock.h"
#include "compat/crashclient/crashclient.h"
#include "concurrent/dp_queue.h"
#include "support/files.h"
#include "support/host_root.h"
#include "support/logging_state.h"

namespace window_testing {

namespace cf = kelv::compat::cf;
namespace appkit = kelv::compat::appkit;

class WindowDelegate : public AppDelegate {
 public:
  WindowDelegate() : AppDelegate({"kelvpilvex_installer"}) {}

  void _download() override { calls.push_back("_download"); }
  void _install() override { calls.push_back("_install"); }
  void _quit() override { calls.push_back("_quit"); }
  void _requestUserAuthenticationFotRootAccess() override {
    calls.push_back("_requestUserAuthenticationFotRootAccess");
  }
  void _updateUIBasedOnValidationSequence() override {
    if (recordValidation) {
      calls.push_back("_updateUIBasedOnValidationSequence");
    } else {
      AppDelegate::_updateUIBasedOnValidationSequence();
    }
  }
  bool _canInstallOfflineUpdate() override { return offlineUpdate; }
  std::optional<std::string> _get_offline_depots_path() const override { return offlineArchive; }

  bool recordValidation = false;
  bool offlineUpdate = false;
  std::optional<std::string> offlineArchive;
  std::vector<std::string> calls;
};

// Every event the client is asked to send, as JSON; nothing is spooled. A probe capture shows the
// breadcrumbs so far.
class CrashRecord {
 public:
  CrashRecord() {
    kelv::compat::crashclient::start([this](kelv::compat::crashclient::options& o) {
      o.before_send = [this](const kelv::compat::crashclient::event_ptr& event) {
        events.push_back(nlohmann::json::parse(event->serialize()));
        return kelv::compat::crashclient::event_ptr();
      };
    });
  }
  ~CrashRecord() { kelv::compat::crashclient::close(); }
  CrashRecord(const CrashRecord&) = delete;
  CrashRecord& operator=(const CrashRecord&) = delete;

  std::vector<std::string> breadcrumbs() {
    kelv::compat::crashclient::capture_message("probe");
    std::vector<std::string> messages;
    for (const auto& crumb : events.back()["breadcrumbs"]["values"]) {
      messages.push_back(crumb.value("message", ""));
    }
    events.pop_back();
    return messages;
  }
  // The captured messages with their levels, "level|message".
  std::vector<std::string> messages() const {
    std::vector<std::string> found;
    for (const auto& event : events) {
      const auto& message = event["message"];
      found.push_back(
          event.value("level", "") + "|" +
          (message.is_object() ? message.value("formatted", "") : message.get<std::string>()));
    }
    return found;
  }

  std::vector<nlohmann::json> events;
};

// The run loops on a manual clock for the test's life.
class ManualTime {
 public:
  ManualTime()
      : m_previous(cf::run_loop_clock()),
        m_clock(std::make_shared<cf::ManualClock>(cf::run_loop_clock()->now())) {
    cf::set_run_loop_clock(m_clock);
  }
  ~ManualTime() { cf::set_run_loop_clock(m_previous); }
  // Moves the clock on and runs what fell due.
  void advance(std::chrono::milliseconds by) {
    m_clock->advance(by);
    pump();
  }
  static void pump() {
    for (int i = 0; i < 4; ++i) {
      cf::RunLoop::main()->run_in_mode(cf::kDefaultMode, cf::RunLoopClock::duration::zero(), false);
    }
  }

 private:
  std::shared_ptr<cf::RunLoopClock> m_previous;
  std::shared_ptr<cf::ManualClock> m_clock;
};

struct BrandFaces {
  BrandFaces() {
    const std::string dir = "/usr/share/fonts/truetype/dejavu/";
    appkit::register_font_face("BrownPro-Bold", dir + "DejaVuSans-Bold.ttf");
    appkit::register_font_face("BrownPro-Light", dir + "DejaVuSans-ExtraLight.ttf");
    appkit::register_font_face("BrownPro-Regular", dir + "DejaVuSans.ttf");
  }
  ~BrandFaces() { appkit::clear_font_faces(); }
};

// Compares with the golden file beside the tests; KELV_REWRITE_GOLDENS=1 rewrites it instead.
inline void expect_golden(const std::string& name, const std::string& text) {
  const std::string path = std::string(KELV_WINDOW_GOLDEN_DIR) + "/" + name;
  if (const char* rewrite = std::getenv("KELV_REWRITE_GOLDENS"); rewrite && *rewrite == '1') {
    kelv::testing::write_file(path, text);
    return;
  }
  EXPECT_EQ(text, kelv::testing::read_file(path)) << "golden " << path;
}

class WindowTest : public ::testing::Test {
 protected:
  WindowTest() { delegate = std::make_unique<WindowDelegate>(); }
  ~WindowTest() override {
    ManualTime::pump();
    delegate.reset();
    if (kelv::concurrent::dpBackgroundQueue()) kelv::concurrent::dpShutdown(true);
  }

  // A fresh delegate, once the queued work of the previous one has run.
  void renew(std::unique_ptr<WindowDelegate> next = std::make_unique<WindowDelegate>()) {
    ManualTime::pump();
    delegate = std::move(next);
  }
  MainWindow& window() { return delegate->mainWindow(); }
  // The first screen as a window run shows it: styling, the screen, the window up.
  std::string shown() {
    ManualTime::pump();
    return appkit::snapshot(*window().window);
  }
  void start() {
    delegate->_configureUI();
    delegate->displayUI();
  }

  kelv::testing::host_root root;
  kelv::testing::logging_state logging;
  BrandFaces faces;
  ManualTime time;
  CrashRecord crash;
  std::unique_ptr<WindowDelegate> delegate;
};

}  // namespace window_testing
