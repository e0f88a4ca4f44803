/*
 * Shortens URLs and header lines for the log by cutting text, without a URL parser.
 */
#include "downloader/log_text.h"

namespace kelv::downloader {

std::string loggableUrl(const std::string& url) {
  std::string text = url;
  const std::size_t query = text.find_first_of("?#");
  // Cut first, so that an '@' or '/' in the query cannot mislead the searches below.
  if (query != std::string::npos) text = text.substr(0, query) + "?\u2026";
  const std::size_t scheme = text.find("://");
  const std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  const std::size_t end = text.find_first_of("/?", start);
  const std::size_t at = text.rfind('@', end == std::string::npos ? text.size() : end);
  if (at != std::string::npos && at >= start) text.erase(start, at + 1 - start);
  return text;
}

std::string loggableHeader(const std::string& name, const std::string& value) {
  if (name == "kelv-app-version") return name + ":" + value;
  return name + ":<redacted>";
}

}  // namespace kelv::downloader
