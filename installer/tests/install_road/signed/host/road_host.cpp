// The installer engine in a process of its own, signed like the suite's programs, for the install
// road's steps that depend on the running program's own signature. Every log record goes to
// standard output as "<level>|<text>" followed by the byte 0x1e, then "done".
//
//   road_host [--tool MAC PROGRAM]... [--step MS] OPERATION ...
//     autolaunch 0|1                 installer::assert_autolaunch
//     install [NAME=0|1]... [log_path=P]
//                                    installer::install with those options (others unset):
//                                    options_valid, quiet, admin, refresh, automatic
//
// --tool registers a stand-in for a tool path; --step sets the engine's wait step.
#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "compat/core/host.h"
#include "compat/utilkit/openssl_init.h"
#include "installer/src/engine.h"
#include "installer/src/launch_and_wait.h"
#include "installer/tests/helper/host_output.h"

namespace {

using kelv::installer::installer;

bool options_from(const std::vector<std::string>& args, kelv::installer::install_options& options) {
  for (const auto& arg : args) {
    const auto equals = arg.find('=');
    if (equals == std::string::npos) return false;
    const std::string name = arg.substr(0, equals);
    const std::string value = arg.substr(equals + 1);
    if (name == "log_path") {
      options.log_path = value;
      continue;
    }
    std::optional<bool>* member = name == "options_valid" ? &options.options_valid
                                  : name == "quiet"       ? &options.quiet
                                  : name == "admin"       ? &options.admin
                                  : name == "refresh"     ? &options.refresh
                                  : name == "automatic"   ? &options.automatic
                                                          : nullptr;
    if (!member) return false;
    *member = value == "1";
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  while (args.size() >= 2 && (args[0] == "--tool" || args[0] == "--step")) {
    if (args[0] == "--tool" && args.size() >= 3) {
      kelv::compat::register_tool(args[1], args[2]);
      args.erase(args.begin(), args.begin() + 3);
      continue;
    }
    kelv::installer::set_wait_step(std::chrono::milliseconds(std::stoll(args[1])));
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) return 2;
  const std::string operation = args[0];
  args.erase(args.begin());

  kelv::installer::testing::log_to_stdout();
  kelv::compat::utilkit::OpenSSLInit openssl;
  if (operation == "autolaunch" && args.size() == 1) {
    installer::assert_autolaunch(args[0] == "1", false);
  } else if (operation == "install") {
    kelv::installer::install_options options;
    if (!options_from(args, options)) return 2;
    installer::create_singleton();
    installer::s_instance->set_install_options(options);
    installer::s_instance->install();
    installer::s_instance.reset();
  } else {
    return 2;
  }
  std::cout << "done" << std::endl;
  return 0;
}
