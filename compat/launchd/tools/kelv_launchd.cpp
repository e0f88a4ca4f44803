// kelv-launchd: runs the launchd and authorization stand-in on
// "<host root>/var/run/kelv-launchd.sock" until SIGTERM or SIGINT, and stops its jobs then.
// Needs root.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "compat/launchd/channel.h"
#include "compat/launchd/daemon.h"
#include "compat/launchd/jobs.h"

int main() {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "kelv-launchd: must run as root\n");
    return 1;
  }
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  // Every thread inherits the mask; only the wait below takes these signals.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  kelv::compat::launchd::Daemon daemon;
  kelv::compat::launchd::Jobs jobs;
  jobs.add_operations(daemon);
  const std::string path = kelv::compat::launchd::socket_path();
  if (!daemon.listen(path)) {
    std::fprintf(stderr, "kelv-launchd: cannot listen on %s\n", path.c_str());
    return 1;
  }
  std::thread server([&daemon] { daemon.serve(); });
  int received = 0;
  sigwait(&stop_signals, &received);
  daemon.stop();
  server.join();
  // The jobs end with the daemon: SIGTERM, SIGKILL after the grace.
  jobs.stop_all();
  // Connections still open end with the process.
  std::fflush(stderr);
  ::_exit(0);
}
