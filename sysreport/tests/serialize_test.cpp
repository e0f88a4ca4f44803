/*
 * Builds item trees by hand and checks how SysReport::serialize turns them into JSON. A leaf
 * becomes an object with one member, whose key is its custom name or else its type's key text, and
 * whose value is converted by type. A group becomes one member holding the converted children, and
 * anything that converts to null vanishes from its parent. The last test ties the numbers of the
 * types to their key texts. No host fixture is needed, because the items do not come from a
 * report.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "sys_report/sys_report.h"

namespace {

using kelv::SysReport;
using T = SysReport::ItemType;
using nlohmann::json;

// The members are set by position: type, value, children, name. An empty name means that the key
// comes from the type.
SysReport::Item leaf(T type, std::string value, std::string name = {}) {
  return SysReport::Item{type, std::move(value), {}, std::move(name)};
}

// A group made here has no custom name, so its key is the type's own text. The value can be set
// only to show what becomes of it.
SysReport::Item group(T type, std::vector<SysReport::Item> children, std::string value = {}) {
  return SysReport::Item{type, std::move(value), std::move(children), {}};
}

TEST(SerializeTest, LeavesConvertByTheirType) {
  struct Case {
    SysReport::Item item;
    const char* expected;
  };
  // The type picks the conversion and the name changes only the key. Examples: "/a/b" is cut at
  // its last slash to "/a", and "abc" has no slash and leaves nothing; 86399 is 24 * 3600 - 1, the
  // last second of the first day. Type 56 lies past the 55 key texts, so it is written only when
  // it has a name, whereas None gives null even with one.
  const Case cases[] = {
      // Flags: only the exact text "1" is true, under a custom name too.
      {leaf(T::Bluetooth_Powered_ON, "1"), R"({"Bluetooth_Powered_ON": true})"},
      {leaf(T::Bluetooth_Connectable, "true"), R"({"Bluetooth_Connectable": false})"},
      {leaf(T::Bluetooth_Discoverable, "01"), R"({"Bluetooth_Discoverable": false})"},
      {leaf(T::Bluetooth_Supports_LE_Secure_Connection, "0"),
       R"({"Bluetooth_Supports_LE_Secure_Connection": false})"},
      {leaf(T::Device_Reboot_Required, ""), R"({"Device_Reboot_Required": false})"},
      {leaf(T::Bluetooth_Supports_BR_EDR_Secure_Connections, "1", "Secure"), R"({"Secure": true})"},
      {leaf(T::Bluetooth_Supports_LE_Secure_Connections, "1", "Other"), R"({"Other": true})"},
      // Paths: the parent path.
      {leaf(T::Device_Instance_ID, "/a"), R"({"Device_Instance_ID": "/"})"},
      {leaf(T::PNP_Device_ID, "abc"), R"({"PNP_Device_ID": ""})"},
      {leaf(T::PNP_Device_ID, "/a/b"), R"({"PNP_Device_ID": "/a"})"},
      // Dates: seconds since 1970 in UTC; trailing text after the digits is ignored.
      {leaf(T::Driver_Date, "0"), R"({"Driver_Date": "1970-01-01T00:00:00Z"})"},
      {leaf(T::Driver_Date, "86399"), R"({"Driver_Date": "1970-01-01T23:59:59Z"})"},
      {leaf(T::Driver_Date, "12abc"), R"({"Driver_Date": "1970-01-01T00:00:12Z"})"},
      // Everything else: the text unchanged, also for types no producer fills.
      {leaf(T::Unknown, ""), R"({"Unknown": ""})"},
      {leaf(T::Stats, "x"), R"({"Stats": "x"})"},
      {leaf(T::Caption, "Köln"), R"({"Caption": "Köln"})"},
      {leaf(static_cast<T>(56), "v", "Named"), R"({"Named": "v"})"},
      // No item, or a type without key text and no name.
      {leaf(T::None, "x"), "null"},
      {leaf(T::None, "x", "Named"), "null"},
      {leaf(static_cast<T>(56), "x"), "null"},
      {leaf(static_cast<T>(-1), "x"), "null"},
  };
  for (const Case& c : cases) {
    // Both sides are parsed JSON, so the spacing of the expected text does not matter, and "null"
    // equals an item that produces nothing.
    EXPECT_EQ(SysReport::serialize(c.item), json::parse(c.expected)) << c.expected;
  }
}

TEST(SerializeTest, DatesThatAreNoNumberThrow) {
  // Neither text starts with a digit, so there is no number to read, unlike "12abc" above, which
  // gives 12.
  EXPECT_THROW(SysReport::serialize(leaf(T::Driver_Date, "letters")), std::invalid_argument);
  EXPECT_THROW(SysReport::serialize(leaf(T::Driver_Date, "")), std::invalid_argument);
  // This is 2 to the power of 64, one more than an unsigned 64-bit number can hold, so it is
  // reported as out of range rather than as no number.
  EXPECT_THROW(SysReport::serialize(leaf(T::Driver_Date, "18446744073709551616")),
               std::out_of_range);
  // The exception leaves the whole tree.
  EXPECT_THROW(SysReport::serialize(group(T::Device, {leaf(T::Driver_Date, "x")})),
               std::invalid_argument);
}

// The last check here compares dumped text, because equality of two JSON objects does not show the
// order of their members.
TEST(SerializeTest, GroupsKeepTheirConvertedChildren) {
  // Only None children: the group disappears from its parent too.
  const auto empty = group(T::Hardware, {leaf(T::None, "a"), leaf(T::None, "b")});
  // A group without any converted child is null, not an object with an empty member.
  EXPECT_EQ(SysReport::serialize(empty), json());
  // The empty Hardware group is itself a child here and leaves no "Hardware" key behind.
  EXPECT_EQ(SysReport::serialize(group(T::Device, {empty, leaf(T::Hub_Speed, "Full Speed")})),
            json::parse(R"({"Device": {"Hub_Speed": "Full Speed"}})"));

  // Two children of one key: the later stays. The group's own value is dropped.
  const auto tree = group(T::Bluetooth,
                          {group(T::Device, {leaf(T::Address, "first")}),
                           group(T::Device, {leaf(T::Address, "second")}),
                           leaf(T::Custom, "1", "Custom_Flag"), leaf(T::None, "")},
                          "lost");
  // "Custom_Flag" keeps the text "1" instead of becoming true, since flags are recognised by type
  // and Custom is not one of them. The None child adds nothing, and "lost" appears nowhere.
  EXPECT_EQ(SysReport::serialize(tree),
            json::parse(R"({"Bluetooth": {"Device": {"Address": "second"},
                                          "Custom_Flag": "1"}})"));
  // Members are written in key order, not child order.
  EXPECT_EQ(SysReport::serialize(
                group(T::Operating_System, {leaf(T::Version, "1"), leaf(T::Type, "macOS")}))
                .dump(),
            R"({"Operating_System":{"Type":"macOS","Version":"1"}})");
}

TEST(SerializeTest, EveryTypeHasItsKeyText) {
  // A text's position is the number of its type, so a type inserted in the middle of the
  // enumeration needs its text at the same place here, or the rows after it fail.
  const char* const keys[] = {"Unknown",
                              "Apple_Bluetooth_Software_Version",
                              "Bluetooth_Auth_User",
                              "Bluetooth",
                              "Bluetooth_Powered_ON",
                              "Bluetooth_Connectable",
                              "Cache_Size",
                              "Bluetooth_Discoverable",
                              "Bluetooth_Address",
                              "Bluetooth_Address_SHA256",
                              "Chipset",
                              "Firmware_Version",
                              "Radio_Name",
                              "Radio_Problem_Code",
                              "Radio_Problem_Status",
                              "Bluetooth_Manufacturer",
                              "Bluetooth_HCI_Version",
                              "Bluetooth_LMP_Version",
                              "Paired_Devices",
                              "Classic_Devices",
                              "Bluetooth_Supports_BR_EDR_Secure_Connections",
                              "EDR_and_BLE_Devices",
                              "LE_Devices",
                              "Bluetooth_Supports_LE_Secure_Connection",
                              "Bluetooth_Supports_LE_Secure_Connections",
                              "BLE_Devices_Only",
                              "Device_Problem_Code",
                              "Device_Problem_Status",
                              "Device",
                              "Address",
                              "Hub_Speed",
                              "Manufacturer",
                              "Product_ID",
                              "Product_Name",
                              "Parent_Name",
                              "Service_Name",
                              "Vendor_ID",
                              "Driver_Version",
                              "Driver_Date",
                              "Hardware",
                              "Device_Instance_ID",
                              "Operating_System",
                              "Type",
                              "Version",
                              "Caption",
                              "PNP_Device_ID",
                              "Device_Reboot_Required",
                              "Stats",
                              "System_Manufacturer",
                              "System_Model",
                              "System_Model_ID",
                              "System_Model_Name",
                              "System_SKU",
                              "WiFi",
                              "Custom"};
  // Asserted before the loop, which indexes keys up to 54.
  ASSERT_EQ(std::size(keys), 55u);
  // Together with the loop, which finds all 55 types, this shows that the map holds no further
  // entry.
  EXPECT_EQ(kelv::s_item_type_strings.size(), 55u);
  for (int number = 0; number < 55; ++number) {
    const auto type = static_cast<T>(number);
    // at() throws for a type without an entry, so a gap in the map fails the test instead of
    // comparing with an empty text.
    EXPECT_EQ(kelv::s_item_type_strings.at(type), keys[number]) << number;
    // A group, so that no leaf rule (flags, paths, dates) applies to the value.
    EXPECT_EQ(SysReport::serialize(group(type, {leaf(T::Custom, "v")})),
              json({{keys[number], {{"Custom", "v"}}}}))
        << number;
  }
  // None has no key text, in line with its converting to null.
  EXPECT_EQ(kelv::s_item_type_strings.count(T::None), 0u);
}

}  // namespace
