#pragma once
// The one proxy lookup behind kelv::util::proxy_settings and kelv::platform's proxy functions.
// Each caller passes its own log texts and turns the entries into its own record type.

#include <cstdint>
#include <string>
#include <vector>

namespace kelv::util::proxy_settings::detail {

// The warning texts of one caller, passed verbatim to the default logger.
struct Messages {
  const char* no_settings;
  const char* missing_pac_url;
  const char* invalid_pac_url;
  const char* pac_failed;
  const char* unsupported_protocol;
};

// One valid proxy: host, port (0: none) and credentials.
struct Proxy {
  std::string host;
  std::uint16_t port = 0;
  std::string username;
  std::string password;
};

// 0 none or unsupported, 1 http, 2 https, 3 ftp, by the start of the text, in any letter case.
int protocol_of(const std::string& url);
// "http", "https", "ftp", or "" for 0.
std::string protocol_name(int protocol);
// The host, followed by ":" and the port when the port is not 0.
std::string host_address(const std::string& host, std::uint16_t port);

// The proxies for `url` in order of preference (see kelv::platform::retrieveProxyConfigurations).
// Blocks the calling thread while a proxy auto-configuration script runs. Never logs a password.
std::vector<Proxy> lookup(const std::string& url, const Messages& messages);

}  // namespace kelv::util::proxy_settings::detail
