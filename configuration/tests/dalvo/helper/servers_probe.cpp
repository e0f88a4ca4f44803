// Prints values of the service table in a fresh process, with every log record of the process,
// for tests of what happens on first use. Each argument is one step, in order:
//   agent | cantilo | updater | key | hosts | sandbox | seed | brand
//                                             print "<step>=<value>" (hosts joined by ",";
//                                             sandbox: the non-production identity host;
//                                             brand: the brand lookup's answer)
//   console=<name>                            make <name> the console user from now on
//   race                                      16 threads make the first server-name calls at once
// Log records print as "log:<level>|<message>".
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <fstream>
#include <iostream>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "compat/core/host.h"
#include "compat/core/host_facts.h"
#include "dalvo/application.h"
#include "dalvo/servers.h"

using kelv::configuration::servers;

int main(int argc, char** argv) {
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(std::cout, true);
  sink->set_formatter(std::make_unique<spdlog::pattern_formatter>("log:%l|%v"));
  auto logger = std::make_shared<spdlog::logger>("probe", sink);
  logger->set_level(spdlog::level::trace);
  spdlog::set_default_logger(logger);

  // The value is taken before its line starts: taking it may log.
  const auto print = [](const std::string& step, const std::string& value) {
    std::cout << step << "=" << value << std::endl;
  };
  for (int i = 1; i < argc; ++i) {
    const std::string step = argv[i];
    if (step == "agent") {
      print(step, servers::agent_server_name());
    } else if (step == "cantilo") {
      print(step, servers::cantilo_server_name());
    } else if (step == "updater") {
      print(step, servers::updater_server_name());
    } else if (step == "key") {
      print(step, servers::quellan_sdk_windows_persistent_key());
    } else if (step == "brand") {
      print(step, kelv::configuration::application::current_brand());
    } else if (step == "seed") {
      print(step, servers::document_iv_seed());
    } else if (step == "sandbox") {
      print(step, servers::kelvora_identity_host(false));
    } else if (step == "hosts") {
      std::string joined;
      for (const auto& host : servers::pipeline_allowed_hosts()) {
        joined += (joined.empty() ? "" : ",") + host;
      }
      print(step, joined);
    } else if (step.starts_with("console=")) {
      std::ofstream(kelv::compat::host_path("/etc/kelv/host.json"))
          << "{\"console_user\": \"" << step.substr(8) << "\"}";
      kelv::compat::reload_host_facts();
    } else if (step == "race") {
      std::latch start(16);
      std::vector<std::string> agents(16), cantilos(16);
      std::vector<std::thread> threads;
      for (int t = 0; t < 16; ++t) {
        threads.emplace_back([&, t] {
          start.arrive_and_wait();
          agents[t] = servers::agent_server_name();
          cantilos[t] = servers::cantilo_server_name();
        });
      }
      for (auto& thread : threads) thread.join();
      const std::set<std::string> distinct_agents(agents.begin(), agents.end());
      const std::set<std::string> distinct_cantilos(cantilos.begin(), cantilos.end());
      print(step, std::to_string(distinct_agents.size()) + "," +
                      std::to_string(distinct_cantilos.size()));
    } else {
      std::cerr << "unknown step " << step << "\n";
      return 2;
    }
  }
  spdlog::set_default_logger(nullptr);
  return 0;
}
