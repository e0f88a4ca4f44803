/*
 * Turns the system proxy settings into an ordered list of proxies for one URL. lookup fetches the
 * settings on each call and takes one of two paths: with automatic configuration on, the PAC
 * script alone decides, and a failure there ends in an empty list. Otherwise the start of the URL
 * selects a manual proxy, and the HTTPS proxy may follow as second choice. Nothing is kept between
 * calls; the only state shared across threads is the small wait record of a running script.
 */
#include "proxy_settings/detail/lookup.h"

#include <condition_variable>
#include <mutex>
#include <optional>

#include "compat/cfnetwork/pac.h"
#include "compat/cfnetwork/system_proxies.h"
#include "log/log.h"

namespace kelv::util::proxy_settings::detail {
namespace {

namespace cfn = kelv::compat::cfnetwork;

// The three dictionary keys that together describe one manual proxy, so that one reader serves
// every protocol.
struct ManualKeys {
  const char* enable;
  const char* host;
  const char* port;
};

constexpr ManualKeys kHttp{"HTTPEnable", "HTTPProxy", "HTTPPort"};
constexpr ManualKeys kHttps{"HTTPSEnable", "HTTPSProxy", "HTTPSPort"};
constexpr ManualKeys kFtp{"FTPEnable", "FTPProxy", "FTPPort"};

// One manual proxy; nothing when it is not configured (the record that is not valid).
std::optional<Proxy> proxy_from_dictionary(const cfn::ProxyDictionary& settings,
                                           const ManualKeys& keys) {
  // All three keys must be present. A proxy without a port key is ignored, while a port entry of 0
  // is accepted and later gives the bare host.
  if (!settings.contains(keys.enable) || !settings.contains(keys.host) ||
      !settings.contains(keys.port)) {
    return std::nullopt;
  }
  auto enabled = settings.number(keys.enable);
  if (!enabled || *enabled == 0) return std::nullopt;
  // Only host and port are filled from the manual settings, so the credentials stay empty.
  Proxy proxy;
  proxy.host = settings.text(keys.host).value_or("");
  proxy.port = static_cast<std::uint16_t>(settings.number(keys.port).value_or(0));
  return proxy;
}

// Compares the joined address, so host "proxy:80" with port 0 equals host "proxy" with port 80.
bool differs(const Proxy& a, const Proxy& b) {
  return host_address(a.host, a.port) != host_address(b.host, b.port) || a.username != b.username ||
         a.password != b.password;
}

// Runs the script and waits for its single answer.
cfn::PacResult run_pac(const std::string& script_url, const std::string& url) {
  struct Wait {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<cfn::PacResult> result;
  };
  // The callback holds its own reference, so the mutex and the condition variable outlive this
  // function if it returns while the callback is still finishing notify_all.
  auto wait = std::make_shared<Wait>();
  cfn::execute_proxy_auto_configuration_url(script_url, url, [wait](cfn::PacResult result) {
    std::lock_guard<std::mutex> lock(wait->mutex);
    wait->result = std::move(result);
    wait->done.notify_all();
  });
  // Locked only after the script was started: a callback that runs inside that call can take the
  // mutex without a deadlock.
  std::unique_lock<std::mutex> lock(wait->mutex);
  // The predicate covers an answer that came before the wait began as well as spurious wakeups.
  // There is no time limit here, so the function returns only once the callback has delivered a
  // result.
  wait->done.wait(lock, [&] { return wait->result.has_value(); });
  return std::move(*wait->result);
}

std::vector<Proxy> lookup_auto_configured(const std::string& url,
                                          const cfn::ProxyDictionary& settings,
                                          const Messages& messages) {
  if (!settings.contains("ProxyAutoConfigURLString")) {
    KELV_LOG_WARN("%s", messages.missing_pac_url);
    return {};
  }
  auto script_url = settings.text("ProxyAutoConfigURLString");
  if (!script_url || !cfn::is_valid_url_string(*script_url)) {
    KELV_LOG_WARN("%s", messages.invalid_pac_url);
    return {};
  }
  // A URL that is not valid gives an empty list without a warning, unlike a bad script address.
  if (!cfn::is_valid_url_string(url)) return {};
  cfn::PacResult result = run_pac(*script_url, url);
  // Does not return by itself; whether the lookup fails is decided by the missing proxy list
  // below, which then adds its own warning.
  if (result.answer_too_long) {
    KELV_LOG_WARN("%s", "PAC answer refused: it is longer than 64 KiB");
  }
  if (!result.proxies) {
    KELV_LOG_WARN("%s", messages.pac_failed);
    return {};
  }
  // One warning for each dropped entry; the remaining entries are still used.
  for (int i = 0; i < result.dropped_ports; ++i) {
    KELV_LOG_WARN("%s", "PAC entry dropped: its port is not a number from 1 to 65535");
  }
  // Keeps the order of the script's answer, which is the order of preference.
  std::vector<Proxy> list;
  for (auto& entry : *result.proxies) {
    Proxy proxy;
    proxy.host = std::move(entry.host);
    // The answer's ports are 1 to 65535 (or none); the others were dropped when it was parsed.
    proxy.port = static_cast<std::uint16_t>(entry.port.value_or(0));
    proxy.username = std::move(entry.username);
    proxy.password = std::move(entry.password);
    list.push_back(std::move(proxy));
  }
  return list;
}

}  // namespace

int protocol_of(const std::string& url) {
  if (url.empty()) return 0;
  std::string lower = url.substr(0, 6);
  for (auto& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower.rfind("http:", 0) == 0) return 1;
  if (lower.rfind("https:", 0) == 0) return 2;
  if (lower.rfind("ftp:", 0) == 0) return 3;
  return 0;
}

std::string protocol_name(int protocol) {
  switch (protocol) {
    case 1:
      return "http";
    case 2:
      return "https";
    case 3:
      return "ftp";
    default:
      return "";
  }
}

std::string host_address(const std::string& host, std::uint16_t port) {
  return port == 0 ? host : host + ":" + std::to_string(port);
}

std::vector<Proxy> lookup(const std::string& url, const Messages& messages) {
  if (url.empty()) return {};
  auto settings = cfn::copy_proxies();
  if (!settings) {
    KELV_LOG_WARN("%s", messages.no_settings);
    return {};
  }
  auto auto_config = settings->number("ProxyAutoConfigEnable");
  // The script's result is final, even when it is empty: the manual proxies below are not
  // consulted.
  if (auto_config && *auto_config != 0) return lookup_auto_configured(url, *settings, messages);

  std::vector<Proxy> list;
  std::optional<Proxy> first;
  const int protocol = protocol_of(url);
  switch (protocol) {
    case 1:
      first = proxy_from_dictionary(*settings, kHttp);
      break;
    case 2:
      first = proxy_from_dictionary(*settings, kHttps);
      break;
    case 3:
      first = proxy_from_dictionary(*settings, kFtp);
      break;
    default:
      KELV_LOG_WARN("%s", messages.unsupported_protocol);
      break;
  }
  // Copied, not moved, because the duplicate check below still reads it.
  if (first) list.push_back(*first);
  // For an HTTPS URL this proxy has already been looked up as the first choice. An FTP URL with
  // both proxies set gives FTP, then HTTPS; when both have the same address and credentials, only
  // one entry remains. An unsupported protocol has no first choice but can still get the HTTPS
  // proxy.
  if (protocol != 2) {
    auto https = proxy_from_dictionary(*settings, kHttps);
    if (https && (!first || differs(*https, *first))) list.push_back(*https);
  }
  return list;
}

}  // namespace kelv::util::proxy_settings::detail
