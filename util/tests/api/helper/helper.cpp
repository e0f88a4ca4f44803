// Runs IsInternalClient for the tests as a program of its own, so that the running executable's
// signature is the one the test gave it. Log records go to standard output as "<level>|<text>".
//
//   util_api_helper check PATH...     one call per path, in order
//   util_api_helper threads PATH      eight threads make their first call at the same time
//   util_api_helper prepare PATH...   PrepareOwnCertificate, then its own signature file is
//                                     removed, then one call per path

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <unistd.h>

#include <barrier>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "api/code_signature.h"

int main(int argc, char** argv) {
  auto sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  sink->set_formatter(std::make_unique<spdlog::pattern_formatter>(
      "%l|%v", spdlog::pattern_time_type::local, std::string()));
  auto logger = std::make_shared<spdlog::logger>("", sink);
  logger->set_level(spdlog::level::trace);
  spdlog::set_default_logger(logger);
  if (argc < 3) return 2;
  const std::string mode = argv[1];
  if (mode == "check" || mode == "prepare") {
    if (mode == "prepare") {
      kelv::api::PrepareOwnCertificate();
      char self[4096] = {};
      const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
      if (n <= 0) return 2;
      std::remove((std::string(self, static_cast<std::size_t>(n)) + ".sig").c_str());
    }
    for (int i = 2; i < argc; ++i) kelv::api::IsInternalClient(argv[i]);
  } else if (mode == "threads") {
    std::barrier start(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        start.arrive_and_wait();
        kelv::api::IsInternalClient(argv[2]);
      });
    }
    for (auto& t : threads) t.join();
  } else {
    return 2;
  }
  spdlog::default_logger()->flush();
  return 0;
}
