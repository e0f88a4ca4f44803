#pragma once
// The system proxies for a URL: the proxy auto-configuration results when automatic
// configuration is on, otherwise the manual proxy of the URL's protocol followed by the HTTPS
// proxy as a second choice.
//
// Settings come from the host facts' "proxies" dictionary, read on every call; the environment's
// proxy variables are never looked at. Calls may run on any thread; a call blocks its thread while
// a PAC script runs (bounded by the PAC time limit). Failures give an empty list (connect
// directly) and a warning; a failed PAC run never falls back to the manual proxies.

#include <cstdint>
#include <list>
#include <string>

namespace kelv::util::proxy_settings {

class ProxyConfig {
 public:
  ProxyConfig() = default;  // not valid, all texts empty
  ProxyConfig(std::string host, std::string username, std::string password);

  // host, then ":" and the port in decimal when the port is not 0; valid.
  static ProxyConfig from_host_and_port(const std::string& host, std::uint16_t port,
                                        const std::string& username, const std::string& password);

  std::string host() const { return m_host; }
  std::string username() const { return m_username; }
  std::string password() const { return m_password; }
  bool is_valid() const { return m_valid; }

  bool operator!=(const ProxyConfig& other) const;

 private:
  std::string m_host;
  std::string m_username;
  std::string m_password;
  bool m_valid = false;
};

// "http", "https", "ftp", or "" for any other URL.
std::string get_protocol_str(const std::string& url);

// The proxies for `url` in order of preference; empty for a direct connection.
std::list<ProxyConfig> get_system_proxy_for_query(const std::string& url);

}  // namespace kelv::util::proxy_settings
