// The brand lookup: one HTTPS GET of the configured URL through the system proxy.
#include <curl/curl.h>

#include <mutex>

#include "compat/core/curl_handles.h"
#include "compat/core/host_facts.h"
#include "dalvo/application.h"
#include "dalvo/service_table.h"
#include "log/log.h"
#include "proxy_settings/proxy_settings.h"

namespace kelv::configuration {

namespace {

// Stands in for the brand when no handle can be made, the transfer fails, the final status is not
// 200 or the body passes kMaxBody.
constexpr char kFallback[] = "Kelvora";
// A brand is a short name; a longer answer is not one.
constexpr std::size_t kMaxBody = 4096;
constexpr long kMaxRedirects = 10;

// Guards g_settings; hold it for each read or swap of that object.
std::mutex g_settings_mutex;
application::brand_lookup_settings g_settings;

// Hands out a copy, so the lock is free again before the transfer starts and a slow server cannot
// block set_brand_lookup_settings.
application::brand_lookup_settings current_settings() {
  std::lock_guard<std::mutex> lock(g_settings_mutex);
  return g_settings;
}

struct body_sink {
  std::string text;
  bool too_long = false;
};

// libcurl may deliver the body in several pieces, so the limit is checked against the sum. With
// 4000 bytes held, a piece of 96 still fits, while one of 97 makes 4097 and is refused whole.
// Returning a count other than the one offered makes curl_easy_perform fail.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<body_sink*>(user);
  const std::size_t bytes = size * count;
  if (sink->text.size() + bytes > kMaxBody) {
    sink->too_long = true;
    return 0;  // stops the transfer
  }
  sink->text.append(data, bytes);
  return bytes;
}

}  // namespace

// The swap leaves the former settings in the parameter, so the caller gets them back and can
// restore them later.
application::brand_lookup_settings application::set_brand_lookup_settings(
    brand_lookup_settings settings) {
  std::lock_guard<std::mutex> lock(g_settings_mutex);
  std::swap(g_settings, settings);
  return settings;
}

std::string application::current_brand() {
  const brand_lookup_settings settings = current_settings();
  const std::string url =
      settings.url.empty() ? detail::service_value("brand_lookup_url") : settings.url;

  // The first system proxy of the URL, or a direct connection; never the environment's proxy.
  std::string proxy;
  const auto proxies = kelv::util::proxy_settings::get_system_proxy_for_query(url);
  if (!proxies.empty()) {
    proxy = proxies.front().host();
    KELV_LOG_INFO("Proxy settings was detected - %s (URL - %s)\n", proxy.c_str(), url.c_str());
  } else {
    KELV_LOG_INFO("No proxy settings for %s request.\n", url.c_str());
  }

  const kelv::compat::curl::easy_ptr handle(curl_easy_init());
  CURL* const curl = handle.get();
  if (curl == nullptr) return kFallback;
  const std::string ca_file = kelv::compat::tls_ca_file_for_transfers();
  body_sink body;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
  curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
  // The limit spans the whole transfer, redirects included; libcurl reads 0 as no limit.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.time_limit.count()));
  // Turns away an answer whose announced length is too great; collect catches one that announces
  // no length.
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE, static_cast<long>(kMaxBody));
  // Keeps libcurl from using signals for timeouts, which matters in a process with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);

  const CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (code != CURLE_OK || status != 200 || body.too_long) return kFallback;
  return body.text;
}

}  // namespace kelv::configuration
