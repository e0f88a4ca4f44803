// Test helper, run from inside a signed copy of an installer-like bundle.
//
//   escalation_child                    the relaunched copy: writes
//                                       "<host root>/var/relaunched" ("uid <uid>\n" + environment)
//   escalation_child [--mkdir <tool>] [--then <command>] elevate <language>
//                                       authorize, then elevateCurrentProcess({"features.cfg"});
//                                       exit 0 when it answered true
//
// The code object is taken at start, as the application's entry does; `--then` runs a shell
// command afterwards (to change the bundle on disk), `--mkdir` puts a program of the test's in
// place of "/bin/mkdir".

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "PrivilegeEscalation.h"
#include "compat/core/host.h"

extern char** environ;

int main(int argc, char** argv) {
  kelv::compat::security::take_self_code();
  if (argc == 1) {
    const std::string path = kelv::compat::host_path("/var/relaunched");
    std::FILE* out = std::fopen((path + ".tmp").c_str(), "w");
    if (!out) return 1;
    std::fprintf(out, "uid %d\n", static_cast<int>(::getuid()));
    for (char** variable = environ; *variable; ++variable) std::fprintf(out, "%s\n", *variable);
    std::fclose(out);
    return std::rename((path + ".tmp").c_str(), path.c_str()) == 0 ? 0 : 1;
  }
  int next = 1;
  for (; next + 1 < argc; next += 2) {
    if (std::strcmp(argv[next], "--mkdir") == 0) {
      kelv::compat::register_tool("/bin/mkdir", argv[next + 1]);
    } else if (std::strcmp(argv[next], "--then") == 0) {
      if (std::system(argv[next + 1]) != 0) return 3;
    } else {
      break;
    }
  }
  if (next + 2 != argc || std::strcmp(argv[next], "elevate") != 0) return 2;
  PrivilegeHelper::PrivilegeEscalation escalation;
  escalation.authorize();
  return escalation.elevateCurrentProcess({"features.cfg"}, argv[next + 1]) ? 0 : 1;
}
