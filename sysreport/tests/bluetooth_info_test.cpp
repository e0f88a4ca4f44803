/*
 * Runs the Bluetooth report end to end against an imitation host: registry and controller facts
 * given as JSON, files under a scratch root, and a shell script in place of the system profiler. A
 * test sets up the host, asks a new report for its item tree, then compares that tree or its JSON
 * with expected values. The profiler's registration is shared between tests, so the host must be
 * set up before the report is read and must undo the registration afterwards.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "compat/core/host.h"
#include "fixtures.h"
#include "support/files.h"
#include "support/host_root.h"
#include "support/scratch.h"
#include "support/shell.h"
#include "sys_report/sys_report.h"

namespace {

using kelv::SysReport;
using nlohmann::json;
using sysreport_testing::expect_nothing_live;

constexpr char kProfiler[] = "/usr/sbin/system_profiler";

// The whole item tree (types, values, names and order) as JSON, to compare with a golden tree.
json tree(const SysReport::Item& item) {
  // Types are written as their numbers, so the golden trees also pin the enum values. "value" is
  // present even when empty, while "name" and "children" appear only when there is something in
  // them.
  json node = {{"type", static_cast<int>(item.type)}, {"value", item.value}};
  if (!item.name.empty()) node["name"] = item.name;
  for (const auto& child : item.children) node["children"].push_back(tree(child));
  return node;
}

// A host root with a system profiler that prints `output` (or no profiler at all).
class bluetooth_host {
 public:
  // This installs the facts only. Call profiler_prints or no_profiler before making a report, or
  // the profiler path keeps whatever registration it had.
  explicit bluetooth_host(const json& facts) : root_(facts.dump()) {}
  // Maps the path back to itself. The destructor body runs before root_ is destroyed, so the path
  // stops pointing into the scratch directory while that directory still exists.
  ~bluetooth_host() { kelv::compat::register_tool(kProfiler, kProfiler); }

  void profiler_prints(const std::string& output, int status = 0) {
    // The output goes through a file and cat, so quotes, newlines and arbitrary bytes need no
    // escaping inside the script.
    kelv::testing::write_file(root_ / "profiler.out", output);
    const std::string script = root_ / "profiler";
    // Called with other arguments, the script prints nothing and exits with 7, so a changed
    // command line shows up as missing profiler facts. Otherwise it prints everything first and
    // then exits with the given status, which lets a test combine full output with a failure.
    kelv::testing::write_file(
        script, "#!/bin/sh\n[ \"$*\" = 'SPBluetoothDataType -json' ] || exit 7\ncat " +
                    kelv::testing::quote(root_ / "profiler.out") + "\nexit " +
                    std::to_string(status) + "\n");
    kelv::testing::shell("chmod 755 " + kelv::testing::quote(script));
    kelv::compat::register_tool(kProfiler, script);
  }
  // Nothing creates a file of this name, so there is no program to start.
  void no_profiler() { kelv::compat::register_tool(kProfiler, root_ / "no-such-profiler"); }
  void write(const std::string& relative, const std::string& text) { root_.write(relative, text); }

 private:
  kelv::testing::host_root root_;
};

// The version is pasted in without XML escaping, so pass plain text. An empty version still gives
// a well-formed file whose key is present with an empty string.
std::string kext_info(const std::string& version) {
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict><key>CFBundleVersion</key><string>)" +
         version + "</string></dict></plist>\n";
}

json controller_entry(const json& properties) {
  return {{"path", "IOService:/bluetooth"},
          {"class", "IOBluetoothHostController"},
          {"properties", properties}};
}

// The octal escapes are the six raw address bytes, for example \241 is 0xA1, so the digest covers
// bytes and not the printed address. With -r, openssl prints the digest first, and eight hex
// digits are its first four bytes. This gives an expected value that does not come from the code
// under test.
std::string digest_of_address() {
  return kelv::testing::shell("printf '\\241\\262\\303\\324\\345\\366' | openssl dgst -sha256 -r")
      .substr(0, 8);
}

// Only Mouse and Keyboard reach the golden tree. The other three each miss one condition: a vendor
// other than 0xFFFF, a product identifier that is no number, and an address that full_facts does
// not list. Keyboard also shows that dashes in the address and a differently cased vendor are
// accepted, with the vendor text kept as written.
json full_profiler_record() {
  return json::parse(R"j({"SPBluetoothDataType": [{
    "controller_properties": {
      "controller_discoverable": "attrib_on", "controller_vendorID": "0x004C (Maker Inc.)",
      "controller_productID": "0x4A12", "controller_chipset": "CHIP_1",
      "controller_firmwareVersion": "22.1.5"},
    "device_connected": [
      {"Mouse": {"device_address": "11:22:33:44:55:01", "device_vendorID": "0xFFFF",
                 "device_productID": "0x0269"}}],
    "device_not_connected": [
      {"Keyboard": {"device_address": "11-22-33-44-55-02", "device_vendorID": "0XffFF",
                    "device_productID": "0x0270"}},
      {"Other maker": {"device_address": "11:22:33:44:55:03", "device_vendorID": "0x004C",
                       "device_productID": "0x1"}},
      {"No product": {"device_address": "11:22:33:44:55:04", "device_vendorID": "0xFFFF",
                      "device_productID": "zz"}},
      {"Not known": {"device_address": "11:22:33:44:55:09", "device_vendorID": "0xFFFF",
                     "device_productID": "0x2"}}]
}]
})j");
}

// Authorisation 3 becomes "Allowed always". The peripheral flag sorts the paired devices: Mouse
// has it and is listed under LE_Devices, Keyboard lacks it and goes under Classic_Devices. There
// is no "controller" entry, which is why the golden tree has the radio powered off.
json full_facts() {
  return {{"io_registry",
           {controller_entry({{"HCIVersion", 10},
                              {"HCIRevision", 4096},
                              {"LMPVersion", 9},
                              {"LMPSubversion", 7},
                              {"ManufacturerName", 15},
                              {"BluetoothDeviceAddressData", {{"data", "a1b2c3d4e5f6"}}},
                              {"BluetoothLocalName", "Desk"}})}},
          {"bluetooth",
           {{"authorization", 3},
            {"devices", json::parse(R"([{"address": "11:22:33:44:55:01", "peripheral": true},
                                        {"address": "11:22:33:44:55:02"},
                                        {"address": "11:22:33:44:55:03"},
                                        {"address": "11:22:33:44:55:04"}])")}}}};
}

TEST(BluetoothInfoTest, FullTreeFromEverySource) {
  bluetooth_host host(full_facts());
  host.profiler_prints(full_profiler_record().dump());
  // The cache item is the number of DeviceCache members, here 3. Of the statistics, the numbers a
  // and b are reported as text, and c is left out because its value is a string.
  host.write("Library/Preferences/com.apple.Bluetooth.json",
             R"({"DeviceCache": {"a": {}, "b": {}, "c": {}},
                 "BluetoothStats": {"a": 1, "b": 2, "c": "x"}})");
  host.write("System/Library/Extensions/IOBluetoothFamily.kext/Contents/Info.plist",
             kext_info("9.0.0"));
  const std::string digest = digest_of_address();
  // Stops here if openssl gave no usable digest, as the comparisons below would then fail for an
  // unrelated reason.
  ASSERT_EQ(digest.size(), 8u);

  const auto item = SysReport::NewReport()->GetBluetoothInfo();
  // The manufacturer joins two sources: the name comes from the profiler's vendor 0x004C, the
  // number in brackets from the registry's 15. Version texts are number, dot, revision, then the
  // version name, so HCI 10 with revision 4096 reads "10.4096 (Bluetooth v5.1)".
  const json golden = {
      {"type", 3},
      {"value", ""},
      {"children",
       {{{"type", 2}, {"value", "Allowed always"}},
        {{"type", 12},
         {"value", "Desk"},
         {"children",
          {{{"type", 4}, {"value", "0"}},
           {{"type", 7}, {"value", "1"}},
           {{"type", 9}, {"value", digest}},
           {{"type", 15}, {"value", "Apple, Inc. (15)"}},
           {{"type", 16}, {"value", "10.4096 (Bluetooth v5.1)"}},
           {{"type", 17}, {"value", "9.7 (Bluetooth v5)"}},
           {{"type", 36}, {"value", "0x004C"}},
           {{"type", 32}, {"value", "0x4A12"}},
           {{"type", 10}, {"value", "CHIP_1"}},
           {{"type", 11}, {"value", "22.1.5"}},
           {{"type", 1}, {"value", "9.0.0"}},
           {{"type", 18},
            {"value", ""},
            {"children",
             {{{"type", 22},
               {"value", "Mouse"},
               {"children",
                {{{"type", 36}, {"value", "0xFFFF"}}, {{"type", 32}, {"value", "0x0269"}}}}},
              {{"type", 19},
               {"value", "Keyboard"},
               {"children",
                {{{"type", 36}, {"value", "0XffFF"}}, {{"type", 32}, {"value", "0x0270"}}}}}}}}}}},
        {{"type", 6}, {"value", ""}, {"children", {{{"type", 21}, {"value", "3"}}}}},
        {{"type", 47},
         {"value", ""},
         {"children",
          {{{"type", 54}, {"value", "1"}, {"name", "a"}},
           {{"type", 54}, {"value", "2"}, {"name", "b"}}}}}}}};
  EXPECT_EQ(tree(item), golden);

  // Groups lose their own value in JSON, so "Desk", "Mouse" and "Keyboard" do not appear. The
  // powered and discoverable flags turn from "0" and "1" into booleans, while the cache count
  // stays the text "3".
  const std::string golden_json = R"j({"Bluetooth": {
      "Bluetooth_Auth_User": "Allowed always",
      "Radio_Name": {"Bluetooth_Powered_ON": false, "Bluetooth_Discoverable": true,
                     "Bluetooth_Address_SHA256": ")j" +
                                  digest + R"j(",
                     "Bluetooth_Manufacturer": "Apple, Inc. (15)",
                    "Bluetooth_HCI_Version" : "10.4096 (Bluetooth v5.1)",
                    "Bluetooth_LMP_Version" : "9.7 (Bluetooth v5)",
                    "Vendor_ID" : "0x004C",
                    "Product_ID" : "0x4A12",
                    "Chipset" : "CHIP_1",
                    "Firmware_Version" : "22.1.5",
                    "Apple_Bluetooth_Software_Version" : "9.0.0",
                    "Paired_Devices" : {
    "LE_Devices" : {"Vendor_ID" : "0xFFFF", "Product_ID" : "0x0269"}, "Classic_Devices" : {
      "Vendor_ID" : "0XffFF", "Product_ID" : "0x0270"
    }
  }
}
, "Cache_Size" : {"EDR_and_BLE_Devices" : "3"}, "Stats" : { "a" : "1", "b" : "2" }
}
})j";
  EXPECT_EQ(SysReport::serialize(item), json::parse(golden_json));
  expect_nothing_live("full tree");
}

// The registry holds the address as dashed text here instead of bytes. An equal digest shows that
// the text is turned into the six bytes before hashing. The masked form has colons throughout, so
// the dashes are replaced before masking, which would otherwise keep them. The byte form in the
// full tree yields no Bluetooth_Address item.
TEST(BluetoothInfoTest, AddressTextGivesTheSameDigestAsTheAddressBytes) {
  bluetooth_host host(
      json{{"io_registry", {controller_entry({{"BluetoothDeviceAddress", "a1-b2-c3-d4-e5-f6"}})}}});
  host.no_profiler();
  const json radio =
      SysReport::serialize(SysReport::NewReport()->GetBluetoothInfo())["Bluetooth"]["Radio_Name"];
  EXPECT_EQ(radio["Bluetooth_Address_SHA256"], digest_of_address());
  EXPECT_EQ(radio["Bluetooth_Address"], "a1:b2:c3:XX:XX:XX");
}

// The "Radio_Name" group of the report made under `facts` with a profiler printing `output`
// (none when nullopt).
json radio_of(const json& facts, const std::optional<std::string>& output,
              const std::string& kext_version = "9.0.0") {
  // The host lives only for this call, so callers can loop over many set-ups without one leaking
  // into the next.
  bluetooth_host host(facts);
  if (output) {
    host.profiler_prints(*output);
  } else {
    host.no_profiler();
  }
  // Written on every call, so a missing driver version in a result is never due to a missing file.
  host.write("System/Library/Extensions/IOBluetoothFamily.kext/Contents/Info.plist",
             kext_info(kext_version));
  const auto item = SysReport::NewReport()->GetBluetoothInfo();
  expect_nothing_live("radio");
  for (const auto& child : item.children) {
    if (child.type == SysReport::ItemType::Radio_Name) return tree(child);
  }
  // A null result is harmless to by_key, which turns it into an empty object.
  return json();
}

// The children of a tree node by key text, as {key: value or children}.
json by_key(const json& node) {
  // Drops the node's own value and the order of its children; if two children share a type, the
  // later one wins. Children that are groups stay as arrays of tree nodes.
  json out = json::object();
  if (!node.contains("children")) return out;
  for (const auto& child : node["children"]) {
    // at() throws for a type without key text, such as None, instead of producing an empty key.
    const std::string key =
        kelv::s_item_type_strings.at(static_cast<SysReport::ItemType>(child["type"].get<int>()));
    out[key] = child.contains("children") ? child["children"] : child["value"];
  }
  return out;
}

json properties_record(const json& properties) {
  // The innermost braces make an object and the pair around them a one-element array, the shape
  // the report expects. The hostile outputs below include the same section as a bare object.
  return {{"SPBluetoothDataType", {{{"controller_properties", properties}}}}};
}

TEST(BluetoothInfoTest, FallbacksWhenSourcesAreMissing) {
  const json registry_firmware = {
      {"io_registry", {controller_entry({{"FirmwareVersionString", "FW-1"}})}}};
  // No usable profiler record: no devices, the registry's firmware.
  for (const std::optional<std::string>& output :
       {std::optional<std::string>(), std::optional<std::string>("not json"),
        std::optional<std::string>(R"({"Other": []})"),
        std::optional<std::string>(R"({"SPBluetoothDataType": []})")}) {
    const json radio = by_key(radio_of(registry_firmware, output));
    // The empty string means the item is there but has no children, which differs from a missing
    // item.
    EXPECT_EQ(radio["Paired_Devices"], "") << output.value_or("(no profiler)");
    EXPECT_EQ(radio["Firmware_Version"], "FW-1") << output.value_or("(no profiler)");
    // The driver's file exists with version 9.0.0, yet the item is absent: without a usable
    // profiler record it is not reported.
    EXPECT_FALSE(radio.contains("Apple_Bluetooth_Software_Version"));
  }
  // A record without firmware: none, though the registry has one.
  EXPECT_FALSE(by_key(radio_of(registry_firmware, properties_record(json::object()).dump()))
                   .contains("Firmware_Version"));

  // Neither registry entry nor controller.
  json radio = radio_of(json::object(), std::nullopt);
  EXPECT_EQ(radio["value"], "(unknown)");
  // Comparing the whole object proves that no further item is made up when there is no data.
  EXPECT_EQ(by_key(radio), json::parse(R"({"Bluetooth_Powered_ON": "0",
                                           "Bluetooth_Discoverable": "0", "Paired_Devices": ""})"));

  // The controller alone.
  radio = radio_of(json::parse(R"({"bluetooth": {"controller": {"powered": true,
                                   "address": "A1:B2:C3:D4:E5:F6", "name": "Desk"}}})"),
                   std::nullopt);
  // With no registry entry the controller supplies the name, power state and address. The digest
  // matches the one made from raw bytes, although the address is given as text.
  EXPECT_EQ(radio["value"], "Desk");
  EXPECT_EQ(by_key(radio)["Bluetooth_Powered_ON"], "1");
  EXPECT_EQ(by_key(radio)["Bluetooth_Address"], "A1:B2:C3:XX:XX:XX");
  EXPECT_EQ(by_key(radio)["Bluetooth_Address_SHA256"], digest_of_address());

  // Half a version pair names no version; an empty driver version names none.
  radio = by_key(radio_of(
      {{"io_registry",
        {controller_entry({{"HCIVersion", 10}, {"LMPVersion", 9}, {"LMPSubversion", 1}})}}},
      properties_record(json::object()).dump(), ""));
  // HCIVersion came without HCIRevision, so its item is left out. The LMP pair is complete, and 9
  // with 1 gives "9.1".
  EXPECT_FALSE(radio.contains("Bluetooth_HCI_Version"));
  EXPECT_EQ(radio["Bluetooth_LMP_Version"], "9.1 (Bluetooth v5)");
  EXPECT_FALSE(radio.contains("Apple_Bluetooth_Software_Version"));
}

TEST(BluetoothInfoTest, ControllerPropertiesOfTheRecord) {
  struct Case {
    json properties;
    const char* key;
    std::optional<std::string> expected;  // nullopt: no such item
  };
  // A value of the wrong JSON type counts as absent: the number 1 does not make the radio
  // discoverable, and the number 76 gives no vendor although it equals 0x4C. The text "010" is
  // parsed to find the company but reported unchanged as Vendor_ID.
  const Case cases[] = {
      {json::object(), "Bluetooth_Discoverable", "0"},
      {{{"controller_discoverable", "attrib_on"}}, "Bluetooth_Discoverable", "1"},
      {{{"controller_discoverable", "attrib_off"}}, "Bluetooth_Discoverable", "0"},
      {{{"controller_discoverable", 1}}, "Bluetooth_Discoverable", "0"},
      // Tokens that are no number, or too large, name no company.
      {{{"controller_vendorID", "zz"}}, "Bluetooth_Manufacturer", std::nullopt},
      {{{"controller_vendorID", "99999999999999999999 (x)"}},
       "Bluetooth_Manufacturer",
       std::nullopt},
      {{{"controller_vendorID", "010"}}, "Bluetooth_Manufacturer", "Motorola"},  // octal 8
      {{{"controller_vendorID", "010"}}, "Vendor_ID", "010"},
      {{{"controller_vendorID", 76}}, "Vendor_ID", std::nullopt},
      {{{"controller_chipset", json::array()}}, "Chipset", std::nullopt},
  };
  for (const Case& c : cases) {
    // The registry is empty, so whatever manufacturer appears can only come from the profiler's
    // record.
    const json radio = by_key(radio_of(json::object(), properties_record(c.properties).dump()));
    if (c.expected) {
      EXPECT_EQ(radio[c.key], *c.expected) << c.properties.dump();
    } else {
      EXPECT_FALSE(radio.contains(c.key)) << c.properties.dump();
    }
  }
  // The registry's vendor text comes first.
  const json radio =
      by_key(radio_of({{"io_registry",
                        {controller_entry({{"ActiveBluetoothControllerVendor", "Maker"},
                                           {"ManufacturerName", 15}})}}},
                      properties_record({{"controller_vendorID", "0x004C"}}).dump()));
  // The registry's number is still appended, but the company behind the profiler's 0x004C is not
  // used.
  EXPECT_EQ(radio["Bluetooth_Manufacturer"], "Maker (15)");
}

// Checks only that reading and serialising do not throw; what the resulting trees contain is left
// open.
TEST(BluetoothInfoTest, HostileProfilerOutputsAreSurvived) {
  json many = properties_record(json::object());
  // All 10000 entries carry the one address listed in the facts below and an acceptable vendor and
  // product, so they are not weeded out by an unknown address.
  for (int i = 0; i < 10000; ++i) {
    many["SPBluetoothDataType"][0]["device_connected"].push_back(
        {{"Device " + std::to_string(i),
          {{"device_address", "11:22:33:44:55:01"},
           {"device_vendorID", "0xFFFF"},
           {"device_productID", "0x1"}}}});
  }
  // A 2 MiB record with none of the expected members.
  const std::string big =
      "{\"SPBluetoothDataType\": [{\"pad\": \"" + std::string(2 * 1024 * 1024, 'x') + "\"}]}";
  // The shapes go wrong at different depths: the section, the record, its members, single devices
  // and single values. The last entry is not valid UTF-8 and passes its length explicitly, because
  // a constructor taking only the pointer would stop at the zero byte.
  const std::string outputs[] = {
      big,
      many.dump(),
      R"({"SPBluetoothDataType": {"controller_properties": {}}})",
      R"({"SPBluetoothDataType": [[]]})",
      R"({"SPBluetoothDataType": [{"controller_properties": [],
          "device_connected": {"a": 1}, "device_not_connected": [[], 5, {}]}]})",
      R"({"SPBluetoothDataType": [{"controller_properties": {"controller_vendorID": 5,
          "controller_productID": 6, "controller_discoverable": null},
          "device_connected": [{"x": 5}, {"y": {"device_vendorID": 5}}, {}]}]})",
      R"([1, 2, 3])",
      std::string("\xff\xfe\x00", 3),
  };
  const json facts =
      json::parse(R"({"bluetooth": {"devices": [{"address": "11:22:33:44:55:01"}]}})");
  for (const std::string& output : outputs) {
    bluetooth_host host(facts);
    // The script prints the whole output and then exits with 9, so a failing status is tested
    // together with each shape.
    host.profiler_prints(output, 9);
    // Declared outside the macro, whose statement has a scope of its own, so the next check can
    // use it. If the call throws, the item stays at type None and serialises to null.
    SysReport::Item item;
    EXPECT_NO_THROW(item = SysReport::NewReport()->GetBluetoothInfo()) << output.substr(0, 80);
    EXPECT_NO_THROW(SysReport::serialize(item));
    expect_nothing_live("hostile");
  }
}

}  // namespace
