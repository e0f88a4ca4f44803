/*
 * Takes the proxy settings out of the host facts and hands them out as a read-only dictionary.
 * copy_proxies() copies the JSON object into a private impl, and the lookups work on that copy. A
 * later change of the facts therefore does not reach a dictionary already handed out.
 */
#include "compat/cfnetwork/system_proxies.h"

#include <nlohmann/json.hpp>

#include "compat/core/host_facts.h"

namespace kelv::compat::cfnetwork {

struct ProxyDictionary::impl {
  nlohmann::json object;
};

ProxyDictionary::ProxyDictionary(std::unique_ptr<impl> value) : m_impl(std::move(value)) {}
// Defaulted here and not in the header, because unique_ptr can delete impl only where its type is
// complete.
ProxyDictionary::~ProxyDictionary() = default;
// A dictionary that was moved from has no impl and must not be queried.
ProxyDictionary::ProxyDictionary(ProxyDictionary&&) noexcept = default;
ProxyDictionary& ProxyDictionary::operator=(ProxyDictionary&&) noexcept = default;

bool ProxyDictionary::contains(const std::string& key) const {
  return m_impl->object.contains(key);
}

std::optional<std::int32_t> ProxyDictionary::number(const std::string& key) const {
  auto it = m_impl->object.find(key);
  if (it == m_impl->object.end()) return std::nullopt;
  if (it->is_boolean()) return it->get<bool>() ? 1 : 0;
  if (it->is_number_integer()) return static_cast<std::int32_t>(it->get<std::int64_t>());
  if (it->is_number_float()) {
    double d = it->get<double>();
    // Converting a double outside the 32-bit range is undefined. Written as a negation, the test
    // also refuses NaN.
    if (!(d > -2147483649.0 && d < 2147483648.0)) return std::nullopt;
    return static_cast<std::int32_t>(d);
  }
  return std::nullopt;
}

std::optional<std::string> ProxyDictionary::text(const std::string& key) const {
  auto it = m_impl->object.find(key);
  if (it == m_impl->object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<ProxyDictionary> copy_proxies() {
  const auto proxies = kelv::compat::host_facts().proxies;
  auto value = std::make_unique<ProxyDictionary::impl>();
  if (proxies) {
    if (!proxies->is_object()) return std::nullopt;
    value->object = *proxies;
  } else {
    value->object = nlohmann::json::object();
  }
  return ProxyDictionary(std::move(value));
}

}  // namespace kelv::compat::cfnetwork
