/*
 * Checks that one report object can serve many threads at once. A single thread first collects a
 * reference result for each of four operations; eight threads then repeat them in mixed order and
 * count the results that differ. The host facts stay fixed throughout, so a difference can only
 * come from the calls disturbing each other.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "support/host_root.h"
#include "support/log_capture.h"
#include "sys_report/sys_report.h"

namespace {

using kelv::SysReport;
using nlohmann::json;

// Flattens the record into JSON so that two can be compared with ==. Lists keep their order, and
// an empty list leaves its key out.
json summary(const SysReport::HardwareInfo& info) {
  json out = {{"memoryMB", info.memoryMB}, {"motherboard", info.motherboard}};
  for (const auto& d : info.displays) {
    out["displays"].push_back({d.bitsPerPixel, d.width, d.height, d.refreshRate});
  }
  for (const auto& c : info.cpus) {
    out["cpus"].push_back({c.clockSpeedMHz, c.coreCount, c.family, c.name, c.architecture});
  }
  for (const auto& g : info.gpus) out["gpus"].push_back({g.adapterRAM, g.name, g.videoProcessor});
  return out;
}

TEST(ConcurrencyTest, ThreadsGetWhatOneThreadGets) {
  kelv::testing::host_root root(R"({
    "io_registry": [
      {"path": "IOService:/", "class": "IOPlatformExpertDevice",
       "properties": {"model": {"data": "694d6163362c3100"}, "manufacturer": {"data": "4d616b657200"}}},
      {"path": "IOService:/device", "class": "AppleUSBDevice", "properties": {"LocationID": 7}},
      {"path": "IOService:/hub/a", "class": "IOUSBDevice", "properties": {"locationID": 3}},
      {"path": "IOService:/hub/b", "class": "IOUSBDevice", "properties": {"locationID": 7},
       "parents": {"IOUSB": "IOService:/hub"}},
      {"path": "IOService:/hub", "class": "IOUSBHub", "properties": {"Device Speed": 2}}],
    "displays": [{"width": 640, "height": 480, "refresh_rate": 60, "pixel_encoding": "RRGGBB"}],
    "graphics_devices": [{"name": "GPU", "recommended_max_working_set_size": 1024}]})");
  kelv::testing::log_capture log;  // the hardware summary's lines stay out of the output
  const auto report = SysReport::NewReport();
  // A hand-made tree, so serialising is also tested without reading the platform.
  const SysReport::Item tree = {SysReport::ItemType::Device,
                                {},
                                {{SysReport::ItemType::Driver_Date, "86399", {}, {}},
                                 {SysReport::ItemType::Bluetooth_Powered_ON, "1", {}, {}}},
                                {}};
  const json device = SysReport::serialize(report->GetDeviceInfo("IOService:/device"));
  const json system = SysReport::serialize(report->GetSystemInfo());
  const json hardware = summary(report->GetHardwareInfo());
  const json serialized = SysReport::serialize(tree);
  // Pins the reference first, since threads could otherwise agree on an empty answer. The device's
  // location 7 matches hub/b and not hub/a, whose location is 3; the IOUSB parent of hub/b is
  // "hub", and its speed 2 reads "High Speed".
  ASSERT_EQ(device,
            json::parse(R"({"Device": {"Hub_Speed": "High Speed", "Parent_Name": "hub"}})"));
  ASSERT_EQ(system["Hardware"]["System_Model_Name"], "iMac (24-inch)");

  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value because the loop changes it while threads run. The
    // other captures are references, valid because every thread is joined before they go out of
    // scope.
    threads.emplace_back([&, t] {
      for (int call = 0; call < 1000; ++call) {
        bool same = true;
        // Adding the thread number staggers the threads, so at the same call count neighbours run
        // different operations. Each thread runs each operation 250 times.
        switch ((call + t) % 4) {
          case 0:
            same = SysReport::serialize(report->GetDeviceInfo("IOService:/device")) == device;
            break;
          case 1:
            same = SysReport::serialize(report->GetSystemInfo()) == system;
            break;
          case 2:
            same = summary(report->GetHardwareInfo()) == hardware;
            break;
          default:
            same = SysReport::serialize(tree) == serialized;
            break;
        }
        if (!same) ++mismatches;
      }
    });
  }
  // Joining first makes the count final before it is read.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
  sysreport_testing::expect_nothing_live("threads");
}

}  // namespace
