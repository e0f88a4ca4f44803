// A second instance for the single-instance control tests.
//   helper listen NAME             prints "ready", then "shutdown" or "activate" (with " main" when
//                                  the callback ran on the main thread) per request; ends after a
//                                  shutdown
//   helper post NAME shutdown|activate
//   helper first-instance FILE     waits for FILE, prints is_first_instance() as "true"/"false",
//                                  then waits to be killed

#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "compat/corefoundation/run_loop.h"
#include "process_control/process_control.h"

namespace cf = kelv::compat::cf;

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  // Standard output carries the answers only.
  spdlog::set_default_logger(nullptr);
  const std::string mode = argv[1];
  kelv::util::process_control control(mode == "first-instance" ? "t" : argv[2]);
  if (mode == "listen") {
    auto report = [](const char* what) {
      std::printf("%s%s\n", what, cf::RunLoop::is_main_thread() ? " main" : "");
      std::fflush(stdout);
    };
    control.listen_for_requests(
        [&] {
          report("shutdown");
          cf::RunLoop::main()->stop();
        },
        [&] { report("activate"); });
    std::printf("ready\n");
    std::fflush(stdout);
    cf::RunLoop::main()->run();
    return 0;
  }
  if (mode == "post" && argc == 4) {
    if (std::string(argv[3]) == "shutdown") {
      control.shutdown_other_instances();
    } else {
      control.activate_other_instance();
    }
    return 0;
  }
  if (mode == "first-instance" && argc == 3) {
    while (::access(argv[2], F_OK) != 0) ::usleep(2000);
    std::printf("%s\n", control.is_first_instance() ? "true" : "false");
    std::fflush(stdout);
    ::pause();
    return 0;
  }
  return 2;
}
