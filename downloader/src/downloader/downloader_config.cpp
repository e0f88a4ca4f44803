/*
 * Builds the URL that points at the accelerated host by replacing plain text, without parsing the
 * URL.
 */
#include "downloader/downloader_config.h"

#include "downloader/log_text.h"
#include "log/log.h"
#include "utils/string.h"

namespace kelv::downloader {

std::optional<std::string> DownloaderConfig::createAcceleratedUrl(const std::string& url) const {
  if (acceleratedHost.empty() || sourceHost.empty()) return std::nullopt;
  std::string accelerated =
      utils::string::ReplaceFirst(url, sourceHost.c_str(), acceleratedHost.c_str());
  // An unchanged text means that nothing was replaced, or that both hosts are the same; neither
  // gives a second URL.
  if (accelerated == url) return std::nullopt;
  KELV_LOG_DEBUG("Downloader: Accelerated url: %s -> %s\n", loggableUrl(url).c_str(),
                 loggableUrl(accelerated).c_str());
  return accelerated;
}

}  // namespace kelv::downloader
