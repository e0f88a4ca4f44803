#include "mac/bluetooth_helpers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

namespace bt = kelv::BluetoothHelpers;

TEST(BluetoothHelpersTest, AnonymisedAddressKeepsTheFirstThreeOctets) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"A1:B2:C3:D4:E5:F", ""},    // 16 characters
      {"A1:B2:C3:D4:E5:F6:", ""},  // 18 characters
      {"A1:B2:C3:D4:E5:F6", "A1:B2:C3:XX:XX:XX"},
      {"a1-b2-c3-d4-e5-f6", "a1-b2-c3:XX:XX:XX"},  // passed through, not checked
  };
  for (const auto& [address, expected] : cases) {
    EXPECT_EQ(bt::AnonymizeBluetoothAddress(address), expected) << address;
  }
}

TEST(BluetoothHelpersTest, AddressesAsBytesAndText) {
  const std::vector<std::uint8_t> bytes = {0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6};
  EXPECT_EQ(bt::GetBluetoothAddressBytes(0xA1B2C3D4E5F6), bytes);
  EXPECT_EQ(bt::GetBluetoothAddressString(bytes), "A1:B2:C3:D4:E5:F6");
  EXPECT_EQ(bt::GetBluetoothAddressString(std::uint64_t{0xA1B2C3D4E5F6}), "A1:B2:C3:D4:E5:F6");
  EXPECT_EQ(bt::GetBluetoothAddressString(std::uint64_t{1}), "00:00:00:00:00:01");
  // Only bits 48 to 63 set: they are not part of the address.
  EXPECT_EQ(bt::GetBluetoothAddressString(std::uint64_t{0xFFFF000000000000}), "00:00:00:00:00:00");
  EXPECT_EQ(bt::GetBluetoothAddressString(std::uint64_t{0x1234A1B2C3D4E5F6}), "A1:B2:C3:D4:E5:F6");
  // Past the sixth byte nothing counts; fewer than six give nothing (and read nothing past the
  // end).
  EXPECT_EQ(bt::GetBluetoothAddressString({1, 2, 3, 4, 5, 6, 7}), "01:02:03:04:05:06");
  EXPECT_EQ(bt::GetBluetoothAddressString(std::vector<std::uint8_t>{1, 2, 3, 4, 5}), "");
  EXPECT_EQ(bt::GetBluetoothAddressString(std::vector<std::uint8_t>{}), "");
}

TEST(BluetoothHelpersTest, VersionNames) {
  const char* const names[] = {"1.0b",     "1.1", "1.2", "2.0 + EDR", "2.1 + EDR",
                               "3.0 + HS", "4.0", "4.1", "4.2",       "5",
                               "5.1",      "5.2", "5.3", "5.4",       "6.0"};
  for (std::int32_t number = 0; number < 15; ++number) {
    EXPECT_EQ(bt::GetBluetoothVersion(number), names[number]) << number;
  }
  for (const std::int32_t number : {-1, 15, INT32_MIN, INT32_MAX}) {
    EXPECT_EQ(bt::GetBluetoothVersion(number), "Unknown") << number;
  }
}

}  // namespace
