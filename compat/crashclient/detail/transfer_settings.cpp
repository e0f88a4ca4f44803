/*
 * Works out the proxy and the certificate file for one upload address. Each call takes a new copy
 * of the host facts, so a change applies from the next transfer. Missing or mistyped entries fall
 * back to a direct connection or the system bundle.
 */
#include "compat/crashclient/detail/transfer_settings.h"

#include <nlohmann/json.hpp>

#include "compat/core/host_facts.h"
#include "log/log.h"

namespace kelv::compat::crashclient::detail {
namespace {

// The host facts: the one place that knows where they come from.
kelv::compat::HostFacts facts() { return kelv::compat::host_facts(); }

// Accepts a boolean or a number, where 1 or 0.5 means on and 0 means off; other types count as
// off.
bool enabled(const nlohmann::json& proxies, const std::string& key) {
  const auto value = proxies.find(key);
  if (value == proxies.end()) return false;
  if (value->is_boolean()) return value->get<bool>();
  if (value->is_number()) return value->get<double>() != 0;
  return false;
}

std::string proxy_for(const std::shared_ptr<const nlohmann::json>& dictionary,
                      const std::string& url) {
  if (!dictionary || !dictionary->is_object()) return {};
  const nlohmann::json* proxies = dictionary.get();
  // rfind with position 0 tests only the start of the address.
  const std::string prefix = url.rfind("https://", 0) == 0 ? "HTTPS" : "HTTP";
  if (!enabled(*proxies, prefix + "Enable")) return {};
  const auto host = proxies->find(prefix + "Proxy");
  if (host == proxies->end() || !host->is_string() || host->get<std::string>().empty()) return {};
  // The proxy itself is addressed over http for https uploads too.
  std::string proxy = "http://" + host->get<std::string>();
  const auto port = proxies->find(prefix + "Port");
  // A port outside 1 to 65535 is left out and the host is used without one, leaving the choice to
  // curl.
  if (port != proxies->end() && port->is_number_integer() && port->get<long>() > 0 &&
      port->get<long>() < 65536) {
    proxy += ":" + std::to_string(port->get<long>());
  }
  return proxy;
}

std::string ca_file_from(const nlohmann::json& document) {
  const auto file = document.find("tls_ca_file");
  if (file == document.end()) return {};
  if (!file->is_string() || file->get<std::string>().empty()) {
    KELV_LOG_WARN("Crash reports: host facts' tls_ca_file is not a path, ignored\n");
    return {};
  }
  const std::string path = file->get<std::string>();
  if (!kelv::compat::ca_file_closed_to_others(path)) {
    KELV_LOG_WARN(
        "Crash reports: %s is not a root-owned file closed to group and others, using the system "
        "roots\n",
        path.c_str());
    return {};
  }
  return path;
}

}  // namespace

transfer_settings transfer_settings_for(const std::string& url) {
  const kelv::compat::HostFacts current = facts();
  // Text that does not parse gives a discarded value, not an exception, and then no certificate
  // file is used.
  const auto document = nlohmann::json::parse(current.document, nullptr, false);
  return {proxy_for(current.proxies, url),
          document.is_object() ? ca_file_from(document) : std::string()};
}

}  // namespace kelv::compat::crashclient::detail
