/*
 * Gathers what the engine needs from one configuration and hands it to pipeline_impl::create.
 * Construction comes first and settles the disk side, so a bad configuration or folder fails
 * before a store or downloader is built. Presets set after that replace the parts build() would
 * otherwise make; they must be set before build(), which reads them once. The static create()
 * takes the same road with the configuration's own downloader as the preset.
 */
#include "pipeline_impl/pipeline_impl_builder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "dalvo/servers.h"
#include "downloader/downloader.h"
#include "filesystem/operations.h"
#include "log/log.h"
#include "pipeline_configuration.h"
#include "pipeline_impl/pipeline_impl.h"
#include "storage/pipeline_storage.h"

namespace kelv::pipeline {

namespace {

constexpr mode_t kFolderMode = 0755;

// Takes the error number as an argument because a later call may overwrite errno.
[[noreturn]] void fail(const std::string& folder, int error) {
  throw kelv::filesystem::filesystem_error("Cannot create the pipeline storage folder", folder,
                                           std::error_code(error, std::generic_category()));
}

// Makes every missing level of `folder` with mode 0755 (the umask does not narrow it); the last
// level must be a folder and not a link.
void make_storage_folder(const std::string& folder) {
  if (folder.empty()) fail(folder, ENOENT);
  std::string::size_type start = 0;
  // For "/a/b" the levels are "" (skipped), "/a" and "/a/b"; start is then 5, past the size of 4,
  // and the loop ends.
  while (start <= folder.size()) {
    auto slash = folder.find('/', start);
    if (slash == std::string::npos) slash = folder.size();
    const std::string level = folder.substr(0, slash);
    start = slash + 1;
    if (level.empty()) continue;
    // No check for existence comes first: EEXIST simply moves on to the next level, which also
    // covers a level another process makes meanwhile.
    if (::mkdir(level.c_str(), kFolderMode) == 0) {
      // The mode is set through a descriptor, so it lands on the folder that was opened, whatever
      // the path names by then.
      const int made = ::open(level.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      const bool good = made >= 0 && ::fchmod(made, kFolderMode) == 0;
      // Saved before close(), which may change errno.
      const int error = errno;
      if (made >= 0) ::close(made);
      if (!good) fail(level, error);
    } else if (errno != EEXIST) {
      fail(level, errno);
    }
  }
  // EEXIST above does not tell a folder from a file, so the last level is opened to prove what it
  // is.
  const int last = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (last < 0) fail(folder, errno);
  ::close(last);
}

}  // namespace

pipeline_impl_builder::pipeline_impl_builder(std::shared_ptr<pipeline_configuration> configuration)
    : m_configuration(std::move(configuration)) {
  if (!m_configuration) throw std::runtime_error("Invalid configuration");
  std::error_code error;
  const auto status = std::filesystem::status(m_configuration->storage_directory, error);
  // A status error is treated like a missing folder, so make_storage_folder reports the reason.
  if (error || !std::filesystem::exists(status)) {
    make_storage_folder(m_configuration->storage_directory);
  }
}

std::shared_ptr<pipeline_impl> pipeline_impl_builder::create(
    std::shared_ptr<pipeline_configuration> configuration) {
  // The pointer is copied, not moved, because the next line still reads it; a null one has already
  // thrown here.
  pipeline_impl_builder builder(configuration);
  builder.m_preset_downloader = configuration->downloader;
  return builder.build();
}

std::shared_ptr<pipeline_impl> pipeline_impl_builder::build() {
  auto storage = m_preset_storage ? m_preset_storage
                                  : pipeline_storage::build_default_storage(m_configuration);
  auto downloader = get_downloader();
  const std::uint32_t interval =
      m_interval_seconds == 0 ? kDefaultIntervalSeconds : m_interval_seconds;
  return pipeline_impl::create(m_configuration, std::move(storage), std::move(downloader),
                               interval);
}

std::shared_ptr<kelv::downloader::Downloader> pipeline_impl_builder::get_downloader() const {
  // A downloader made below is not stored, so each call without a preset starts another one.
  if (m_preset_downloader) return m_preset_downloader;
  return kelv::downloader::Downloader::createDownloader(
      downloader_config(*m_configuration, kelv::configuration::servers::pipeline_accelerated_host(),
                        kelv::configuration::servers::pipeline_accelerated_source_host()),
      true);
}

kelv::downloader::DownloaderConfig pipeline_impl_builder::downloader_config(
    const pipeline_configuration& configuration, const std::string& accelerated_host,
    const std::string& source_host) {
  kelv::downloader::DownloaderConfig config;
  // Set before the early returns, so the host limits hold even without acceleration.
  config.allowedHosts = configuration.allowed_hosts;
  if (accelerated_host.empty() || source_host.empty()) return config;
  const auto& allowed = configuration.allowed_hosts;
  if (std::find(allowed.begin(), allowed.end(), accelerated_host) == allowed.end()) {
    KELV_LOG_ERROR(
        "pipeline_impl_builder : the accelerated host '%s' is not an allowed pipeline host; "
        "downloads are not accelerated\n",
        accelerated_host.c_str());
    return config;
  }
  config.acceleratedHost = accelerated_host;
  config.sourceHost = source_host;
  return config;
}

void pipeline_impl_builder::set_storage(std::shared_ptr<pipeline_storage> storage) {
  m_preset_storage = std::move(storage);
}

void pipeline_impl_builder::set_downloader(
    std::shared_ptr<kelv::downloader::Downloader> downloader) {
  m_preset_downloader = std::move(downloader);
}

void pipeline_impl_builder::set_interval_seconds(std::uint32_t seconds) {
  m_interval_seconds = seconds;
}

}  // namespace kelv::pipeline
