#pragma once
// How an upload reaches its host: the proxy and the trusted roots, from the host facts.
//
// The proxy comes from the host facts' "proxies" dictionary (the Mac's keys: "HTTPSEnable",
// "HTTPSProxy", "HTTPSPort" for https, the "HTTP" ones for http); "" means a direct connection,
// and the environment's proxy variables are never read. The trusted roots are the host facts'
// "tls_ca_file" when set, else the system bundle; a root process takes that file only when it is
// a root-owned regular file that group and others cannot write, and otherwise warns and uses the
// system bundle. Peer and host verification are never switched off.

#include <string>

namespace kelv::compat::crashclient::detail {

struct transfer_settings {
  std::string proxy;    // for CURLOPT_PROXY; "" when direct
  std::string ca_file;  // for CURLOPT_CAINFO; "" for the system bundle
};

transfer_settings transfer_settings_for(const std::string& url);

}  // namespace kelv::compat::crashclient::detail
