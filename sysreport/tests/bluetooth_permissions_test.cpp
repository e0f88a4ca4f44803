/*
 * Checks the text reported for the host's Bluetooth authorisation, through a new report for each
 * set of facts. The numbers 0 to 3 have their own texts and other numbers give "Unknown". A
 * missing value, or one that is not a number such as "3" in quotes, reads the same as 0.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/host_root.h"
#include "sys_report/sys_report.h"

namespace {

TEST(BluetoothPermissionsTest, AuthorisationAsText) {
  const std::pair<std::optional<std::string>, const char*> cases[] = {
      {std::nullopt, "Not determined"},
      {R"({})", "Not determined"},
      {R"({"bluetooth": {}})", "Not determined"},
      {R"({"bluetooth": {"authorization": 0}})", "Not determined"},
      {R"({"bluetooth": {"authorization": 1}})", "Restricted"},
      {R"({"bluetooth": {"authorization": 2}})", "Denied"},
      {R"({"bluetooth": {"authorization": 3}})", "Allowed always"},
      {R"({"bluetooth": {"authorization": 4}})", "Unknown"},
      {R"({"bluetooth": {"authorization": -1}})", "Unknown"},
      {R"({"bluetooth": {"authorization": "3"}})", "Not determined"},
  };
  for (const auto& [facts, expected] : cases) {
    // Lives for one pass of the loop, so one case's facts are gone before the next are installed.
    kelv::testing::host_root root(facts);
    EXPECT_EQ(kelv::SysReport::NewReport()->GetBluetoothPermissions(), expected)
        << facts.value_or("(no host facts)");
  }
}

}  // namespace
