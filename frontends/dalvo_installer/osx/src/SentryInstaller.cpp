#include "SentryInstaller.h"

#include <mutex>
#include <set>

#include "compat/foundation/bundle.h"

namespace crashclient = kelv::compat::crashclient;

namespace {

struct State {
  std::mutex lock;
  bool consentGiven = false;
  bool uiAllowed = true;
  std::set<std::string> attachmentDirectories;
};

State& state() {
  static auto* s = new State();  // never destroyed: breadcrumbs may come during exit
  return *s;
}

}  // namespace

void SentryInstaller::startup(bool uiAllowed, bool consent) {
  {
    std::lock_guard guard(state().lock);
    state().uiAllowed = uiAllowed;
    state().consentGiven = consent;
  }
  const std::string release = kelv::compat::foundation::bundle_info_string(
      kelv::compat::foundation::main_bundle_path(), "CFBundleVersion");
  crashclient::start([&](crashclient::options& options) {
    options.dsn.clear();
    options.debug = isSentryDebug();
    options.release_name = release;
    options.environment = environment();
    options.enable_crash_handler = true;
    options.enable_auto_breadcrumb_tracking = true;
    options.attach_stacktrace = true;
    options.enable_app_hang_tracking = false;
    options.enable_auto_session_tracking = true;
  });
}

void SentryInstaller::addDirectoryWithAttachments(const std::string& folder) {
  std::lock_guard guard(state().lock);
  state().attachmentDirectories.insert(folder);
}

void SentryInstaller::addBreadcrumb(const std::string& message) {
  addBreadcrumb(message, Level::info);
}

void SentryInstaller::addBreadcrumb(const std::string& message, Level level) {
  crashclient::breadcrumb crumb;
  crumb.level = level;
  crumb.category = "default";
  crumb.message = message;
  crashclient::add_breadcrumb(crumb);
}

std::string SentryInstaller::captureMessage(const std::string& message, Level level) {
  return crashclient::capture_message(
      message, [level](crashclient::scope& scope) { scope.set_level(level); });
}

bool SentryInstaller::consentGiven() {
  std::lock_guard guard(state().lock);
  return state().consentGiven;
}

bool SentryInstaller::uiAllowed() {
  std::lock_guard guard(state().lock);
  return state().uiAllowed;
}

std::vector<std::string> SentryInstaller::attachmentDirectories() {
  std::lock_guard guard(state().lock);
  return {state().attachmentDirectories.begin(), state().attachmentDirectories.end()};
}
