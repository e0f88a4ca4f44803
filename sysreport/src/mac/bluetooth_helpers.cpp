/*
 * Turns raw Bluetooth values into report text by arithmetic and table lookup. The integer form of
 * an address goes through its byte form, so both give the same text.
 */
#include "mac/bluetooth_helpers.h"

#include <array>
#include <string_view>

#include "mac/company_table.h"

namespace kelv::BluetoothHelpers {

// Only the length is checked: "A1:B2:C3:D4:E5:F6" becomes "A1:B2:C3:XX:XX:XX".
std::string AnonymizeBluetoothAddress(const std::string& address) {
  if (address.size() != 17) return {};
  return address.substr(0, 8) + ":XX:XX:XX";
}

std::vector<std::uint8_t> GetBluetoothAddressBytes(std::uint64_t address) {
  std::vector<std::uint8_t> bytes(6);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // The shift runs from 40 down to 0 and the cast keeps the low byte: for 0xA1B2C3D4E5F6, i = 1
    // shifts by 32 to 0xA1B2 and stores 0xB2.
    bytes[i] = static_cast<std::uint8_t>(address >> (40 - 8 * i));
  }
  return bytes;
}

std::string GetBluetoothAddressString(std::vector<std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  if (bytes.size() < 6) return {};
  std::string text;
  for (std::size_t i = 0; i < 6; ++i) {
    if (i != 0) text += ':';
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0x0F];
  }
  return text;
}

std::string GetBluetoothAddressString(std::uint64_t address) {
  return GetBluetoothAddressString(GetBluetoothAddressBytes(address));
}

std::string GetBluetoothManufacturer(std::uint16_t company) {
  const std::string_view name = detail::CompanyName(company);
  return name.empty() ? std::string("Unknown") : std::string(name);
}

std::string GetBluetoothVersion(std::int32_t version) {
  static constexpr std::array<std::string_view, 15> kVersions = {
      "1.0b", "1.1", "1.2", "2.0 + EDR", "2.1 + EDR", "3.0 + HS", "4.0", "4.1",
      "4.2",  "5",   "5.1", "5.2",       "5.3",       "5.4",      "6.0"};
  // The version is the array index, so the order of the names matters: 14 gives "6.0" and 15 is
  // already out of range.
  if (version < 0 || static_cast<std::size_t>(version) >= kVersions.size()) return "Unknown";
  return std::string(kVersions[static_cast<std::size_t>(version)]);
}

}  // namespace kelv::BluetoothHelpers
