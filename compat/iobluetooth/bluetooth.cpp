/*
 * Answers Bluetooth queries from the host facts, which bluetooth_facts parses afresh on each call,
 * so no state is kept here between calls. The member readers turn a missing or wrongly typed value
 * into an empty text or false, which leaves the two public functions to decide only whether the
 * controller object or a matching device exists.
 */
#include "compat/iobluetooth/bluetooth.h"

#include <cctype>
#include <nlohmann/json.hpp>

#include "compat/core/host_facts.h"

namespace kelv::compat::iobluetooth {
namespace {

nlohmann::json bluetooth_facts() {
  // With exceptions off, text that does not parse gives a discarded value; that is no object, so
  // it ends as the empty object below.
  nlohmann::json doc = nlohmann::json::parse(host_facts().document, nullptr, false);
  if (!doc.is_object()) return nlohmann::json::object();
  auto bluetooth = doc.find("bluetooth");
  if (bluetooth == doc.end() || !bluetooth->is_object()) return nlohmann::json::object();
  return *bluetooth;
}

std::string text_member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool flag_member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

std::string normalised(const std::string& address) {
  std::string text;
  for (const char c : address) {
    // The cast matters because tolower is undefined for negative values other than EOF. "A1-B2"
    // becomes "a1:b2".
    text += c == '-' ? ':' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return text;
}

}  // namespace

std::optional<HostController> default_controller() {
  const nlohmann::json facts = bluetooth_facts();
  auto controller = facts.find("controller");
  if (controller == facts.end() || !controller->is_object()) return std::nullopt;
  return HostController{flag_member(*controller, "powered"), text_member(*controller, "address"),
                        text_member(*controller, "name")};
}

std::optional<Device> device_with_address_string(const std::string& address) {
  const nlohmann::json facts = bluetooth_facts();
  auto devices = facts.find("devices");
  if (address.empty() || devices == facts.end() || !devices->is_array()) return std::nullopt;
  const std::string wanted = normalised(address);
  for (const auto& device : *devices) {
    // A device without an address text normalises to "", which cannot match because an empty
    // wanted address was refused above.
    if (!device.is_object() || normalised(text_member(device, "address")) != wanted) continue;
    return Device{text_member(device, "address"), flag_member(device, "peripheral")};
  }
  return std::nullopt;
}

}  // namespace kelv::compat::iobluetooth
