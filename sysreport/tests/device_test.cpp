/*
 * Asks a fresh SysReport for the hub behind a USB device, for the FileVault status and for Wi-Fi,
 * and compares the answers with fixed expectations. A device case takes a new copy of one JSON
 * registry, lets the case change it and installs it through host_root before the report is
 * created. A FileVault case registers a program whose output the report then reads. Fixture, log
 * capture and tool are scoped objects, so they must be alive when the report is asked.
 */
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "compat/core/host.h"
#include "compat/fdesetup/fdesetup.h"
#include "fixtures.h"
#include "support/files.h"
#include "support/host_root.h"
#include "support/log_capture.h"
#include "support/scratch.h"
#include "support/shell.h"
#include "sys_report/sys_report.h"

namespace {

using kelv::SysReport;
using nlohmann::json;
using sysreport_testing::expect_nothing_live;

// Must stay the same text as the path of the first registry entry, because entry() finds entries
// by exact path.
constexpr char kDevicePath[] = "IOService:/port@1/device";

// A device entry carrying its location, two USB devices of which the second is at that location,
// and the second one's parent hub.
json usb_registry() {
  // The device entry spells its key "LocationID", while the USB devices spell it "locationID".
  // Before the matching device come one with another location and one without properties, so a
  // search that stops at the first IOUSBDevice fails the first case.
  return json::parse(R"([
    {"path": "IOService:/port@1/device", "class": "AppleUSBDevice",
     "properties": {"LocationID": 336592896}},
    {"path": "IOService:/other", "class": "IOUSBDevice", "properties": {"locationID": 1},
     "parents": {"IOUSB": "IOService:/hub"}},
    {"path": "IOService:/nameless", "class": "IOUSBDevice"},
    {"path": "IOService:/hub/device", "class": "IOUSBDevice",
     "properties": {"locationID": 336592896}, "parents": {"IOUSB": "IOService:/hub"}},
    {"path": "IOService:/hub", "class": "IOUSBHub", "name": "Registry Hub",
     "properties": {"Device Speed": 5, "kUSBProductString": "Hub"}}])");
}

// Returns a reference into the caller's registry, so a case edits the copy that is installed
// afterwards. A mistyped path throws and fails the test instead of leaving the fixture unchanged.
json& entry(json& registry, const std::string& path) {
  for (auto& item : registry) {
    if (item["path"] == path) return item;
  }
  throw std::logic_error("no fixture entry " + path);
}

TEST(DeviceTest, DescribesTheHubAUsbDeviceHangsFrom) {
  // "IOService:/" has 11 characters, and 11 + 501 = 512. Cutting one character gives 511, the
  // longest path the cases expect to be found; at 512 the answer is Unknown although the entry
  // exists.
  const std::string long_path = "IOService:/" + std::string(501, 'p');  // 512 bytes
  const std::string longest_path = long_path.substr(0, 511);
  struct Case {
    const char* trace;
    std::function<void(json&)> change;
    std::string path;
    const char* expected;
  };
  const Case cases[] = {
      {"the second device matches", [](json&) {}, kDevicePath,
       R"({"Device": {"Hub_Speed": "Super Speed Plus By 2", "Parent_Name": "Hub"}})"},
      {"unknown path", [](json&) {}, "IOService:/nothing", R"({"Unknown": ""})"},
      {"entry without LocationID",
       [](json& r) { entry(r, kDevicePath)["properties"].erase("LocationID"); }, kDevicePath,
       R"({"Unknown": ""})"},
      {"no USB device at that location",
       [](json& r) { entry(r, "IOService:/hub/device")["properties"]["locationID"] = 2; },
       kDevicePath, R"({"Unknown": ""})"},
      {"no USB device at all",
       [](json& r) {
         // Renames the three IOUSBDevice entries. The entry at kDevicePath has class
         // AppleUSBDevice and stays, so its location can still be read and only the search for a
         // matching USB device comes up empty.
         for (auto& item : r) {
           if (item["class"] == "IOUSBDevice") item["class"] = "IOUSBInterface";
         }
       },
       kDevicePath, R"({"Unknown": ""})"},
      {"a path of 512 bytes", [&](json& r) { entry(r, kDevicePath)["path"] = long_path; },
       long_path, R"({"Unknown": ""})"},
      {"a path of 511 bytes", [&](json& r) { entry(r, kDevicePath)["path"] = longest_path; },
       longest_path, R"({"Device": {"Hub_Speed": "Super Speed Plus By 2", "Parent_Name": "Hub"}})"},
      {"a location past 31 bits is compared unsigned",
       [](json& r) {
         // As 32-bit patterns 4294967295 and -1 are both 0xFFFFFFFF, so the two locations match
         // although one is written as a negative number.
         entry(r, kDevicePath)["properties"]["LocationID"] = 4294967295u;
         entry(r, "IOService:/hub/device")["properties"]["locationID"] = -1;
       },
       kDevicePath, R"({"Device": {"Hub_Speed": "Super Speed Plus By 2", "Parent_Name": "Hub"}})"},
      {"speed 6 is not listed",
       [](json& r) { entry(r, "IOService:/hub")["properties"]["Device Speed"] = 6; }, kDevicePath,
       R"({"Device": {"Parent_Name": "Hub"}})"},
      {"an empty product text names nothing",
       [](json& r) { entry(r, "IOService:/hub")["properties"]["kUSBProductString"] = ""; },
       kDevicePath, R"({"Device": {"Hub_Speed": "Super Speed Plus By 2"}})"},
      {"no product text: the registry name",
       [](json& r) { entry(r, "IOService:/hub")["properties"].erase("kUSBProductString"); },
       kDevicePath, R"({"Device": {"Hub_Speed": "Super Speed Plus By 2",
                                   "Parent_Name": "Registry Hub"}})"},
      {"a product text beyond ASCII",
       [](json& r) { entry(r, "IOService:/hub")["properties"]["kUSBProductString"] = "Köln-Hub"; },
       kDevicePath, R"({"Device": {"Hub_Speed": "Super Speed Plus By 2",
                                   "Parent_Name": "Köln-Hub"}})"},
      // A device group without children converts to null.
      {"no parent", [](json& r) { entry(r, "IOService:/hub/device").erase("parents"); },
       kDevicePath, "null"},
  };
  for (const Case& c : cases) {
    // A new copy for each case, so one case's changes do not reach the next.
    json registry = usb_registry();
    c.change(registry);
    kelv::testing::host_root root(json{{"io_registry", registry}}.dump());
    kelv::testing::log_capture log;
    const auto item = SysReport::NewReport()->GetDeviceInfo(c.path);
    EXPECT_EQ(SysReport::serialize(item), json::parse(c.expected)) << c.trace;
    // A device that is not found is an ordinary answer, so the failing cases must leave the log
    // empty too.
    EXPECT_EQ(log.take(), "") << c.trace;
    expect_nothing_live(c.trace);
  }
}

// Points the disk-encryption tool at a program of the test's own for the life of the object.
class fdesetup_tool {
 public:
  // The destructor registers the constant `tool`, not whatever was registered before, so these
  // objects should not be nested.
  explicit fdesetup_tool(const std::string& program) {
    kelv::compat::fdesetup::register_tool(program);
  }
  ~fdesetup_tool() { kelv::compat::fdesetup::register_tool(kelv::compat::fdesetup::tool); }
};

TEST(DeviceTest, FileVaultIsOnOnlyForTheToolsExactAnswer) {
  kelv::testing::scratch_dir dir;
  struct Case {
    const char* script;
    bool on;
  };
  // The answer counts only as a whole: the text, its newline and nothing after it. The first
  // script also checks its arguments and prints nothing unless it is called with the single word
  // status. The bytes \303\050 are a UTF-8 lead byte without its continuation byte.
  const Case cases[] = {
      {R"([ "$#" = 1 ] && [ "$1" = status ] && printf 'FileVault is On.\n')", true},
      {R"(printf 'FileVault is On.')", false},
      {R"(printf 'FileVault is On.\nFileVault is Off.\n')", false},
      {R"(printf 'FileVault is Off.\n')", false},
      {R"(printf '\303\050')", false},
      {R"(printf '')", false},
      {R"(printf 'FileVault is On.\n' >&2)", false},
      // Far more than a pipe holds, then a failure: drained, and the status is not read.
      {R"(head -c 2097152 /dev/zero | tr '\000' x; exit 3)", false},
  };
  int number = 0;
  for (const Case& c : cases) {
    const std::string script = dir / ("tool" + std::to_string(number++));
    // The #! line lets the file be started as a program, which also needs the execute permission
    // set next.
    kelv::testing::write_file(script, std::string("#!/bin/sh\n") + c.script + "\n");
    kelv::testing::shell("chmod 755 " + kelv::testing::quote(script));
    fdesetup_tool tool(script);
    EXPECT_EQ(SysReport::NewReport()->GetFileVaultStatus(), c.on) << c.script;
  }
}

TEST(DeviceTest, FileVaultIsOffWhenTheToolCannotStart) {
  kelv::testing::scratch_dir dir;
  // The directory exists but the file does not, so starting the program fails.
  fdesetup_tool tool(dir / "no-such-tool");
  kelv::testing::log_capture log;
  EXPECT_FALSE(SysReport::NewReport()->GetFileVaultStatus());
  // The warning names /usr/bin/fdesetup even though another program is registered here.
  EXPECT_EQ(log.take(),
            "warning|SysReportImpl::GetFileVaultStatus: /usr/bin/fdesetup could not "
            "be started\n");
}

TEST(DeviceTest, FileVaultFromTheStandInToolAgreesWithTheBlockDevices) {
  fdesetup_tool tool(KELV_FDESETUP_TOOL);
  int crypt = -1;
  // The status of a pipeline is that of its last command, so crypt becomes 0 only when grep finds
  // a line that is exactly "crypt" among the devices beneath the root file system. Without any
  // such line the expected answer is false.
  kelv::testing::shell_output(
      "lsblk -nso TYPE \"$(findmnt -nvo SOURCE /)\" 2>/dev/null | grep -qx crypt", &crypt);
  EXPECT_EQ(SysReport::NewReport()->GetFileVaultStatus(), crypt == 0);
}

TEST(DeviceTest, WifiIsNeverReported) {
  const auto item = SysReport::NewReport()->GetWifiInfo();
  // A None item converts to null, which is what a default json() holds.
  EXPECT_EQ(item.type, SysReport::ItemType::None);
  EXPECT_EQ(SysReport::serialize(item), json());
}

}  // namespace
