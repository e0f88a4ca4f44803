#pragma once
// The system proxies for a request URL, in order of preference.
//
// With automatic configuration on, the answer of the proxy auto-configuration script (a DIRECT
// entry gives a valid record with an empty host address); otherwise the manual proxy of the
// URL's protocol followed by the HTTPS proxy when it differs. Settings come from the host facts'
// "proxies" dictionary, read on every call; the environment's proxy variables are never looked
// at. Any thread may call; the calling thread blocks while a PAC script runs (bounded by the PAC
// time limit of compat/cfnetwork). Failures give an empty list and a warning; a failed PAC run
// never falls back to the manual proxies. Passwords are never logged.

#include <cstdint>
#include <list>
#include <string>

namespace kelv::platform {

class ProxyConfig {
 public:
  ProxyConfig() = default;  // not valid, all texts empty
  ProxyConfig(std::string hostAddress, std::string username, std::string password);

  // host, then ":" and the port in decimal when the port is not 0; valid.
  static ProxyConfig createWithHostAndPort(const std::string& host, std::uint16_t port,
                                           const std::string& username,
                                           const std::string& password);

  std::string getHostAddress() const { return m_hostAddress; }
  std::string getUsername() const { return m_username; }
  std::string getPassword() const { return m_password; }
  bool isValidConfig() const { return m_valid; }

  bool operator!=(const ProxyConfig& other) const;

 private:
  std::string m_hostAddress;
  std::string m_username;
  std::string m_password;
  bool m_valid = false;
};

// 0 none or unsupported, 1 http, 2 https, 3 ftp; by the start of the URL, in any letter case.
int detectProtocol(const std::string& url);

// "http", "https", "ftp", or "" for 0.
std::string protocolToString(const std::string& url);

// The proxies for `url`; empty for a direct connection.
std::list<ProxyConfig> retrieveProxyConfigurations(const std::string& url);

}  // namespace kelv::platform
