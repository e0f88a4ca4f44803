// The installer whole in window mode, as its entry runs it, on the real clock, with the window
// toolkit's driver in process. Every screen, once built, is written to standard output through
// the driver's "snapshot":
//
//   \x1e screen <what asked for it>
//   <the window's text snapshot>
//   \x1e end
//
// and every line read from standard input is a driver line ("click button", "close", ...) run on
// the main thread, answered with "\x1e done ok" or "\x1e done failed". The install job starts
// one turn of the main queue later than the installer starts it (below); nothing else of the
// installer is replaced.
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "AppDelegate.h"
#include "compat/appkit/application.h"
#include "compat/appkit/driver.h"
#include "compat/corefoundation/run_loop.h"
#include "compat/security/code.h"
#include "compat/utilkit/openssl_init.h"
#include "host/users.h"
#include "startup_logging.h"

namespace cf = kelv::compat::cf;

namespace {

void writeMarker(const std::string& text) {
  const std::string line = "\x1e " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

class DrivenDelegate : public AppDelegate {
 public:
  explicit DrivenDelegate(std::vector<std::string> arguments) : AppDelegate(std::move(arguments)) {
    addDriverCommands(m_driver);
  }

  // Screens requested here are queued on the main queue; the snapshot queued after them runs once
  // they are built.
  void _updateUIBasedOnValidationSequence() override {
    AppDelegate::_updateUIBasedOnValidationSequence();
    snapshotLater("first screen");
  }
  // The button has queued the initialising screen before the road starts.
  void _download() override {
    snapshotLater("download");
    AppDelegate::_download();
  }
  void _showDownloadingUI() override {
    AppDelegate::_showDownloadingUI();
    snapshotLater("downloading");
  }
  // The status handler asks for the install job before the downloaded screen, and the job's
  // launch of the core installer ends the run; started one turn of the main queue later, the job
  // comes after that screen, as a person at the window sees it.
  void _install() override {
    cf::RunLoop::main()->post([this] { AppDelegate::_install(); });
  }
  void _showDownloadedUI() override {
    AppDelegate::_showDownloadedUI();
    snapshotLater("downloaded");
  }
  void _showGenericErrorUIWithTitle(const std::string& title, const std::string& message,
                                    const std::string& buttonText) override {
    AppDelegate::_showGenericErrorUIWithTitle(title, message, buttonText);
    snapshotLater("error");
  }
  // Main thread: the screen is rebuilt when this returns.
  void _applyProgress(const std::string& description, float percent, std::int32_t state) override {
    AppDelegate::_applyProgress(description, percent, state);
    snapshot("progress");
  }

  // Runs one driver line on the main thread and answers it.
  void runLine(const std::string& line) {
    cf::RunLoop::main()->post([this, line] {
      writeMarker(m_driver.run_line(line, "standard input") ? "done ok" : "done failed");
    });
  }

 private:
  void snapshotLater(const std::string& what) {
    cf::RunLoop::main()->post([this, what] { snapshot(what); });
  }
  void snapshot(const std::string& what) {
    writeMarker("screen " + what);
    m_driver.run_line("snapshot");
    writeMarker("end");
  }

  kelv::compat::appkit::Driver m_driver;
};

}  // namespace

int main(int argc, char** argv) {
  kelv::compat::security::take_self_code();
  silenceDefaultLoggerUntilSetUp();
  applyCustomLanguage();
  kelv::util::platform::remove_symlink_in_tmp();
  kelv::compat::utilkit::OpenSSLInit openssl;
  std::vector<std::string> arguments(argv, argv + argc);
  return kelv::compat::appkit::application_main(argc, argv, [&] {
    auto delegate = std::make_unique<DrivenDelegate>(arguments);
    // Lives until the process ends: a read of standard input cannot be interrupted.
    std::thread([driven = delegate.get()] {
      for (std::string line; std::getline(std::cin, line);) driven->runLine(line);
    }).detach();
    return delegate;
  });
}
