// A stand-in for the driver extension's host application.
//   KELV_DEXT_ARGS     file that gets its arguments, one a line, then "--", at each start
//   KELV_DEXT_QUIT_MS  with "--deactivate": how long it runs before it quits (unset: for ever)
// Without "--deactivate" it runs until a signal ends it; with "stubborn" it ignores SIGTERM.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "stubborn") ::signal(SIGTERM, SIG_IGN);
  if (const char* file = std::getenv("KELV_DEXT_ARGS")) {
    std::ofstream out(file, std::ios::app);
    for (int i = 1; i < argc; ++i) out << argv[i] << "\n";
    out << "--\n";
  }
  const char* quit = std::getenv("KELV_DEXT_QUIT_MS");
  if (quit != nullptr && argc > 1 && std::string(argv[1]) == "--deactivate") {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(quit)));
    return 0;
  }
  for (;;) ::pause();
}
