// Runs one installer-engine service in a process of its own, for checks that depend on where the
// program lies (its "features.cfg" files) or on the user it runs as.
//
//   engine_probe default            initialize_logger(""), logs a line, release_logger()
//   engine_probe fix FOLDER 0|1     fix_folder_permissions(FOLDER, recreate), log lines on stdout
//
// Prints "result=<answer>" on standard output.
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <iostream>
#include <memory>
#include <string>

#include "controller/controller.h"
#include "installer/src/installer.h"
#include "log/log.h"

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "default") {
    spdlog::set_level(spdlog::level::off);
    const auto folder = kelv::installer::initialize_logger("");
    std::cout << "result=" << folder.string() << std::endl;
    const bool controller = static_cast<bool>(
        utils::object_oriented::SharedSingleton<kelv::logging::Controller>::s_instance);
    std::cout << "controller=" << controller << std::endl;
    KELV_LOG_ERROR("probe line after set-up\n");
    kelv::installer::release_logger();
    return 0;
  }
  if (command == "fix" && argc == 4) {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_st>(std::cout, true);
    sink->set_formatter(std::make_unique<spdlog::pattern_formatter>(
        "%l|%v", spdlog::pattern_time_type::local, std::string("\n")));
    auto logger = std::make_shared<spdlog::logger>("", sink);
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);
    const bool fixed =
        kelv::installer::installer::fix_folder_permissions(argv[2], std::string(argv[3]) == "1");
    std::cout << "result=" << fixed << std::endl;
    return 0;
  }
  std::cerr << "usage: engine_probe default | fix FOLDER 0|1\n";
  return 2;
}
