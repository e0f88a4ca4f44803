// Prints, as one JSON array, the fields of the default pipeline configuration in their stored
// order; the reporting handler and the downloader show as whether they are the ones given.
// With an argument, first loads that features cache into a fresh feature-flag registry.
#include <spdlog/spdlog.h>

#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>

#include "downloader/downloader.h"
#include "feature_flags/features.h"
#include "feature_flags/loaders.h"
#include "installer/src/pipeline_defaults.h"
#include "pipeline_configuration.h"

namespace {

class quiet_handler : public kelv::pipeline::ireporting_handler {
 public:
  void report_info(const char*, const char*, ...) override {}
  void report_error(const char*, const char*, ...) override {}
};

}  // namespace

int main(int argc, char** argv) {
  spdlog::set_level(spdlog::level::off);
  if (argc > 1) {
    kelv::util::feature_flags::features::create_singleton();
    kelv::util::feature_flags::json_loader().load(argv[1]);
  }
  std::shared_ptr<kelv::pipeline::ireporting_handler> handler = std::make_shared<quiet_handler>();
  const auto downloader = kelv::downloader::Downloader::createDownloader({}, false);
  const auto record = kelv::pipeline::default_configuration(handler, downloader);
  const auto& flags = record->feature_flags;
  const nlohmann::json fields = {
      record->storage_directory,
      record->application,
      record->default_channel,
      record->default_host,
      record->default_password,
      record->minimum_os_version,
      record->current_public_key,
      record->next_public_key,
      record->allowed_hosts,
      {flags.update_interval_from_config_file_enabled, flags.xdelta_enabled,
       flags.pipelinejson_accessgroups_enabled},
      record->reporting_handler.lock() == handler,
      record->reserved_switch,
      record->downloader == downloader,
  };
  std::cout << fields.dump() << std::endl;
  kelv::util::feature_flags::features::s_instance.reset();
  return 0;
}
