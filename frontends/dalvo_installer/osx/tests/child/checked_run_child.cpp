// Checks the program at argv[1] as the installer checks a core installer, then renames argv[2]
// over that path, then runs what was checked and exits with its status: 71 when the check
// refused it, 72 when the rename failed.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "CheckedProgram.h"
#include "process/process.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  std::string why;
  const auto program = CheckedProgram::open(argv[1], &why);
  if (!program) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 71;
  }
  if (std::rename(argv[2], argv[1]) != 0) return 72;
  kelv::platform::Process process(program->path());
  for (char** entry = environ; *entry; ++entry) {
    const std::string text = *entry;
    const auto equals = text.find('=');
    if (equals != std::string::npos) {
      process.setEnvironmentVariable(text.substr(0, equals), text.substr(equals + 1));
    }
  }
  if (!process.spawnDescriptor(program->descriptor(), false, {})) return 73;
  process.wait();
  return process.getReturnCode();
}
