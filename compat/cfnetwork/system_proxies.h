#pragma once
// The system proxy settings dictionary: the host facts' "proxies" object.
//
// Keys are the Mac's ("ProxyAutoConfigEnable", "ProxyAutoConfigURLString", "HTTPEnable",
// "HTTPProxy", "HTTPPort", and the same for HTTPS and FTP). The environment's proxy variables
// (http_proxy and friends) are never read. Safe from any thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace kelv::compat::cfnetwork {

class ProxyDictionary {
 public:
  ~ProxyDictionary();
  ProxyDictionary(ProxyDictionary&&) noexcept;
  ProxyDictionary& operator=(ProxyDictionary&&) noexcept;

  bool contains(const std::string& key) const;
  // The value read as a 32-bit integer (a number, truncated, or a boolean as 0/1); nothing when
  // absent or of another type.
  std::optional<std::int32_t> number(const std::string& key) const;
  // The value when it is a text; nothing otherwise.
  std::optional<std::string> text(const std::string& key) const;

 private:
  friend std::optional<ProxyDictionary> copy_proxies();
  struct impl;
  explicit ProxyDictionary(std::unique_ptr<impl> value);
  std::unique_ptr<impl> m_impl;
};

// The current settings (kelv::compat::host_facts(), so reload_host_facts() picks up a new file).
// No "proxies" key gives an empty dictionary (a direct connection); a "proxies" value that is
// not an object gives nothing.
std::optional<ProxyDictionary> copy_proxies();

}  // namespace kelv::compat::cfnetwork
