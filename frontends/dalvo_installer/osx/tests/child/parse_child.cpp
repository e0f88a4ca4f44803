// Builds the installer's command line from its own arguments, as the application does at start,
// and prints nothing of its own: what reaches standard output is the parser's.
#include <string>
#include <vector>

#include "InstallArguments.h"
#include "startup_logging.h"

int main(int argc, char** argv) {
  silenceDefaultLoggerUntilSetUp();
  const InstallArguments arguments(false, std::vector<std::string>(argv, argv + argc));
  return static_cast<int>(arguments.parsingStatus());
}
