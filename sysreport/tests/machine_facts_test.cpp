/*
 * Compares the operating system, system and hardware answers of SysReport with two sources: facts
 * written into a host_root fixture, and facts read from the running Linux machine through /sys,
 * /proc and shell commands. Where the fixture is silent, the test works out the expected value
 * from the machine itself, so it holds on different hosts. The fixture has to be installed before
 * the report is asked. Lookups that touch the registry end with a check that no object is left
 * unreleased.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "fixtures.h"
#include "support/host_root.h"
#include "support/log_capture.h"
#include "support/shell.h"
#include "sys_report/sys_report.h"

namespace {

using kelv::SysReport;
using nlohmann::json;
using sysreport_testing::expect_nothing_live;
using sysreport_testing::hex;
using T = SysReport::ItemType;

// A host facts file whose platform expert device holds `properties`.
std::string platform_expert(const json& properties) {
  // An initializer list made up of pairs that start with a text becomes a JSON object. The
  // additional pair of braces around the three members makes "io_registry" an array with one
  // entry.
  return json{{"io_registry",
               {{{"path", "IOService:/"},
                 {"class", "IOPlatformExpertDevice"},
                 {"properties", properties}}}}}
      .dump();
}

TEST(MachineFactsTest, OperatingSystemVersionHasThreeNumbers) {
  // Only two numbers are given; the third is reported as 0, so 12.6 becomes 12.6.0.
  kelv::testing::host_root root(R"({"os_version": "12.6"})");
  const auto report = SysReport::NewReport();
  EXPECT_EQ(SysReport::serialize(report->GetOsInfo()),
            json::parse(R"({"Operating_System": {"Type": "macOS", "Version": "12.6.0"}})"));
}

TEST(MachineFactsTest, SystemInfoReadsThePlatformExpertDevice) {
  // The explicit length of 15 keeps the closing NUL after the 14 characters; built from the
  // literal alone, the string would stop before it.
  const std::string model = hex(std::string("MacBookPro15,1\0", 15));
  struct Case {
    const char* trace;
    json properties;
    json expected;
  };
  // A byte block is read up to its first NUL, or to its end when it has none: 14 bytes of "Maker
  // Co.", NUL and "junk" give "Maker Co.". The bytes ff fe cannot occur in UTF-8, and then only
  // the maker is left out. The delimiter j is needed because the names contain a closing
  // parenthesis followed by a quote, which would end a plain raw string.
  const Case cases[] = {
      {"maker and model",
       {{"manufacturer", {{"data", hex(std::string("Maker Co.\0junk", 14))}}},
        {"model", {{"data", model}}}},
       json::parse(R"j({"Hardware": {"System_Manufacturer": "Maker Co.",
                      "System_Model_ID": "MacBookPro15,1",
                      "System_Model_Name": "MacBook Pro (15-inch, Touchbar, Mid-2018)"}})j")},
      {"no maker",
       {{"model", {{"data", model}}}},
       json::parse(R"j({"Hardware": {"System_Model_ID": "MacBookPro15,1",
                      "System_Model_Name": "MacBook Pro (15-inch, Touchbar, Mid-2018)"}})j")},
      {"maker not UTF-8, unknown model without a NUL",
       {{"manufacturer", {{"data", "fffe"}}}, {"model", {{"data", hex("Mac99,9")}}}},
       json::parse(R"j({"Hardware": {"System_Model_ID": "Mac99,9",
                      "System_Model_Name": "Unknown"}})j")},
      // A hardware group without children converts to null.
      {"a text where a byte block belongs", {{"manufacturer", "Maker Co."}}, json(nullptr)},
      {"neither", json::object(), json(nullptr)},
  };
  for (const Case& c : cases) {
    kelv::testing::host_root root(platform_expert(c.properties));
    const auto item = SysReport::NewReport()->GetSystemInfo();
    // The type is Hardware even where the group has no children and converts to null.
    EXPECT_EQ(item.type, T::Hardware) << c.trace;
    EXPECT_EQ(SysReport::serialize(item), c.expected) << c.trace;
    expect_nothing_live(c.trace);
  }

  // The three children come in order: maker, identifier, name.
  kelv::testing::host_root root(platform_expert(cases[0].properties));
  // JSON members are sorted by key, so the order of the children can only be checked on the item
  // itself.
  const auto item = SysReport::NewReport()->GetSystemInfo();
  ASSERT_EQ(item.children.size(), 3u);
  EXPECT_EQ(item.children[0].type, T::System_Manufacturer);
  EXPECT_EQ(item.children[1].type, T::System_Model_ID);
  EXPECT_EQ(item.children[2].type, T::System_Model_Name);
  EXPECT_EQ(item.children[2].value, "MacBook Pro (15-inch, Touchbar, Mid-2018)");
}

TEST(MachineFactsTest, WithoutAFixtureTheMachineAndTheHostFactsAnswer) {
  // The fixture gives a model but no registry, so the maker is expected from the machine's DMI
  // data.
  kelv::testing::host_root root(R"({"model": "iMac6,1"})");
  // Where this file cannot be read, vendor stays empty and no maker is expected.
  std::ifstream vendor_file("/sys/class/dmi/id/sys_vendor");
  std::string vendor;
  std::getline(vendor_file, vendor);
  while (!vendor.empty() && vendor.back() == ' ') vendor.pop_back();

  json expected = {{"System_Model_ID", "iMac6,1"}, {"System_Model_Name", "iMac (24-inch)"}};
  if (!vendor.empty()) expected["System_Manufacturer"] = vendor;
  EXPECT_EQ(SysReport::serialize(SysReport::NewReport()->GetSystemInfo()),
            json({{"Hardware", expected}}));
  expect_nothing_live("machine");
}

std::size_t count_lines(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

TEST(MachineFactsTest, HardwareSummaryFromTheMachineAndTheHostFacts) {
  // The second display has no pixel encoding and a negative rate, and the third graphics device
  // has no name, to show what stands in for such values.
  kelv::testing::host_root root(R"({
    "displays": [
      {"width": 1512, "height": 982, "refresh_rate": 59.94,
       "pixel_encoding": "--------RRRRRRRRGGGGGGGGBBBBBBBB"},
      {"width": 800, "height": 600, "refresh_rate": -1}],
    "graphics_devices": [
      {"name": "First GPU", "recommended_max_working_set_size": 2147483648},
      {"name": "Second GPU", "recommended_max_working_set_size": 6442450944},
      {"recommended_max_working_set_size": 8589934592}]})");
  kelv::testing::log_capture log;
  const auto report = SysReport::NewReport();
  // The second call on the same report must give the same lists and log the same lines again, so
  // nothing may pile up between calls.
  for (int call = 0; call < 2; ++call) {
    const auto info = report->GetHardwareInfo();
    const auto lines = log.lines();
    // Empties the capture, so that the next turn counts only its own lines.
    log.take();
    EXPECT_EQ(count_lines(lines,
                          "info|SysReportImpl::GetHardwareInfo: machdep.tsc.frequency "
                          "isn't available"),
              1u);
    EXPECT_EQ(count_lines(lines,
                          "info|SysReportImpl::GetHardwareInfo: hw.cpufamily isn't "
                          "available"),
              1u);

    ASSERT_EQ(info.displays.size(), 2u);
    // The encoding text has 32 characters, and its 8 dashes count as well as the 24 colour
    // letters.
    EXPECT_EQ(info.displays[0].bitsPerPixel, 32u);
    EXPECT_EQ(info.displays[0].width, 1512u);
    EXPECT_EQ(info.displays[0].height, 982u);
    // The fraction is cut off, not rounded: 59.94 gives 59.
    EXPECT_EQ(info.displays[0].refreshRate, 59u);
    EXPECT_EQ(info.displays[1].bitsPerPixel, 0u);
    EXPECT_EQ(info.displays[1].refreshRate, 0u);

    ASSERT_EQ(info.gpus.size(), 3u);
    EXPECT_EQ(info.gpus[0].adapterRAM, 2147483648u);
    EXPECT_EQ(info.gpus[0].name, "First GPU");
    EXPECT_EQ(info.gpus[1].adapterRAM, 4294967295u);  // 6 GiB: not its low 32 bits (2 GiB)
    EXPECT_EQ(info.gpus[2].adapterRAM, 4294967295u);  // 8 GiB: not its low 32 bits (0)
    EXPECT_EQ(info.gpus[2].name, "");

    ASSERT_EQ(info.cpus.size(), 1u);
    const auto& cpu = info.cpus[0];
    EXPECT_EQ(cpu.clockSpeedMHz, 0u);
    EXPECT_EQ(cpu.family, 0u);
    EXPECT_EQ(cpu.architecture, "");
    // lscpu prints one line per logical processor. Dropping repeated pairs of core and socket
    // leaves the physical cores: 4 cores with 2 threads each print 8 lines and count as 4.
    const std::string cores =
        kelv::testing::shell("lscpu -p=core,socket 2>/dev/null | grep -v '^#' | sort -u | wc -l");
    // Without usable lscpu output the count is 0 and there is nothing to compare with.
    if (!cores.empty() && std::stoul(cores) > 0) {
      EXPECT_EQ(cpu.coreCount, std::stoul(cores));
    }
    const std::string brand = kelv::testing::shell(
        "sed -n 's/^model name[[:space:]]*: *//p' /proc/cpuinfo | head -n 1 | sed "
        "'s/[[:space:]]*$//'");
    EXPECT_EQ(cpu.name, brand);
    // The message is expected exactly when /proc/cpuinfo names no model; the processor's name is
    // then empty.
    EXPECT_EQ(count_lines(lines,
                          "info|SysReportImpl::GetHardwareInfo: machdep.cpu.brand_string "
                          "isn't available"),
              brand.empty() ? 1u : 0u);

    const unsigned long long pages = std::stoull(kelv::testing::shell("getconf _PHYS_PAGES"));
    const unsigned long long page = std::stoull(kelv::testing::shell("getconf PAGESIZE"));
    // Shifting by 20 turns bytes into MiB: 4194304 pages of 4096 bytes are 17179869184 bytes, or
    // 16384.
    EXPECT_EQ(info.memoryMB, (pages * page) >> 20);
    EXPECT_EQ(info.motherboard, "");
  }
  expect_nothing_live("hardware");
}

TEST(MachineFactsTest, EmptyHostFactsGiveNoDisplayAndNoGraphicsDevice) {
  kelv::testing::host_root root("{}");
  kelv::testing::log_capture log;  // the unreadable processor values are logged
  const auto info = SysReport::NewReport()->GetHardwareInfo();
  EXPECT_TRUE(info.displays.empty());
  EXPECT_TRUE(info.gpus.empty());
  // The processor entry is present even when the host facts are empty, and the memory still comes
  // from the machine.
  EXPECT_EQ(info.cpus.size(), 1u);
  EXPECT_GT(info.memoryMB, 0u);
}

}  // namespace
