#pragma once
// Bluetooth values as the system report writes them: controller addresses, company names and
// Bluetooth core version names.
//
// Stateless and platform-free: safe from any thread; nothing throws but std::bad_alloc.

#include <cstdint>
#include <string>
#include <vector>

namespace kelv::BluetoothHelpers {

// The first three octets of a 17-character address text followed by ":XX:XX:XX"; "" for a text of
// any other length. The first 8 characters pass through as they are (case, separators).
std::string AnonymizeBluetoothAddress(const std::string& address);

// The low 48 bits of `address` as six bytes, most significant octet first; bits 48-63 are ignored.
std::vector<std::uint8_t> GetBluetoothAddressBytes(std::uint64_t address);

// Six bytes as "A1:B2:C3:D4:E5:F6" (upper-case hexadecimal); bytes past the sixth are ignored and
// fewer than six give "".
std::string GetBluetoothAddressString(std::vector<std::uint8_t> bytes);
// The low 48 bits of `address` as address text.
std::string GetBluetoothAddressString(std::uint64_t address);

// The name the Bluetooth SIG's company-identifier list gives `company` (its edition up to 0x0E26,
// see sysreport/data/company_identifiers.yaml), or "Unknown" for an identifier it names no company
// for and for every identifier above 0x0E26.
std::string GetBluetoothManufacturer(std::uint16_t company);

// The Bluetooth core version name of an HCI or LMP version number ("1.0b" for 0 to "6.0" for 14);
// "Unknown" for any other number.
std::string GetBluetoothVersion(std::int32_t version);

}  // namespace kelv::BluetoothHelpers
