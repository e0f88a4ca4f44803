// The installer engine in a process of its own, for checks that depend on the running program's
// own signature, on child processes or on being killed. Every log record goes to standard output
// as "<level>|<text>" followed by the byte 0x1e (so a text without its own line feed shows), and
// the answer last as "result=<0|1>".
//
//   engine_host [--step-ms N] [--swap FILE] [--tool MAC PROGRAM] OPERATION ...
//     validate PATH 0|1                   installer::validate_executable(PATH, internal)
//     launch SECONDS SYSTEM EXE [ARG...] [-- EXTRA...]
//                                         installer::launch_and_wait with the span SECONDS, then
//                                         "reaped=1" when no child of the host is left
//     updater 0|1 [ARGUMENT]              launch_updater_install_with_argument from a worker while
//                                         the main thread runs the dispatcher
//     save-writers FILE COUNT             builds a record of COUNT files once; then, for each
//                                         line MARKER read from standard input, forks a writer
//                                         that saves the record (its product named MARKER) to
//                                         FILE again and again until killed: "writer <pid>" and
//                                         "saving" before its first save, "saved" after each;
//                                         "ended" once the writer is gone. Ends at end of input.
//     install-depot FOLDER NAME [TAG=VALUE...]
//                                         install_depot of the PRESENT depot NAME in FOLDER (its
//                                         files: "manifest.json") with those tags
//     full-uninstall                      full_uninstall, keeping no service
//     load-offline FOLDER                 the engine's pipeline loads the offline build unpacked
//                                         in FOLDER as its next build; 1 when it is ready
//     install OPTIONS                     install with the options of the JSON file OPTIONS (an
//                                         object of the install options' member names; a member
//                                         left out stays unset)
//
// --step-ms sets the engine's wait step; --swap renames FILE over the program's path after its
// checks and before it starts; --tool registers PROGRAM as the stand-in for the tool path MAC
// (the launchctl, kextload and open tools of the host root's daemon).
#include <signal.h>
#include <spdlog/spdlog.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "compat/core/host.h"
#include "compat/utilkit/openssl_init.h"
#include "compat/utilkit/time_span.h"
#include "dispatcher/dispatcher.h"
#include "filesystem/path.h"
#include "installer/src/checked_executable.h"
#include "installer/src/engine.h"
#include "installer/src/install_options.h"
#include "installer/src/launch_and_wait.h"
#include "installer/src/updater_launch.h"
#include "installer/tests/helper/host_output.h"
#include "kelv/common_protocol/installer.pb.h"
#include "kelv/common_protocol/updates.pb.h"
#include "pipeline.h"

namespace kelv::installer {

// The engine's pipeline, for loading a build the way the installer's front end does.
class engine_test_access {
 public:
  static kelv::pipeline::pipeline& pipeline(installer& engine) { return *engine.m_pipeline; }
};

}  // namespace kelv::installer

namespace {

using kelv::installer::installer;

bool g_reaped = false;

int usage() {
  std::cerr << "usage: engine_host [--step-ms N] [--swap FILE] [--tool MAC PROGRAM] "
               "validate|launch|updater|save-writers|install-depot|full-uninstall|load-offline|"
               "install ...\n";
  return 2;
}

bool launch(const std::vector<std::string>& args) {
  kelv::protocol::installer::CommandLine command;
  command.set_is_system(args[1] == "1");
  command.set_executable(args[2]);
  std::vector<std::string> extra;
  bool extras = false;
  for (std::size_t i = 3; i < args.size(); ++i) {
    if (args[i] == "--" && !extras) {
      extras = true;
    } else if (extras) {
      extra.push_back(args[i]);
    } else {
      command.add_arguments(args[i]);
    }
  }
  const bool result = installer::launch_and_wait(
      command, false, extra, kelv::compat::utilkit::TimeSpan(std::stoll(args[0])));
  g_reaped = ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
  return result;
}

bool updater(const std::vector<std::string>& args) {
  const bool automatic = args[0] == "1";
  const std::string argument = args.size() > 1 ? args[1] : "";
  kelv::platform::Dispatcher::createInstance();
  auto* dispatcher = kelv::platform::Dispatcher::getInstance();
  bool result = false;
  std::thread worker([&] {
    result = kelv::installer::launch_updater_install_with_argument(
        args.size() > 1 ? argument.c_str() : nullptr, automatic);
    dispatcher->processAsync(std::make_shared<kelv::platform::Job>([dispatcher] {
                               dispatcher->stop(false);
                               return true;
                             }),
                             false);
  });
  dispatcher->start();
  worker.join();
  return result;
}

bool install_depot(const std::vector<std::string>& args) {
  kelv::protocol::updates::Depot depot;
  depot.set_local_folder(args[0]);
  depot.set_name(args[1]);
  depot.set_state(kelv::protocol::updates::Depot_State_PRESENT);
  depot.add_files("manifest.json");
  kelv::installer::tag_map tags;
  for (std::size_t i = 2; i < args.size(); ++i) {
    const auto equals = args[i].find('=');
    if (equals != std::string::npos) tags[args[i].substr(0, equals)] = args[i].substr(equals + 1);
  }
  return installer::s_instance->install_depot(depot, tags, {}, false, nullptr);
}

bool load_offline(const std::string& folder) {
  auto& pipeline = kelv::installer::engine_test_access::pipeline(*installer::s_instance);
  pipeline.load_and_verify_offline_depository(kelv::filesystem::path(folder), true);
  return pipeline.status().state() == kelv::protocol::updates::Status_State_UPDATE_READY;
}

bool install(const std::string& file) {
  std::ifstream in(file);
  const auto json = nlohmann::json::parse(in, nullptr, false);
  if (!json.is_object()) return false;
  kelv::installer::install_options options;
  const auto flag = [&](const char* name, std::optional<bool>& member) {
    if (json.contains(name)) member = json[name].get<bool>();
  };
  flag("options_valid", options.options_valid);
  flag("quiet", options.quiet);
  flag("analytics", options.analytics);
  flag("trevo", options.trevo);
  flag("sso", options.sso);
  flag("update", options.update);
  flag("dfu", options.dfu);
  flag("backlight", options.backlight);
  flag("admin", options.admin);
  flag("refresh", options.refresh);
  flag("cantilo", options.cantilo);
  flag("saywell", options.saywell);
  flag("device_recommendation", options.device_recommendation);
  flag("pivrel", options.pivrel);
  flag("automatic", options.automatic);
  flag("install_msoffice_plugins", options.install_msoffice_plugins);
  flag("install_adobe_plugins", options.install_adobe_plugins);
  if (json.contains("log_path")) options.log_path = json["log_path"].get<std::string>();
  installer::s_instance->set_install_options(options);
  installer::s_instance->install();
  return true;
}

// Each writer is a fork of this single-threaded process: a round starts no program and builds no
// record.
int save_writers(const std::vector<std::string>& args) {
  kelv::protocol::installer::Installation record;
  const int count = std::stoi(args[1]);
  for (int i = 0; i < count; ++i) {
    auto* file = record.add_files();
    file->set_path("/Library/Kelv/file " + std::to_string(i));
    file->set_sha256(std::string(64, 'a' + static_cast<char>(i % 6)));
  }
  const pid_t host = ::getpid();
  for (std::string marker; std::getline(std::cin, marker);) {
    const pid_t writer = ::fork();
    if (writer < 0) return 1;
    if (writer == 0) {
      // A writer whose host is gone (its test failed) must not save on forever.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != host) ::_exit(1);
      record.mutable_product()->set_name(marker);
      std::cout << "writer " << ::getpid() << "\nsaving\n" << std::flush;
      for (;;) {
        installer::save_installation(record, args[0]);
        std::cout << "saved\n" << std::flush;
      }
    }
    while (::waitpid(writer, nullptr, 0) < 0 && errno == EINTR) {
    }
    std::cout << "ended\n" << std::flush;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  while (args.size() >= 2 &&
         (args[0] == "--step-ms" || args[0] == "--swap" || args[0] == "--tool")) {
    if (args[0] == "--tool" && args.size() >= 3) {
      kelv::compat::register_tool(args[1], args[2]);
      args.erase(args.begin(), args.begin() + 3);
      continue;
    }
    if (args[0] == "--step-ms") {
      kelv::installer::set_wait_step(std::chrono::milliseconds(std::stoll(args[1])));
    } else {
      const std::string replacement = args[1];
      kelv::installer::set_after_check_hook_for_testing([replacement](const std::string& path) {
        if (std::rename(replacement.c_str(), path.c_str()) != 0) std::perror("rename");
      });
    }
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) return usage();
  const std::string operation = args[0];
  args.erase(args.begin());

  if (operation == "save-writers" && args.size() == 2) return save_writers(args);

  kelv::installer::testing::log_to_stdout();
  kelv::compat::utilkit::OpenSSLInit openssl;
  installer::create_singleton();
  bool result = false;
  if (operation == "validate" && args.size() == 2) {
    result = installer::validate_executable(args[0], args[1] == "1");
  } else if (operation == "launch" && args.size() >= 3) {
    result = launch(args);
  } else if (operation == "updater" && !args.empty()) {
    result = updater(args);
  } else if (operation == "install-depot" && args.size() >= 2) {
    result = install_depot(args);
  } else if (operation == "load-offline" && args.size() == 1) {
    result = load_offline(args[0]);
  } else if (operation == "install" && args.size() == 1) {
    result = install(args[0]);
  } else if (operation == "full-uninstall" && args.empty()) {
    installer::s_instance->full_uninstall({});
    result = true;
  } else {
    installer::s_instance.reset();
    return usage();
  }
  installer::s_instance.reset();
  if (g_reaped) std::cout << "reaped=1\n";
  std::cout << "result=" << result << std::endl;
  return 0;
}
