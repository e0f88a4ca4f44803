/*
 * Gathers the pipeline's settings from the suite's path, server and application tables and three
 * feature flags, and moves them into one new shared configuration. Nothing is kept between calls,
 * so flags must be loaded before the call to have an effect.
 */
#include "installer/src/pipeline_defaults.h"

#include <string>
#include <utility>
#include <vector>

#include "dalvo/application.h"
#include "dalvo/paths.h"
#include "dalvo/servers.h"
#include "feature_flags/features.h"
#include "feature_flags/keys.h"
#include "pipeline_configuration.h"

namespace kelv::pipeline {

std::shared_ptr<pipeline_configuration> default_configuration(
    std::weak_ptr<ireporting_handler> reporting,
    std::shared_ptr<kelv::downloader::Downloader> downloader) {
  using kelv::configuration::servers;
  namespace keys = kelv::util::feature_flags::keys;

  // The constructor takes these eight strings in a row, so two swapped arguments would still
  // compile; the named locals keep the order checkable.
  std::string storage = kelv::configuration::paths::updater_storage_directory();
  std::string application = servers::pipeline_application();
  std::string host = servers::pipeline_default_host();
  std::string channel = servers::pipeline_default_channel();
  std::string password = servers::pipeline_default_password();
  std::string minimum_os = kelv::configuration::application::minimum_supported_os_version();
  std::string current_key = servers::current_public_key();
  std::string next_key = servers::next_public_key();
  const std::vector<std::string> allowed_hosts = servers::pipeline_allowed_hosts();

  // The free is_enabled answers the default (false) while no registry exists.
  pipeline_feature_flags flags;
  // The flags are copied as plain values, so a flag that changes later does not reach a
  // configuration already built.
  flags.update_interval_from_config_file_enabled =
      kelv::util::feature_flags::is_enabled(keys::update_interval_from_config_file_enabled, false);
  flags.xdelta_enabled = kelv::util::feature_flags::is_enabled(keys::xdelta_enabled, false);
  flags.pipelinejson_accessgroups_enabled =
      kelv::util::feature_flags::is_enabled(keys::pipelinejson_accessgroups_enabled, false);

  // The strings are moved from and must not be read afterwards; `allowed_hosts` is const and is
  // passed as it is.
  return std::make_shared<pipeline_configuration>(
      std::move(storage), std::move(application), std::move(host), std::move(channel),
      std::move(password), std::move(minimum_os), std::move(current_key), std::move(next_key),
      allowed_hosts, flags, std::move(reporting), false, std::move(downloader));
}

}  // namespace kelv::pipeline
