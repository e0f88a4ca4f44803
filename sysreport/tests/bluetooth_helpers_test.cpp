/*
 * Checks the helpers that turn Bluetooth addresses, company identifiers and version numbers into
 * text. The tests pass literal values straight in, so they need no host set-up, share no state and
 * can run in any order. Most cases sit at an edge: a wrong length, bits above the address, or a
 * number just outside a table.
 */
#include "mac/bluetooth_helpers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace bt = kelv::BluetoothHelpers;

// Length alone decides: 17 characters keep their first eight and get a fixed tail, and the other
// lengths tried give an empty string. That is why the dashed address ends in colons.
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
  // The highest octet comes first: 0xA1, in bits 40 to 47, becomes byte 0.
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
  // The vector type is spelled out because empty braces, as in the next check, could also
  // initialise the integer overload.
  EXPECT_EQ(bt::GetBluetoothAddressString(std::vector<std::uint8_t>{1, 2, 3, 4, 5}), "");
  EXPECT_EQ(bt::GetBluetoothAddressString(std::vector<std::uint8_t>{}), "");
}

// The list spans 0x0000 to 0x0E26, which is 3623 identifiers. With 3620 of them named, exactly
// three gaps remain, so a lost or extra entry changes the count.
TEST(BluetoothHelpersTest, CompanyNamesCoverTheListUpTo0x0E26) {
  int named = 0;
  // The counter is wider than the identifier: a 16-bit one would wrap to 0 after 0xFFFF and the
  // loop would not end.
  for (std::uint32_t company = 0; company <= 0xFFFF; ++company) {
    const std::string name = bt::GetBluetoothManufacturer(static_cast<std::uint16_t>(company));
    ASSERT_FALSE(name.empty()) << company;
    if (name != "Unknown") {
      ASSERT_LE(company, 0x0E26u) << name;
      ++named;
    }
  }
  EXPECT_EQ(named, 3620);

  // The first three are the gaps inside the list; 0x0E27 is the first identifier past its end.
  for (const std::uint16_t company : {0x0943, 0x0CBE, 0x0E23, 0x0E27, 0xFFFF}) {
    EXPECT_EQ(bt::GetBluetoothManufacturer(company), "Unknown") << company;
  }
  const std::pair<std::uint16_t, const char*> names[] = {
      {0x0000, "Ericsson Technology Licensing"},
      {0x000F, "Broadcom Corporation"},
      {0x004C, "Apple, Inc."},
      {0x0059, "Nordic Semiconductor ASA"},
      {0x0418, "Reserved"},
      {0x0E26, "LIHJOEN SPEED METER CO., LTD."},
      {0x0C92, "Kesseb\xC3\xB6hmer Ergonomietechnik GmbH"},  // UTF-8 kept byte for byte
      {0x0A9C, "Xi'an Fengyu Information Technology Co., Ltd."},
      {0x0C08, "limited liability company \"Red\""},
  };
  for (const auto& [company, name] : names) {
    EXPECT_EQ(bt::GetBluetoothManufacturer(company), name) << company;
  }
  // Companies listed under two identifiers have one name.
  const std::pair<std::uint16_t, std::uint16_t> pairs[] = {
      {0x0094, 0x07E3}, {0x029C, 0x0339}, {0x0835, 0x0856}, {0x0953, 0x095C}};
  for (const auto& [first, second] : pairs) {
    // Without this check, two entries that were both missing would still compare equal as
    // "Unknown".
    EXPECT_NE(bt::GetBluetoothManufacturer(first), "Unknown") << first;
    EXPECT_EQ(bt::GetBluetoothManufacturer(first), bt::GetBluetoothManufacturer(second)) << first;
  }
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
