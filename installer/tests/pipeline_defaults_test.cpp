/*
 * Runs a separate probe program against a temporary host root and checks the JSON array it prints,
 * position by position. The test first writes a services file and a feature registry below that
 * root, then passes the registry's path to the probe. Expected values come partly from literals
 * and partly from the same configuration accessors the test can call itself.
 */
#include "installer/src/pipeline_defaults.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "dalvo/servers.h"
#include "support/host_root.h"
#include "support/shell.h"

namespace {

using kelv::testing::quote;

// Parsing runs with exceptions off, so output that is not JSON gives a discarded value. The
// is_array check in the test catches that before anything is indexed.
nlohmann::json probe(const std::string& features = {}) {
  const std::string output = kelv::testing::shell_output(
      quote(KELV_PIPELINE_DEFAULTS_PROBE) + (features.empty() ? "" : " " + quote(features)));
  return nlohmann::json::parse(output, nullptr, false);
}

TEST(PipelineDefaults, RecordComesFromTheTablesAndTheFlags) {
  kelv::testing::host_root root;
  // The setting file counts only when root owns it; otherwise the built-in hosts stay.
  const bool trusted = ::geteuid() == 0;
  const std::string host = "https://pipeline.example.invalid";
  const std::string second = "https://127.0.0.1:8443";
  root.write("etc/kelv/services.json",
             R"({"pipeline_allowed_hosts": [")" + host + R"(", ")" + second + R"("]})");
  ASSERT_EQ(0, ::chmod((root / "etc/kelv/services.json").c_str(), 0644));
  root.write("features.json", R"({"featureFlags": ["xdelta_enabled", "unrelated_enabled"]})");

  const auto fields = probe(root / "features.json");
  ASSERT_TRUE(fields.is_array()) << fields;
  ASSERT_EQ(13u, fields.size());
  EXPECT_EQ(root / "Users/Shared/KelvPilvex", fields[0]);
  EXPECT_EQ("pilvex3", fields[1]);
  EXPECT_EQ("public", fields[2]);
  // Field 3 must be the first host of this list and field 8 the whole list, so both follow the
  // same choice.
  const std::vector<std::string> hosts =
      trusted ? std::vector<std::string>{host, second}
              : kelv::configuration::servers::pipeline_allowed_hosts();
  EXPECT_EQ(hosts[0], fields[3]);
  EXPECT_EQ("", fields[4]);
  EXPECT_EQ("12.0.0", fields[5]);
  EXPECT_EQ(kelv::configuration::servers::current_public_key(), fields[6]);
  EXPECT_EQ(kelv::configuration::servers::next_public_key(), fields[7]);
  EXPECT_TRUE(fields[6].get<std::string>().starts_with("-----BEGIN PUBLIC KEY-----"));
  EXPECT_EQ(nlohmann::json(hosts), fields[8]);
  // Only the second switch is on: xdelta_enabled sets it, and unrelated_enabled changes none of
  // the three.
  EXPECT_EQ(nlohmann::json({false, true, false}), fields[9]);
  EXPECT_EQ(true, fields[10]);
  EXPECT_EQ(false, fields[11]);
  EXPECT_EQ(true, fields[12]);

  // Without a registry every switch is off.
  EXPECT_EQ(nlohmann::json({false, false, false}), probe()[9]);
}

}  // namespace
