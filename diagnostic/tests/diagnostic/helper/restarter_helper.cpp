// A suite process for the restarter tests, started under the suite's process names.
//   <program> listen    listens as the updater's restarter and prints "listening"
//   <program> request   asks, as the agent, to be restarted and prints "requested"
// Either then waits 30 s (to be killed) and ends.

#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "diagnostic/process_restarter.h"

using kelv::diagnostic::ProcessRestarter;

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string mode = argv[1];
  spdlog::set_level(spdlog::level::debug);
  spdlog::flush_on(spdlog::level::debug);
  if (mode == "listen") {
    ProcessRestarter::create_singleton(ProcessRestarter::updater);
    if (!ProcessRestarter::s_instance->listen_channel()) return 1;
    std::printf("listening\n");
  } else if (mode == "request") {
    ProcessRestarter::create_singleton(ProcessRestarter::backend);
    ProcessRestarter::s_instance->request_restart();
    std::printf("requested\n");
  } else {
    return 2;
  }
  std::fflush(stdout);
  ::sleep(30);
  ProcessRestarter::s_instance.reset();
  return 0;
}
