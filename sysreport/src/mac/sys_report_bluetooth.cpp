// The Bluetooth facts of the platform's report: preferences, the host controller's registry entry,
// the system profiler's record, the IOBluetooth and CoreBluetooth fallbacks and the driver bundle.

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "compat/core/host.h"
#include "compat/foundation/bundle.h"
#include "compat/iobluetooth/bluetooth.h"
#include "digest/crypto.h"
#include "mac/bluetooth_helpers.h"
#include "mac/registry.h"
#include "mac/sys_report_impl.h"
#include "mac/tool_output.h"
#include "utils/string.h"

namespace kelv {
namespace {

namespace cf = compat::cf;
using json = nlohmann::json;
using mac::cf_value;
using mac::group;
using mac::IORegistryEntry;
using mac::leaf;
using T = SysReport::ItemType;

// The vendor identifier under which the suite's maker registers its devices: the list's value
// kept for tests, so that no real company is named.
constexpr std::uint32_t kSuiteVendorId = 0xFFFF;

// Each registry_ helper below looks this service class up afresh, so the values of one report come
// from separate lookups and any one of them can be absent on its own.
constexpr char kController[] = "IOBluetoothHostController";

// The members of the preferences file that the report reads, each only when it is a dictionary.
struct Preferences {
  // Optional rather than empty by default, because the report tells the two apart: an empty
  // DeviceCache gives a count of 0, an absent one gives no entry.
  std::optional<json> stats;
  std::optional<json> core_cache;
  std::optional<json> device_cache;
};

// Every failure (no file, text that is not JSON, a top level that is not an object) leaves all
// three members unset, so the caller needs no error path.
Preferences read_preferences() {
  Preferences preferences;
  // Property lists are kept as their JSON twins here.
  std::ifstream in(compat::host_path("/Library/Preferences/com.apple.Bluetooth.json"),
                   std::ios::binary);
  if (!in) return preferences;
  std::stringstream text;
  text << in.rdbuf();
  // With exceptions switched off, malformed text gives a discarded value, which fails the
  // is_object() test that follows.
  const json doc = json::parse(text.str(), nullptr, false);
  if (!doc.is_object()) return preferences;
  auto dictionary = [&](const char* key) -> std::optional<json> {
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_object()) return std::nullopt;
    // A copy, because `doc` goes when the function returns.
    return *it;
  };
  preferences.stats = dictionary("BluetoothStats");
  preferences.core_cache = dictionary("CoreBluetoothCache");
  preferences.device_cache = dictionary("DeviceCache");
  return preferences;
}

// The kind must be checked before as(), which is an unchecked cast; is() is also false for a
// missing property. The text is copied out while `value` still owns the string.
std::optional<std::string> registry_text(const char* key) {
  cf_value value(IORegistryEntry(kController, key));
  if (!value.is(cf::CFStringGetTypeID())) return std::nullopt;
  return value.as<cf::CFStringRef>()->utf8();
}

std::optional<std::int64_t> registry_number(const char* key) {
  cf_value value(IORegistryEntry(kController, key));
  if (!value.is(cf::CFNumberGetTypeID())) return std::nullopt;
  std::int64_t number = 0;
  // Read at 64 bits so that numbers stored in a narrower width widen without loss.
  cf::CFNumberGetValue(value.as<cf::CFNumberRef>(), cf::kCFNumberSInt64Type, &number);
  return number;
}

// Nothing (no such property) is kept apart from false: GetBluetoothInfo() asks IOBluetooth about
// the power state only when nothing comes back.
std::optional<bool> registry_flag(const char* key) {
  cf_value value(IORegistryEntry(kController, key));
  if (!value.is(cf::CFBooleanGetTypeID())) return std::nullopt;
  return cf::CFBooleanGetValue(value.as<cf::CFBooleanRef>());
}

// The string serves as a byte container here and may hold NULs; callers must check its length
// themselves.
std::optional<std::string> registry_bytes(const char* key) {
  cf_value value(IORegistryEntry(kController, key));
  if (!value.is(cf::CFDataGetTypeID())) return std::nullopt;
  return value.as<cf::CFDataRef>()->bytes();
}

// The controller record of the system profiler's Bluetooth report, or nothing.
std::optional<json> profiler_record() {
  const auto output =
      mac::tool_output("/usr/sbin/system_profiler", {"SPBluetoothDataType", "-json"});
  if (!output) return std::nullopt;
  const json doc = json::parse(*output, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  auto list = doc.find("SPBluetoothDataType");
  // The order matters: front() may be called only once the value is known to be an array with at
  // least one element.
  if (list == doc.end() || !list->is_array() || list->empty() || !list->front().is_object()) {
    return std::nullopt;
  }
  return list->front();
}

// A text member of a record; a member of another kind counts as absent.
std::optional<std::string> text_of(const json& record, const char* key) {
  // paired_devices() passes whatever value stands beside a device's name, so the record may be of
  // another kind than an object.
  if (!record.is_object()) return std::nullopt;
  auto it = record.find(key);
  if (it == record.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Foundation's hexadecimal scan: blanks skipped, an optional "0x", then hexadecimal digits up to
// the first other character; saturates at 0xFFFFFFFF. Nothing when no digit follows.
std::optional<std::uint32_t> scan_hex(const std::string& text) {
  // For example, " 0x004C (x)" skips the blank and the prefix, reads 004C, stops at the next blank
  // and gives 76.
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  // `i` is at most text.size() here, a position compare() accepts, so empty or all-blank text does
  // not throw.
  if (text.compare(i, 2, "0x") == 0 || text.compare(i, 2, "0X") == 0) i += 2;
  std::uint64_t value = 0;
  bool digits = false;
  for (; i < text.size() && std::isxdigit(static_cast<unsigned char>(text[i])); ++i) {
    digits = true;
    // Clamping at every digit, not at the end, keeps the 64-bit product from overflowing however
    // long the text is. "100000000" reaches 0x10000000 after eight digits, and the ninth would
    // make 0x100000000, which becomes 0xFFFFFFFF.
    value =
        std::min<std::uint64_t>(value * 16 + utils::string::DecodeHexNibble(text[i]), 0xFFFFFFFF);
  }
  if (!digits) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// The company named by a vendor token ("0x004C", "76", "0114"), or "" when the token is no number
// or does not fit in 64 bits.
std::string manufacturer_of_token(const std::string& token) {
  try {
    // Base 0 lets the prefix choose the base: "0x004C" is hexadecimal, "76" decimal and "0114"
    // octal, and all three give 76. Text without a number and numbers out of range throw, which
    // the handler turns into "".
    const long long number = std::stoll(token, nullptr, 0);
    return BluetoothHelpers::GetBluetoothManufacturer(static_cast<std::uint16_t>(number));
  } catch (const std::exception&) {
    return {};
  }
}

// Six address bytes from a text of six two-digit octets separated by ":" or "-".
std::optional<std::string> address_bytes(const std::string& text) {
  // Six octets of two digits and five separators make 17 characters; the fixed length keeps every
  // index below in range.
  if (text.size() != 17) return std::nullopt;
  std::string bytes;
  for (std::size_t octet = 0; octet < 6; ++octet) {
    // Octets start at 0, 3, 6, 9, 12 and 15, so the last digit read is at index 16 and each
    // separator stands just before its octet.
    const std::size_t at = octet * 3;
    if (octet > 0 && text[at - 1] != ':' && text[at - 1] != '-') return std::nullopt;
    // Both digits are checked before decoding, so one bad character rejects the whole address
    // instead of giving wrong bytes.
    if (!std::isxdigit(static_cast<unsigned char>(text[at])) ||
        !std::isxdigit(static_cast<unsigned char>(text[at + 1]))) {
      return std::nullopt;
    }
    bytes += utils::string::DecodeHex(text.substr(at, 2));
  }
  return bytes;
}

// The controller's paired devices of the suite's maker, as the profiler's record lists them.
SysReport::Item paired_devices(const json& record) {
  // Each list entry is an object whose first member maps the device's name to its properties. A
  // device is kept only when its vendor matches, IOBluetooth finds it by address and its product
  // identifier can be read; otherwise it is skipped and the walk goes on.
  SysReport::Item devices = group(T::Paired_Devices);
  for (const char* list_name : {"device_connected", "device_not_connected"}) {
    auto list = record.find(list_name);
    if (list == record.end() || !list->is_array()) continue;
    for (const json& candidate : *list) {
      // An empty object has no first member, so begin() could not be read below.
      if (!candidate.is_object() || candidate.empty()) continue;
      const std::string name = candidate.begin().key();
      const json& properties = candidate.begin().value();
      const auto vendor = text_of(properties, "device_vendorID");
      const auto vendor_id = vendor ? scan_hex(*vendor) : std::nullopt;
      if (!vendor_id || *vendor_id != kSuiteVendorId) continue;
      const auto address = text_of(properties, "device_address");
      const auto device =
          compat::iobluetooth::device_with_address_string(address.value_or(std::string()));
      // Without the IOBluetooth device there is no telling whether the entry belongs under LE or
      // Classic.
      if (!device) continue;
      const auto product = text_of(properties, "device_productID");
      // The scan only tests that the text starts with a hexadecimal number; the report carries the
      // profiler's text unchanged, as it does for the vendor.
      if (!product || !scan_hex(*product)) continue;
      SysReport::Item item{
          device->has_peripheral ? T::LE_Devices : T::Classic_Devices, name, {}, {}};
      item.children.push_back(leaf(T::Vendor_ID, *vendor));
      item.children.push_back(leaf(T::Product_ID, *product));
      devices.children.push_back(std::move(item));
    }
  }
  return devices;
}

// Foundation's text of a number: integers in decimal, booleans as 1 and 0, reals shortest.
std::optional<std::string> number_text(const json& value) {
  if (value.is_boolean()) return value.get<bool>() ? "1" : "0";
  // Must come before the integer test, which also accepts unsigned values: numbers above the
  // signed 64-bit maximum would otherwise come out negative.
  if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
  if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
  if (value.is_number_float()) return value.dump();
  // Text, arrays, objects and null have no number text, and the statistics loop leaves such
  // members out.
  return std::nullopt;
}

}  // namespace

// Reads all registry values and the profiler's record first, then builds the tree. For the name,
// power state and address the registry comes first and IOBluetooth fills the gaps; chipset,
// discoverability, product and paired devices come only from the profiler's record.
SysReport::Item SysReportImpl::GetBluetoothInfo() {
  const Preferences preferences = read_preferences();

  std::optional<std::string> local_name = registry_text("BluetoothLocalName");
  std::optional<bool> powered = registry_flag("HCIControllerPowerIsOn");
  std::optional<std::string> address = registry_text("BluetoothDeviceAddress");
  const auto address_data = registry_bytes("BluetoothDeviceAddressData");
  const auto controller_vendor = registry_text("ActiveBluetoothControllerVendor");
  const auto manufacturer_number = registry_number("ManufacturerName");
  const auto registry_firmware = registry_text("FirmwareVersionString");
  const auto hci_version = registry_number("HCIVersion");
  const auto hci_revision = registry_number("HCIRevision");
  const auto lmp_version = registry_number("LMPVersion");
  const auto lmp_subversion = registry_number("LMPSubversion");

  const std::optional<json> record = profiler_record();

  Item root = group(T::Bluetooth);
  root.children.push_back(leaf(T::Bluetooth_Auth_User, GetBluetoothPermissions()));

  std::optional<std::string> chipset, vendor_token, product, firmware, driver_version;
  bool discoverable = false;
  Item devices = group(T::Paired_Devices);
  if (record) {
    const json empty = json::object();
    auto found = record->find("controller_properties");
    // `empty` is a named object so that the reference can bind to either one without a copy.
    // Without controller properties each lookup below then finds nothing.
    const json& properties = found != record->end() && found->is_object() ? *found : empty;
    chipset = text_of(properties, "controller_chipset");
    // An absent member compares unequal to the text, so it counts as not discoverable.
    discoverable = text_of(properties, "controller_discoverable") == "attrib_on";
    if (auto vendor = text_of(properties, "controller_vendorID")) {
      // Keeps the part before the first blank: "0x1234 (Name)" gives "0x1234". Without a blank,
      // find() returns npos and the whole text stays.
      vendor_token = vendor->substr(0, vendor->find(' '));
    }
    product = text_of(properties, "controller_productID");
    firmware = text_of(properties, "controller_firmwareVersion");
    driver_version = compat::foundation::bundle_info_string(
        compat::host_path("/System/Library/Extensions/IOBluetoothFamily.kext"), "CFBundleVersion");
    devices = paired_devices(*record);
  } else {
    // The registry's firmware text stands in only when there is no profiler record at all.
    firmware = registry_firmware;
  }

  std::string manufacturer;
  // The registry's vendor name wins; the profiler's token is looked up only without it, and may
  // still give an empty name.
  if (controller_vendor) {
    manufacturer = *controller_vendor;
  } else if (vendor_token) {
    manufacturer = manufacturer_of_token(*vendor_token);
  }

  // Only missing values are filled. A registry answer of "off" is a value, not a gap, so
  // IOBluetooth does not override it.
  if (!powered || !address || !local_name) {
    if (const auto controller = compat::iobluetooth::default_controller()) {
      if (!powered) powered = controller->powered;
      if (!address && !controller->address.empty()) address = controller->address;
      if (!local_name && !controller->name.empty()) local_name = controller->name;
    }
  }

  Item radio{T::Radio_Name, local_name && !local_name->empty() ? *local_name : "(unknown)", {}, {}};
  // Flags must be written as "1" or "0": serialize() turns exactly "1" into true and anything else
  // into false.
  radio.children.push_back(leaf(T::Bluetooth_Powered_ON, powered.value_or(false) ? "1" : "0"));
  radio.children.push_back(leaf(T::Bluetooth_Discoverable, discoverable ? "1" : "0"));
  if (address) {
    // Works on a copy, since `address` is still needed below for the hash, whose parser takes
    // either separator.
    std::string colons = *address;
    std::replace(colons.begin(), colons.end(), '-', ':');
    radio.children.push_back(
        leaf(T::Bluetooth_Address, BluetoothHelpers::AnonymizeBluetoothAddress(colons)));
  }
  // Never the address itself: the first 8 hexadecimal digits of the SHA-256 of its six bytes,
  // from the registry's bytes or else parsed from the address text.
  std::optional<std::string> bytes;
  // Registry bytes count only when there are exactly six; any other length falls back to the
  // address text, and if that does not parse either, the hash is left out.
  if (address_data && address_data->size() == 6) bytes = address_data;
  if (!bytes && address) bytes = address_bytes(*address);
  if (bytes) {
    radio.children.push_back(
        leaf(T::Bluetooth_Address_SHA256, util::crypto::sha256(*bytes).substr(0, 8)));
  }
  if (!manufacturer.empty()) {
    // The number only annotates a known name, as in "Name (76)"; without a name it is not
    // reported.
    if (manufacturer_number) manufacturer += " (" + std::to_string(*manufacturer_number) + ")";
    radio.children.push_back(leaf(T::Bluetooth_Manufacturer, manufacturer));
  }
  // For example, major 9 and minor 4 start the text with "9.4 (Bluetooth v"; only the major number
  // selects the Bluetooth version.
  auto version = [](std::int64_t major, std::int64_t minor) {
    return std::to_string(major) + "." + std::to_string(minor) + " (Bluetooth v" +
           BluetoothHelpers::GetBluetoothVersion(static_cast<std::int32_t>(major)) + ")";
  };
  // Both halves are needed; a version with only one of them is left out rather than padded with a
  // zero.
  if (hci_version && hci_revision) {
    radio.children.push_back(leaf(T::Bluetooth_HCI_Version, version(*hci_version, *hci_revision)));
  }
  if (lmp_version && lmp_subversion) {
    radio.children.push_back(
        leaf(T::Bluetooth_LMP_Version, version(*lmp_version, *lmp_subversion)));
  }
  if (vendor_token) radio.children.push_back(leaf(T::Vendor_ID, *vendor_token));
  if (product) radio.children.push_back(leaf(T::Product_ID, *product));
  if (chipset) radio.children.push_back(leaf(T::Chipset, *chipset));
  if (firmware) radio.children.push_back(leaf(T::Firmware_Version, *firmware));
  if (driver_version && !driver_version->empty()) {
    radio.children.push_back(leaf(T::Apple_Bluetooth_Software_Version, *driver_version));
  }
  // Added even when no device qualified; serialize() then writes the childless group as an empty
  // text, not as null.
  radio.children.push_back(std::move(devices));
  root.children.push_back(std::move(radio));

  if (preferences.device_cache || preferences.core_cache) {
    Item cache = group(T::Cache_Size);
    if (preferences.device_cache) {
      // size() of an object is its number of members, so a cache with three devices reports "3".
      cache.children.push_back(
          leaf(T::EDR_and_BLE_Devices, std::to_string(preferences.device_cache->size())));
    }
    if (preferences.core_cache) {
      cache.children.push_back(
          leaf(T::BLE_Devices_Only, std::to_string(preferences.core_cache->size())));
    }
    root.children.push_back(std::move(cache));
  }
  if (preferences.stats) {
    Item stats = group(T::Stats);
    for (const auto& [name, value] : preferences.stats->items()) {
      // The name goes into the item's own name field, which serialize() prefers as the key over
      // the type's "Custom".
      if (auto text = number_text(value))
        stats.children.push_back(Item{T::Custom, *text, {}, name});
    }
    root.children.push_back(std::move(stats));
  }
  return root;
}

}  // namespace kelv
