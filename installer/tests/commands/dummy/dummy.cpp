// A stand-in for one of the suite's processes: copied to a file named after the process, it
// observes the shutdown requests for `NAME` ("com.kelv.pilvex.NAME") and prints "ready".
//   dummy quit NAME     ends on the first "shutdown" request
//   dummy ignore NAME   never ends on its own
#include <spdlog/spdlog.h>

#include <cstdio>
#include <string>

#include "compat/corefoundation/run_loop.h"
#include "process_control/process_control.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  spdlog::set_default_logger(nullptr);
  const std::string mode = argv[1];
  kelv::util::process_control control(argv[2]);
  control.listen_for_requests(
      [&] {
        if (mode == "quit") kelv::compat::cf::RunLoop::main()->stop();
      },
      [] {});
  std::printf("ready\n");
  std::fflush(stdout);
  kelv::compat::cf::RunLoop::main()->run();
  return 0;
}
