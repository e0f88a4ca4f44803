/*
 * Turns a tree of report items into JSON. serialize() walks the tree depth first, takes each
 * item's key from its own name or from the type table, and gives a childless item a value shaped
 * by its type: a boolean, a trimmed identifier, a time or plain text. Null means "nothing to
 * report" and is dropped by the parent, so an item can vanish without an error.
 */
#include "sys_report/sys_report.h"

#include <time.h>

#include <filesystem>
#include <nlohmann/json.hpp>

namespace kelv {

using T = SysReport::ItemType;

// A type without an entry here serializes to null unless the item has a name of its own, so a new
// type needs a line in this table. Being a global, it must not be used while other globals are
// still being built.
const std::unordered_map<SysReport::ItemType, std::string> s_item_type_strings = {
    {T::Unknown, "Unknown"},
    {T::Apple_Bluetooth_Software_Version, "Apple_Bluetooth_Software_Version"},
    {T::Bluetooth_Auth_User, "Bluetooth_Auth_User"},
    {T::Bluetooth, "Bluetooth"},
    {T::Bluetooth_Powered_ON, "Bluetooth_Powered_ON"},
    {T::Bluetooth_Connectable, "Bluetooth_Connectable"},
    {T::Cache_Size, "Cache_Size"},
    {T::Bluetooth_Discoverable, "Bluetooth_Discoverable"},
    {T::Bluetooth_Address, "Bluetooth_Address"},
    {T::Bluetooth_Address_SHA256, "Bluetooth_Address_SHA256"},
    {T::Chipset, "Chipset"},
    {T::Firmware_Version, "Firmware_Version"},
    {T::Radio_Name, "Radio_Name"},
    {T::Radio_Problem_Code, "Radio_Problem_Code"},
    {T::Radio_Problem_Status, "Radio_Problem_Status"},
    {T::Bluetooth_Manufacturer, "Bluetooth_Manufacturer"},
    {T::Bluetooth_HCI_Version, "Bluetooth_HCI_Version"},
    {T::Bluetooth_LMP_Version, "Bluetooth_LMP_Version"},
    {T::Paired_Devices, "Paired_Devices"},
    {T::Classic_Devices, "Classic_Devices"},
    {T::Bluetooth_Supports_BR_EDR_Secure_Connections,
     "Bluetooth_Supports_BR_EDR_Secure_Connections"},
    {T::EDR_and_BLE_Devices, "EDR_and_BLE_Devices"},
    {T::LE_Devices, "LE_Devices"},
    {T::Bluetooth_Supports_LE_Secure_Connection, "Bluetooth_Supports_LE_Secure_Connection"},
    {T::Bluetooth_Supports_LE_Secure_Connections, "Bluetooth_Supports_LE_Secure_Connections"},
    {T::BLE_Devices_Only, "BLE_Devices_Only"},
    {T::Device_Problem_Code, "Device_Problem_Code"},
    {T::Device_Problem_Status, "Device_Problem_Status"},
    {T::Device, "Device"},
    {T::Address, "Address"},
    {T::Hub_Speed, "Hub_Speed"},
    {T::Manufacturer, "Manufacturer"},
    {T::Product_ID, "Product_ID"},
    {T::Product_Name, "Product_Name"},
    {T::Parent_Name, "Parent_Name"},
    {T::Service_Name, "Service_Name"},
    {T::Vendor_ID, "Vendor_ID"},
    {T::Driver_Version, "Driver_Version"},
    {T::Driver_Date, "Driver_Date"},
    {T::Hardware, "Hardware"},
    {T::Device_Instance_ID, "Device_Instance_ID"},
    {T::Operating_System, "Operating_System"},
    {T::Type, "Type"},
    {T::Version, "Version"},
    {T::Caption, "Caption"},
    {T::PNP_Device_ID, "PNP_Device_ID"},
    {T::Device_Reboot_Required, "Device_Reboot_Required"},
    {T::Stats, "Stats"},
    {T::System_Manufacturer, "System_Manufacturer"},
    {T::System_Model, "System_Model"},
    {T::System_Model_ID, "System_Model_ID"},
    {T::System_Model_Name, "System_Model_Name"},
    {T::System_SKU, "System_SKU"},
    {T::WiFi, "WiFi"},
    {T::Custom, "Custom"},
};

namespace {

// Types listed here become JSON booleans; their items must carry "1" for true, as any other text
// gives false.
bool is_flag(T type) {
  switch (type) {
    case T::Bluetooth_Powered_ON:
    case T::Bluetooth_Connectable:
    case T::Bluetooth_Discoverable:
    case T::Bluetooth_Supports_BR_EDR_Secure_Connections:
    case T::Bluetooth_Supports_LE_Secure_Connection:
    case T::Bluetooth_Supports_LE_Secure_Connections:
    case T::Device_Reboot_Required:
      return true;
    default:
      return false;
  }
}

// Seconds since 1970 in decimal as an ISO 8601 UTC time; throws as std::stoull does.
std::string utc_time(const std::string& seconds) {
  // "86400" gives "1970-01-02T00:00:00Z". Text that does not start with a number throws, and
  // serialize() lets that exception through to its caller.
  const auto time = static_cast<time_t>(std::stoull(seconds, nullptr, 10));
  struct tm parts {};
  if (::gmtime_r(&time, &parts) == nullptr) return {};
  char text[64];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return std::string(text, length);
}

// The machine's hardware group and a USB device's parent group only ever hold children: without
// any they say nothing, and convert to null like a group whose children all did.
bool is_container_only(SysReport::ItemType type) {
  return type == T::Hardware || type == T::Device;
}

nlohmann::json leaf_value(const SysReport::Item& item) {
  if (is_flag(item.type)) return item.value == "1";
  switch (item.type) {
    case T::Device_Instance_ID:
    case T::PNP_Device_ID:
      // Drops the last path component: "A/B/C" becomes "A/B", and an identifier without a
      // separator becomes empty.
      return std::filesystem::path(item.value).parent_path().generic_string();
    case T::Driver_Date:
      return utc_time(item.value);
    default:
      return item.value;
  }
}

}  // namespace

// The None type serializes to null, so this item disappears from any parent it is added to.
SysReport::Item SysReport::GetWifiInfo() { return Item{ItemType::None, {}, {}, {}}; }

nlohmann::json SysReport::serialize(const Item& item) {
  if (item.type == ItemType::None) return nullptr;
  std::string key = item.name;
  if (key.empty()) {
    auto it = s_item_type_strings.find(item.type);
    if (it == s_item_type_strings.end()) return nullptr;
    key = it->second;
  }
  if (item.children.empty()) {
    // Only these types vanish when childless; another empty group, such as Paired_Devices, is
    // written as a leaf with its value, an empty text.
    if (is_container_only(item.type)) return nullptr;
    // The double braces matter: a list holding one pair that starts with a string is built as an
    // object with one member, not as an array.
    return nlohmann::json{{key, leaf_value(item)}};
  }

  nlohmann::json members;  // null until a child contributes
  for (const Item& child : item.children) {
    nlohmann::json converted = serialize(child);
    if (converted.is_null()) continue;
    // A result that is not null is always an object with exactly one member, so its first member
    // is the whole child.
    auto member = converted.begin();
    // Indexing the null value by key turns it into an object, which is how the first contributing
    // child creates it.
    members[member.key()] = std::move(member.value());  // a later child of one key replaces
  }
  // Reached when every child converted to null; the group then vanishes too, and this can repeat
  // up the tree.
  if (members.is_null()) return nullptr;
  return nlohmann::json{{key, std::move(members)}};
}

}  // namespace kelv
