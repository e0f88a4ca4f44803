// A program around the pipeline file store for tests that need a process of its own: one that is
// killed while it writes, or one whose application folder is a scratch folder.
//
//   storage_driver channel <storage folder> <default host> <allowed host>
//     Prints the effective channel as JSON (password included) with the installer-copy flag on;
//     the log goes to stderr as "<level>|<message>".
//   storage_driver churn <storage folder> <report fd>
//     Stores build "b1" with depot "d0" as current, then loops forever: a depot state change and
//     an add_keys call, writing "S <n>\n" or "K <n>\n" to the descriptor after each completed one.

#include <unistd.h>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "feature_flags/features.h"
#include "kelv/common_protocol/updates.pb.h"
#include "pipeline_configuration.h"
#include "protobuf/protobuf.h"
#include "storage/pipeline_file_storage.h"

namespace {

using namespace kelv::pipeline;
namespace updates = kelv::protocol::updates;

std::shared_ptr<pipeline_configuration> configuration(const std::string& folder,
                                                      const std::string& host,
                                                      const std::string& allowed) {
  return std::make_shared<pipeline_configuration>(
      folder, "app", host, "public", "", "", "", "", std::vector<std::string>{allowed},
      pipeline_feature_flags{}, std::weak_ptr<ireporting_handler>{}, false, nullptr);
}

int channel(const std::string& folder, const std::string& host, const std::string& allowed) {
  auto logger = spdlog::stderr_logger_mt("driver");
  logger->set_pattern("%l|%v");
  logger->set_level(spdlog::level::trace);
  spdlog::set_default_logger(logger);
  kelv::util::feature_flags::features::create_singleton();
  kelv::util::feature_flags::features::s_instance->add_feature_definition(
      "use_installer_pipeline_enabled", true);
  pipeline_file_storage storage(configuration(folder, host, allowed));
  storage.prepare();
  std::printf(
      "%s\n",
      kelv::util::protobuf::to_string(storage.get_channel_configuration(), true, false).c_str());
  return 0;
}

void report(int fd, char what, long n) {
  const std::string line = std::string(1, what) + " " + std::to_string(n) + "\n";
  if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::_Exit(3);
}

int churn(const std::string& folder, int fd) {
  spdlog::set_level(spdlog::level::off);
  pipeline_file_storage storage(configuration(folder, "h", "h"));
  storage.prepare();
  updates::Depository depository;
  depository.set_build_id("b1");
  depository.set_version("1.0");
  for (int i = 0; i < 40; ++i) {
    auto& depot = *depository.add_depots();
    depot.set_name("d" + std::to_string(i));
    depot.set_state(updates::Depot::ABSENT);
    depot.set_url("https://example.invalid/depot/" + std::to_string(i));
  }
  storage.store_as_next(depository);
  storage.switch_next_to_current();
  static const updates::Depot::State road[] = {updates::Depot::ABSENT, updates::Depot::REQUESTED};
  for (long n = 0;; ++n) {
    if (!storage.update_depot_state("b1", "d0", road[n % 2], road[(n + 1) % 2])) return 4;
    report(fd, 'S', n);
    updates::AccessGroup group;
    auto& key = *group.add_keys();
    key.set_name("k" + std::to_string(n));
    key.set_last_modified(static_cast<std::uint64_t>(n));
    key.set_key("AAAAAAAAAAAAAAAAAAAAAA==");
    storage.add_keys(group);
    report(fd, 'K', n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "channel" && argc == 5) return channel(argv[2], argv[3], argv[4]);
  if (command == "churn" && argc == 4) return churn(argv[2], std::atoi(argv[3]));
  std::fprintf(stderr, "usage: storage_driver channel|churn ...\n");
  return 2;
}
