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
  char* scheme = nullptr;
  char* host = nullptr;
  char* port = nullptr;
  if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    std::string text = scheme;
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (text == "https") {
      std::string name = host;
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      answer = "https://" + name + ":" + port;
    }
  }
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  return answer;
}

}  // namespace kelv::downloader
