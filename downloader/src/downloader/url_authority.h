#pragma once
// The authority of an https URL as the transfers read it: the URL is parsed by the same parser
// that libcurl connects with, so the host compared is the host reached.
//
//   httpsAuthority("https://Example.com/x")    // "https://example.com:443"
//   httpsAuthority("https:/example.com/x")     // as libcurl reads the one slash
//   httpsAuthority("http://example.com/x")     // none
//
// Pure function; any thread.

#include <optional>
#include <string>

namespace kelv::downloader {

// "https://host:port" of an absolute https URL, the host in lower case and the port given or
// 443; none for any other scheme and for a text libcurl does not take as a URL.
std::optional<std::string> httpsAuthority(const std::string& url);

}  // namespace kelv::downloader
