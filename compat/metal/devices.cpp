/*
 * Reads the graphics devices out of the host facts' JSON text, parsing it afresh on every call and
 * keeping no state in between. An entry is checked member by member and either becomes one Device
 * or is dropped.
 */
#include "compat/metal/devices.h"

#include <nlohmann/json.hpp>

#include "compat/core/host_facts.h"
#include "log/log.h"

namespace kelv::compat::metal {

std::vector<Device> MTLCopyAllDevices() {
  std::vector<Device> devices;
  // With no callback and exceptions off, broken text parses to a discarded value, which the object
  // check below turns into an empty list.
  const nlohmann::json doc = nlohmann::json::parse(host_facts().document, nullptr, false);
  if (!doc.is_object()) return devices;
  auto items = doc.find("graphics_devices");
  if (items == doc.end()) return devices;
  if (!items->is_array()) {
    KELV_LOG_WARN("Graphics devices: \"graphics_devices\" of the host facts is not an array\n");
    return devices;
  }
  for (const auto& item : *items) {
    Device device;
    bool usable = item.is_object();
    if (auto name = item.find("name"); usable && name != item.end()) {
      usable = name->is_string();
      if (usable) device.name = name->get<std::string>();
    }
    if (auto size = item.find("recommended_max_working_set_size"); usable && size != item.end()) {
      // Negative or fractional sizes, such as -1 or 8.5, fail here and drop the whole device.
      usable = size->is_number_unsigned();
      if (usable) device.recommendedMaxWorkingSetSize = size->get<std::uint64_t>();
    }
    if (!usable) {
      KELV_LOG_WARN("Graphics devices: a device of the host facts is of no known form, left out\n");
      continue;
    }
    devices.push_back(std::move(device));
  }
  return devices;
}

}  // namespace kelv::compat::metal
