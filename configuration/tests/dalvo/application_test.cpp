/*
 * Pins the minimum OS version string and checks how the version number is read from a JSON record
 * under a host root. One table drives the record cases: the record is written or left absent, the
 * version is read while a log capture is live, and both the value and the logged warnings are
 * compared.
 */
#include "dalvo/application.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "support/host_root.h"
#include "support/log_capture.h"

namespace {

using kelv::configuration::application;

TEST(ApplicationTest, MinimumSupportedOsVersion) {
  EXPECT_EQ(application::minimum_supported_os_version(), "12.0.0");
}

TEST(ApplicationTest, VersionNumberReadsEitherFormOfTheCurrentRecord) {
  kelv::testing::host_root root;
  const std::string record = "Users/Shared/KelvPilvex/current.json";
  const std::string parse_warning = "warning|Couldn't parse json string to proto: Error code: 3 ";
  const struct {
    const char* what;
    const char* text;  // nullptr: no file
    std::string version;
    int warnings;
  } cases[] = {
      {"current form",
       R"({"version": "3.1.4", "buildId": "b", "depots": [{"name": "kelvpilvex",
           "state": "PRESENT", "signatures": {"version": 1, "signatures": [{"signature": "ab"}]}}]})",
       "3.1.4", 0},
      {"legacy form",
       R"({"version": "2.0.1", "depots": [{"name": "kelvpilvex",
           "signatures": {"version": 1, "signatures": ["ab", "cd"]}}]})",
       "2.0.1", 1},
      {"unknown members", R"({"version": "4.0.0", "somethingNew": {"x": 1}, "lockdownName": "l"})",
       "4.0.0", 0},
      {"no file", nullptr, "", 0},
      {"empty file", "", "", 0},
      {"not json", "not json", "", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The rows share one host root, so the previous row's file has to go first; otherwise "no
    // file" would still find the 4.0.0 record.
    std::remove((root / record).c_str());
    if (c.text != nullptr) root.write(record, c.text);
    kelv::testing::log_capture log;
    EXPECT_EQ(application::version_number(), c.version);
    // A record may span lines (the parser quotes the text it stopped at): count record starts.
    int records = 0, warnings = 0;
    for (const auto& line : log.lines()) {
      if (std::regex_search(line, std::regex("^(trace|debug|info|warning|error|critical)\\|"))) {
        ++records;
        warnings += line.starts_with(parse_warning) ? 1 : 0;
      }
    }
    // Records of every level are counted as well as parse warnings, so an extra record of another
    // kind also fails the row.
    EXPECT_EQ(records, c.warnings) << log.take();
    EXPECT_EQ(warnings, c.warnings);
  }
}

}  // namespace
