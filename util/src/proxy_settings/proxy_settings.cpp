/*
 * Presents the shared proxy lookup as a list of ProxyConfig records. The work is done in detail;
 * this code adds its own warning texts and joins each host and port into one text, keeping the
 * order of preference.
 */
#include "proxy_settings/proxy_settings.h"

#include "proxy_settings/detail/lookup.h"

namespace kelv::util::proxy_settings {
namespace {

// Matched to the fields of Messages by position. All are plain C strings, so a swapped pair would
// still compile and log the wrong warning.
constexpr detail::Messages kMessages{
    "SCDynamicStoreCopyProxies returned NULL\n", "Missing PAC URL\n", "Invalid PAC URL\n",
    "Execution of PAC script failed.\n", "Unsupported protocol type\n"};

int get_protocol(const std::string& url) { return detail::protocol_of(url); }

}  // namespace

// Marks the record valid whatever the texts hold; only a default-constructed one is not valid.
ProxyConfig::ProxyConfig(std::string host, std::string username, std::string password)
    : m_host(std::move(host)),
      m_username(std::move(username)),
      m_password(std::move(password)),
      m_valid(true) {}

ProxyConfig ProxyConfig::from_host_and_port(const std::string& host, std::uint16_t port,
                                            const std::string& username,
                                            const std::string& password) {
  return ProxyConfig(detail::host_address(host, port), username, password);
}

// Includes the valid flag, so a default record differs from one built from three empty texts.
bool ProxyConfig::operator!=(const ProxyConfig& other) const {
  return m_host != other.m_host || m_username != other.m_username ||
         m_password != other.m_password || m_valid != other.m_valid;
}

std::string get_protocol_str(const std::string& url) {
  return detail::protocol_name(get_protocol(url));
}

std::list<ProxyConfig> get_system_proxy_for_query(const std::string& url) {
  std::list<ProxyConfig> list;
  for (const auto& p : detail::lookup(url, kMessages)) {
    list.push_back(ProxyConfig::from_host_and_port(p.host, p.port, p.username, p.password));
  }
  return list;
}

}  // namespace kelv::util::proxy_settings
