/*
 * Runs the shared proxy table against get_system_proxy_for_query with this library's warning
 * texts, then checks the ProxyConfig record and the scheme lookup on their own.
 */
#include "proxy_settings/proxy_settings.h"

#include <gtest/gtest.h>

#include "support/proxy_cases.h"

namespace ps = kelv::util::proxy_settings;

namespace {

// Keeps only the host text and the validity, the two things the table compares.
kelv::testing::Answer lookup(const std::string& url) {
  kelv::testing::Answer answer;
  for (const auto& p : ps::get_system_proxy_for_query(url))
    answer.emplace_back(p.host(), p.is_valid());
  return answer;
}

TEST(ProxySettingsTest, TableWithItsOwnTexts) {
  kelv::testing::check_proxy_table(
      lookup,
      {"SCDynamicStoreCopyProxies returned NULL\n", "Missing PAC URL\n", "Invalid PAC URL\n",
       "Execution of PAC script failed.\n", "Unsupported protocol type\n"});
}

TEST(ProxySettingsTest, RecordAndProtocolName) {
  EXPECT_EQ(ps::ProxyConfig::from_host_and_port("h", 65535, "u", "p").host(), "h:65535");
  EXPECT_EQ(ps::ProxyConfig::from_host_and_port("h", 0, "", "").host(), "h");
  EXPECT_TRUE(ps::ProxyConfig("h", "u", "p").is_valid());
  EXPECT_FALSE(ps::ProxyConfig().is_valid());
  EXPECT_TRUE(ps::ProxyConfig("", "", "") != ps::ProxyConfig());
  EXPECT_TRUE(ps::ProxyConfig("h", "u", "p") != ps::ProxyConfig("h", "u", "q"));
  EXPECT_FALSE(ps::ProxyConfig("h", "u", "p") != ps::ProxyConfig("h", "u", "p"));
  for (auto [url, name] : {std::pair{"http://x", "http"},
                           {"HTTPS://x", "https"},
                           {"ftp://x", "ftp"},
                           {"file:///x", ""},
                           {"", ""},
                           {"xhttp://", ""}}) {
    EXPECT_EQ(ps::get_protocol_str(url), name) << url;
  }
}

}  // namespace
