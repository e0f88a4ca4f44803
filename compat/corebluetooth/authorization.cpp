/*
 * Reads one integer out of the host facts' JSON text.
 */
#include "compat/corebluetooth/authorization.h"

#include <climits>
#include <nlohmann/json.hpp>

#include "compat/core/host_facts.h"

namespace kelv::compat::corebluetooth {

int CBManagerAuthorization() {
  // `false` turns parse exceptions off: malformed text gives a discarded value, which is_object()
  // rejects.
  const nlohmann::json doc = nlohmann::json::parse(host_facts().document, nullptr, false);
  if (!doc.is_object()) return 0;
  auto bluetooth = doc.find("bluetooth");
  if (bluetooth == doc.end() || !bluetooth->is_object()) return 0;
  auto value = bluetooth->find("authorization");
  if (value == bluetooth->end() || !value->is_number_integer()) return 0;
  const auto number = value->get<long long>();
  // Compared as long long before the cast: 2147483648 is one more than an int holds and gives 0.
  if (number < INT_MIN || number > INT_MAX) return 0;
  return static_cast<int>(number);
}

}  // namespace kelv::compat::corebluetooth
