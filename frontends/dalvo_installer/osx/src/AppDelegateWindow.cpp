// The delegate's window calls in a build without the installer window: each one ends the run
// with status 1 after one error line, so no run waits for a window that does not exist.
#include "AppDelegate.h"
#include "log/log.h"

void AppDelegate::displayUI() {
  KELV_LOG_INFO("Displaying Installer UI...\n");
  windowUnavailable("displayUI");
}

void AppDelegate::_configureUI() { windowUnavailable("_configureUI"); }

void AppDelegate::_showTestScreen(const std::string& /*screenName*/) {
  windowUnavailable("_showTestScreen");
}

void AppDelegate::_updateUIBasedOnValidationSequence() {
  windowUnavailable("_updateUIBasedOnValidationSequence");
}

void AppDelegate::_showAuthenticationDeclinedErrorUI() {
  windowUnavailable("_showAuthenticationDeclinedErrorUI");
}

void AppDelegate::_showDownloadedUI() { windowUnavailable("_showDownloadedUI"); }

void AppDelegate::_showDownloadingUI() { windowUnavailable("_showDownloadingUI"); }

void AppDelegate::_updateProgress(float, float, float, float, std::int32_t, std::uint32_t,
                                  std::int32_t) {
  windowUnavailable("_updateProgress");
}

void AppDelegate::_showGenericErrorUIWithTitle(const std::string&, const std::string&,
                                               const std::string&) {
  windowUnavailable("_showGenericErrorUIWithTitle");
}
