#pragma once
// The record that describes one update pipeline: where its store lives, which host and channel it
// falls back to, the signing keys, the hosts it may use, its switches, where it reports and which
// downloader it uses.
//
// A plain record, built once by the pipeline's owner and shared through std::shared_ptr; nothing
// changes it afterwards, so any thread may read it. The record does not keep the reporting
// handler alive (weak reference); it does share the downloader. Nothing here throws but
// allocation failures.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ireporting_handler.h"

namespace kelv::downloader {
class Downloader;
}

namespace kelv::pipeline {

// The pipeline's three switches; each is false unless the feature flag of the same name is
// enabled.
struct pipeline_feature_flags {
  // The periodic update timer takes its interval from its stored settings.
  bool update_interval_from_config_file_enabled = false;
  // A depot whose previous version is cached is fetched as a binary patch against it.
  bool xdelta_enabled = false;
  // The access groups of the stored channel are handed to the key manager as additional groups.
  bool pipelinejson_accessgroups_enabled = false;
};

class pipeline_configuration {
 public:
  // Note the order: the default host comes before the default channel here, while the record
  // stores the channel first.
  pipeline_configuration(std::string storage_directory, std::string application,
                         std::string default_host, std::string default_channel,
                         std::string default_password, std::string minimum_os_version,
                         std::string current_public_key, std::string next_public_key,
                         const std::vector<std::string>& allowed_hosts,
                         const pipeline_feature_flags& feature_flags,
                         std::weak_ptr<ireporting_handler> reporting_handler, bool reserved_switch,
                         std::shared_ptr<kelv::downloader::Downloader> downloader)
      : storage_directory(std::move(storage_directory)),
        application(std::move(application)),
        default_channel(std::move(default_channel)),
        default_host(std::move(default_host)),
        default_password(std::move(default_password)),
        minimum_os_version(std::move(minimum_os_version)),
        current_public_key(std::move(current_public_key)),
        next_public_key(std::move(next_public_key)),
        allowed_hosts(allowed_hosts),
        feature_flags(feature_flags),
        reporting_handler(std::move(reporting_handler)),
        reserved_switch(reserved_switch),
        downloader(std::move(downloader)) {}

  // Folder of the pipeline's file store (UTF-8 path text).
  std::string storage_directory;
  // Application name placed in every update URL.
  std::string application;
  // Channel name used when the stored channel has none.
  std::string default_channel;
  // Pipeline host used when the stored channel names none or one that is not allowed.
  std::string default_host;
  // Channel password used after a reset to the defaults.
  std::string default_password;
  // Lowest operating-system version on which an update check runs.
  std::string minimum_os_version;
  // PEM text of the RSA public key that depot signatures are checked against.
  std::string current_public_key;
  // PEM text of the next signing key; carried only.
  std::string next_public_key;
  // The only hosts a stored channel may name (exact, case-significant comparison).
  std::vector<std::string> allowed_hosts;
  pipeline_feature_flags feature_flags;
  // Where the pipeline reports; gone means nothing is reported.
  std::weak_ptr<ireporting_handler> reporting_handler;
  // Set by the owner; nothing in the pipeline reads it.
  bool reserved_switch = false;
  // The downloader to use; empty lets the pipeline build its own.
  std::shared_ptr<kelv::downloader::Downloader> downloader;
};

}  // namespace kelv::pipeline
