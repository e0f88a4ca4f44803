/*
 * Turns the results of the shared proxy lookup into ProxyConfig records. The engine gets the URL
 * and the warning texts; its results keep their order, and each host and port is joined into one
 * address. Protocol detection goes through the same engine.
 */
#include "proxy/proxy.h"

#include "proxy_settings/detail/lookup.h"

namespace kelv::platform {
namespace {

namespace engine = kelv::util::proxy_settings::detail;

// Matched to the fields of Messages by position, so reordering either side would pair a failure
// with the wrong text.
constexpr engine::Messages kMessages{
    "Proxy Settings: SCDynamicStoreCopyProxies returned NULL", "Proxy Settings: Missing PAC URL",
    "Proxy Settings: Invalid PAC URL", "Proxy Settings: Execution of PAC script failed",
    "Proxy Settings: Unsupported protocol type"};

}  // namespace

// Marks the record valid whatever the texts hold, so an empty host address still counts as an
// answer.
ProxyConfig::ProxyConfig(std::string hostAddress, std::string username, std::string password)
    : m_hostAddress(std::move(hostAddress)),
      m_username(std::move(username)),
      m_password(std::move(password)),
      m_valid(true) {}

ProxyConfig ProxyConfig::createWithHostAndPort(const std::string& host, std::uint16_t port,
                                               const std::string& username,
                                               const std::string& password) {
  return ProxyConfig(engine::host_address(host, port), username, password);
}

// The valid flag takes part, so a default record differs from one built from three empty texts.
bool ProxyConfig::operator!=(const ProxyConfig& other) const {
  return m_hostAddress != other.m_hostAddress || m_username != other.m_username ||
         m_password != other.m_password || m_valid != other.m_valid;
}

int detectProtocol(const std::string& url) { return engine::protocol_of(url); }

std::string protocolToString(const std::string& url) {
  return engine::protocol_name(detectProtocol(url));
}

std::list<ProxyConfig> retrieveProxyConfigurations(const std::string& url) {
  std::list<ProxyConfig> list;
  for (const auto& p : engine::lookup(url, kMessages)) {
    list.push_back(ProxyConfig::createWithHostAndPort(p.host, p.port, p.username, p.password));
  }
  return list;
}

}  // namespace kelv::platform
