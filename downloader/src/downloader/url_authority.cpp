/*
 * Asks libcurl's URL API for scheme, host and port in turn and joins them into one text that can
 * be compared for equality; the first part that fails ends the chain, and there is no answer.
 */
#include "downloader/url_authority.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>

#include "compat/core/curl_handles.h"

namespace kelv::downloader {

std::optional<std::string> httpsAuthority(const std::string& url) {
  const kelv::compat::curl::url_ptr handle(curl_url());
  CURLU* const parsed = handle.get();
  if (parsed == nullptr) return std::nullopt;
  std::optional<std::string> answer;
  // Each part is handed to its owner at once, so every path frees what libcurl gave.
  const auto part = [parsed](CURLUPart which, unsigned int flags) {
    // Starts as null, so the owner has nothing to free when the call gives no text.
    char* text = nullptr;
    const CURLUcode code = curl_url_get(parsed, which, &text, flags);
    kelv::compat::curl::text_ptr owned(text);
    return code == CURLUE_OK ? std::move(owned) : kelv::compat::curl::text_ptr();
  };
  kelv::compat::curl::text_ptr scheme;
  kelv::compat::curl::text_ptr host;
  kelv::compat::curl::text_ptr port;
  if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      (scheme = part(CURLUPART_SCHEME, 0)) && (host = part(CURLUPART_HOST, 0)) &&
      (port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT))) {
    std::string text = scheme.get();
    // The unsigned char parameter matters: std::tolower is undefined for negative values other
    // than EOF.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (text == "https") {
      std::string name = host.get();
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      // User information is not asked for, so it plays no part in the comparison.
      answer = "https://" + name + ":" + port.get();
    }
  }
  return answer;
}

}  // namespace kelv::downloader
