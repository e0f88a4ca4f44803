// The first screen of a window run, from what is on the machine: a too-old settings application,
// an installed front end (with or without a newer offline build), or a clean-up of leftovers and
// a stop of the suite's running processes before the welcome screen.
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "AppDelegate.h"
#include "ProductNaming.h"
#include "SentryInstaller.h"
#include "compat/appkit/running_applications.h"
#include "compat/core/process_path.h"
#include "log/log.h"

namespace appkit = kelv::compat::appkit;

namespace {

std::string lastPathComponent(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The last component of the process's executable now, "" when it cannot be read.
std::string currentExecutableName(pid_t pid) {
  return lastPathComponent(kelv::compat::executable_path(pid));
}

}  // namespace

bool killProcessRunning(int pid, const std::string& executableName) {
  // The descriptor pins the process: once the name is checked through it, a pid reused since the
  // scan can no longer be the one signalled.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return false;
  bool sent = false;
  if (currentExecutableName(pid) == executableName) {
    sent = ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0) == 0;
  }
  ::close(fd);
  return sent;
}

void AppDelegate::_updateUIBasedOnValidationSequence() {
  if (_isIncompatibleTessovVersionInstalled()) {
    SentryInstaller::addBreadcrumb("Incompatible Tessov version");
    KELV_LOG_INFO("Incompatible Tessov version is installed!\n");
    _showIncompatibleTessovVersionUI();
    return;
  }
  if (_alreadyInstalled() && !_canInstallOfflineUpdate()) {
    SentryInstaller::addBreadcrumb("Already installed.");
    KELV_LOG_INFO("Already installed!\n");
    setState(kStateAlreadyInstalled);
    _showAlreadyInstalledUI();
    _openDALVO();
    return;
  }
  SentryInstaller::addBreadcrumb("Previous installation is not found. Performing cleanup.");
  if (!_cleanupExistingDALVODirectoriesIfExist()) {
    SentryInstaller::captureMessage("Cleanup is failed!", SentryInstaller::Level::error);
    setState(kStateCleanupFailed);
    _showGenericErrorUI();
    return;
  }
  _stopSuiteProcesses();
  _showStartupUI();
}

void AppDelegate::_stopSuiteProcesses() {
  const std::string names[] = {Paths::frontEndExecutableName(), Paths::backEndExecutableName(),
                               Paths::updaterExecutableName()};
  for (const appkit::RunningApplication& application : appkit::running_applications()) {
    if (application.executable_path.empty()) continue;
    const std::string name = lastPathComponent(application.executable_path);
    for (const std::string& suiteName : names) {
      if (name == suiteName) killProcessRunning(application.pid, name);
    }
  }
}
