// Builds the installer's command line from its own arguments, as the application does at start,
// and prints nothing of its own: what reaches standard output is the parser's. When the parse
// gives a log path, the installer's logging is set up there afterwards and one line is logged.
#include <string>
#include <vector>

#include "InstallArguments.h"
#include "installer/src/installer.h"
#include "log/log.h"
#include "startup_logging.h"

int main(int argc, char** argv) {
  silenceDefaultLoggerUntilSetUp();
  const InstallArguments arguments(false, std::vector<std::string>(argv, argv + argc));
  if (arguments.logFilePath()) {
    kelv::installer::initialize_logger(*arguments.logFilePath());
    KELV_LOG_INFO("%s", "logging is set up");
    kelv::installer::release_logger();
  }
  return static_cast<int>(arguments.parsingStatus());
}
