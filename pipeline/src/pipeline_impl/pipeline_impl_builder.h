#pragma once
// Turns a pipeline configuration into a working engine: makes the storage folder, builds the file
// store, takes or builds the downloader, and creates the engine (not started).
//
//   auto engine = pipeline_impl_builder::create(configuration);
//
// The storage folder is made with every missing level, each 0755 whatever the umask; its last
// level is never a link (a link there, dangling or not, fails the build). A downloader the
// builder makes itself is started at once, keeps its redirects to the configuration's allowed
// hosts, and tries downloads through the service table's acceleration host pair when one is set
// (and its accelerated host is allowed).
//
// Failures: the constructor throws std::runtime_error "Invalid configuration" for an empty
// pointer (nothing is made on disk) and kelv::filesystem::filesystem_error when the folder cannot
// be made; build() passes on the engine's exceptions ("Invalid downloader", "Invalid storage",
// ...) and the downloader's. Any thread; the builder is used once and dropped.

#include <cstdint>
#include <memory>

#include <string>

namespace kelv::downloader {
class Downloader;
struct DownloaderConfig;
}  // namespace kelv::downloader

namespace kelv::pipeline {

class pipeline_configuration;
class pipeline_impl;
class pipeline_storage;

class pipeline_impl_builder {
 public:
  // The engine's check interval when none is given.
  static constexpr std::uint32_t kDefaultIntervalSeconds = 86400;

  explicit pipeline_impl_builder(std::shared_ptr<pipeline_configuration> configuration);

  // A builder for `configuration` that uses the configuration's own downloader, if any.
  static std::shared_ptr<pipeline_impl> create(
      std::shared_ptr<pipeline_configuration> configuration);

  std::shared_ptr<pipeline_impl> build();
  // The preset downloader, or a new one, started.
  std::shared_ptr<kelv::downloader::Downloader> get_downloader() const;

  // What a downloader made for `configuration` is given: the configuration's allowed hosts, and
  // the acceleration pair unless one of them is empty or the accelerated host is not allowed.
  static kelv::downloader::DownloaderConfig downloader_config(
      const pipeline_configuration& configuration, const std::string& accelerated_host,
      const std::string& source_host);

  // Presets; empty (or 0) lets build() make its own.
  void set_storage(std::shared_ptr<pipeline_storage> storage);
  void set_downloader(std::shared_ptr<kelv::downloader::Downloader> downloader);
  void set_interval_seconds(std::uint32_t seconds);

 private:
  std::shared_ptr<pipeline_configuration> m_configuration;
  std::shared_ptr<pipeline_storage> m_preset_storage;
  std::shared_ptr<kelv::downloader::Downloader> m_preset_downloader;
  std::uint32_t m_interval_seconds = 0;
};

}  // namespace kelv::pipeline
