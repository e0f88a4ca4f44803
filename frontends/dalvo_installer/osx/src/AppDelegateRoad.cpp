// The delegate's download, install and uninstall road in a build that does not carry it yet: the
// checks answer as for a machine with nothing to clean up or hand over, and the steps that would
// act end the run with status 1 after one error line.
#include "AppDelegate.h"

bool AppDelegate::validatePreconditions() { return true; }

bool AppDelegate::_canInstallOfflineUpdate() { return false; }

bool AppDelegate::_cleanupExistingDALVODirectoriesIfExist() { return false; }

void AppDelegate::_openDALVO() { roadUnavailable("_openDALVO"); }

void AppDelegate::_download() { roadUnavailable("_download"); }

bool AppDelegate::_uninstall() {
  roadUnavailable("_uninstall");
  return false;
}
