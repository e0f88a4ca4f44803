#pragma once
// The Bluetooth host controller and known devices, as IOBluetooth presents them.
//
// There is no radio here, so they come from the host facts' "bluetooth" member:
//   {"controller": {"powered": true, "address": "a1-b2-c3-d4-e5-f6", "name": "Desk"},
//    "devices": [{"address": "11:22:33:44:55:66", "peripheral": true}]}
// Without "controller" there is no default controller; without "devices" no device is known.
// Members of another type count as absent. Safe from any thread; nothing throws except for
// exhausted memory.

#include <optional>
#include <string>

namespace kelv::compat::iobluetooth {

struct HostController {
  bool powered = false;
  std::string address;  // as the host facts write it; "" when they give none
  std::string name;     // "" when the host facts give none
};

// The default host controller, or nothing when the machine has none.
std::optional<HostController> default_controller();

struct Device {
  std::string address;
  bool has_peripheral = false;  // a low-energy peripheral object is attached
};

// The known device with this address text (compared without regard to case, ":" and "-"
// alike), or nothing.
std::optional<Device> device_with_address_string(const std::string& address);

}  // namespace kelv::compat::iobluetooth
