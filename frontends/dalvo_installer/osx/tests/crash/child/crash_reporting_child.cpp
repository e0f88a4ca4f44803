// Runs of the installer's crash reporting in a process of their own:
//   crash                       starts it and dies by SIGSEGV
//   quiet-exit                  starts it quietly with consent after a crashed run, waits until
//                               the crash is handled and returns without closing the client
//   feedback <folder> <folder>  starts it quietly with the two attachment folders, captures an
//                               error message, sends feedback "hi" and flushes
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "SentryInstaller.h"

int main(int argc, char** argv) {
  namespace crashclient = kelv::compat::crashclient;
  if (argc == 2 && std::strcmp(argv[1], "crash") == 0) {
    ::signal(SIGSEGV, SIG_DFL);  // the disposition the client's handler hands back to
    SentryInstaller::startup(false, false);
    ::raise(SIGSEGV);
    return 3;
  }
  if (argc == 2 && std::strcmp(argv[1], "quiet-exit") == 0) {
    SentryInstaller::startup(false, true);
    for (int i = 0; i < 2000 && !SentryInstaller::lastRunCrashHandled(); ++i) ::usleep(10000);
    return SentryInstaller::lastRunCrashHandled() ? 0 : 5;
  }
  if (argc == 4 && std::strcmp(argv[1], "feedback") == 0) {
    SentryInstaller::startup(false, false);
    SentryInstaller::addDirectoryWithAttachments(argv[2]);
    SentryInstaller::addDirectoryWithAttachments(argv[3]);
    if (SentryInstaller::captureMessage("download failed", SentryInstaller::Level::error) !=
        crashclient::kEmptyEventId) {
      return 4;  // it should have been held back
    }
    SentryInstaller::sendFeedbackWithAllCachedEvents("hi");
    crashclient::close();
    return 0;
  }
  std::fprintf(stderr, "usage: %s crash | feedback <folder> <folder>\n", argv[0]);
  return 2;
}
