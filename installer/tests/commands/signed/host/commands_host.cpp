// The installer engine in a process of its own, signed like the suite's programs, for the checks
// that depend on the running program's own signature. Every log record goes to standard output
// as "<level>|<text>" followed by the byte 0x1e, then what the operation reports, and "done".
//
//   commands_host [--tool MAC PROGRAM] [--swap FILE] [--stderr FILE] OPERATION ...
//     detached SYSTEM CONSOLE WAIT EXE [ARG...]   installer::run_command_detached
//     install-service PLIST CONSOLE EXE [ARG...]  _install_service with that command, twice when
//                                                 CONSOLE is "2x"; then "service=<service>|<0|1>|
//                                                 <command line>" per recorded service
//     run-service PLIST | run-user-service PLIST
//     validate-service PLIST                      "internal=<0|1> result=<0|1>" for either
//
// --tool registers a stand-in for a tool path; --swap renames FILE over the program's path after
// its checks and before it starts; --stderr sends the host's standard error to FILE.
#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "../../commands_access.h"
#include "compat/core/host.h"
#include "compat/utilkit/openssl_init.h"
#include "installer/src/checked_executable.h"
#include "installer/src/commands.h"
#include "installer/src/engine.h"
#include "installer/tests/helper/host_output.h"
#include "kelv/common_protocol/installer.pb.h"

namespace {

using kelv::installer::engine_test_access;
using kelv::installer::installer;

kelv::protocol::installer::CommandLine command_of(const std::vector<std::string>& args,
                                                  std::size_t first) {
  kelv::protocol::installer::CommandLine command;
  command.set_executable(args[first]);
  for (std::size_t i = first + 1; i < args.size(); ++i) command.add_arguments(args[i]);
  return command;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  while (args.size() >= 2 &&
         (args[0] == "--tool" || args[0] == "--swap" || args[0] == "--stderr")) {
    if (args[0] == "--tool" && args.size() >= 3) {
      kelv::compat::register_tool(args[1], args[2]);
      args.erase(args.begin(), args.begin() + 3);
      continue;
    }
    if (args[0] == "--swap") {
      const std::string replacement = args[1];
      kelv::installer::set_after_check_hook_for_testing([replacement](const std::string& path) {
        if (std::rename(replacement.c_str(), path.c_str()) != 0) std::perror("rename");
      });
    } else {
      const int fd = ::open(args[1].c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd >= 0) ::dup2(fd, 2);
      if (fd >= 0) ::close(fd);
    }
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) return 2;
  const std::string operation = args[0];
  args.erase(args.begin());

  kelv::installer::testing::log_to_stdout();
  kelv::compat::utilkit::OpenSSLInit openssl;
  installer::create_singleton();
  auto& engine = *installer::s_instance;
  installer::Launchable launchable;
  if (!args.empty()) launchable.set_service(args[0]);
  if (operation == "detached" && args.size() >= 4) {
    auto command = command_of(args, 3);
    command.set_is_system(args[0] == "1");
    engine.run_command_detached(command, args[1] == "1", args[2] == "1");
  } else if (operation == "install-service" && args.size() >= 3) {
    launchable.set_as_console_user(args[1] != "0");
    *launchable.mutable_command() = command_of(args, 2);
    const std::map<std::string, std::string> tags{{"{tag}", "T"}};
    engine_test_access::install_service(engine, launchable, tags);
    if (args[1] == "2x") engine_test_access::install_service(engine, launchable, tags);
    std::cout.flush();
    for (const auto& service : engine_test_access::record(engine).services()) {
      std::cout << "service=" << service.service() << "|" << service.as_console_user() << "|"
                << kelv::installer::build_command_line(service.command()) << "\n";
    }
  } else if (operation == "run-service" && args.size() == 1) {
    engine_test_access::run_service(engine, launchable);
  } else if (operation == "run-user-service" && args.size() == 1) {
    engine_test_access::run_user_service(engine, launchable);
  } else if (operation == "validate-service" && args.size() == 1) {
    const bool external = installer::validate_service(args[0], "ignored", false);
    const bool internal = installer::validate_service(args[0], "ignored", true);
    std::cout << "internal=0 result=" << external << "\ninternal=1 result=" << internal << "\n";
  } else {
    installer::s_instance.reset();
    return 2;
  }
  installer::s_instance.reset();
  std::cout << "done" << std::endl;
  return 0;
}
