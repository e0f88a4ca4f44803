#pragma once
// The downloader's configuration: the accelerated host that stands in for a source host, and the
// authorities that a redirect may lead to besides the requested URL's own.
//
// A plain value; safe to read from any thread.

#include <optional>
#include <string>
#include <vector>

namespace kelv::downloader {

struct DownloaderConfig {
  // Put into a URL in place of `sourceHost`.
  std::string acceleratedHost;
  // Looked for in a URL.
  std::string sourceHost;
  // "https://host[:port]" texts: the authorities a redirect may go to, besides the requested
  // URL's own. Without a port, 443.
  std::vector<std::string> allowedHosts;

  // The URL with the first occurrence of `sourceHost` replaced by `acceleratedHost`; none when
  // either host is empty or the URL does not contain `sourceHost`.
  std::optional<std::string> createAcceleratedUrl(const std::string& url) const;
};

}  // namespace kelv::downloader
