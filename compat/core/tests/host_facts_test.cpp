/*
 * Exercises how host facts are loaded from JSON under a host root, kept until a reload, and
 * replaced by defaults when missing or malformed. The facts tests put a host_root in place first,
 * then call host_facts() and compare the fields of the value returned. The version parser is
 * tested apart from them, on a table of texts.
 */
#include "compat/core/host_facts.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/host_root.h"
#include "support/log_capture.h"
#include "support/nobody.h"

using kelv::compat::host_facts;
using kelv::compat::parse_os_version;

TEST(HostFactsTest, MissingFileGivesTheDefaults) {
  kelv::testing::host_root root;
  const auto facts = host_facts();
  EXPECT_EQ(facts.os_version.major, 13);
  EXPECT_EQ(facts.os_version.minor, 6);
  EXPECT_EQ(facts.os_version.patch, 0);
  EXPECT_EQ(facts.os_name, "Darwin");
  EXPECT_EQ(facts.serial_number, "");
  EXPECT_EQ(facts.model, "");
  EXPECT_FALSE(facts.console_user);
  EXPECT_EQ(facts.product_lookup_host, "");
  EXPECT_EQ(facts.document, "{}");
  // The machine id shaped as an upper-case UUID, when this machine has one.
  std::ifstream id("/etc/machine-id");
  std::string machine_id;
  // 32 digits and four hyphens make 36 characters; in the grouping 8-4-4-4-12 the hyphens fall at
  // 8, 13, 18 and 23. A machine whose id has another length skips the check.
  if (std::getline(id, machine_id) && machine_id.size() == 32) {
    ASSERT_EQ(facts.platform_uuid.size(), 36u);
    EXPECT_EQ(facts.platform_uuid[8], '-');
    EXPECT_EQ(facts.platform_uuid[23], '-');
    std::string digits;
    for (char c : facts.platform_uuid) {
      if (c != '-') digits.push_back(static_cast<char>(std::tolower(c)));
    }
    EXPECT_EQ(digits, machine_id);
  }
  EXPECT_FALSE(facts.proxies);
}

TEST(HostFactsTest, ReadsEveryKeyOnceUntilReloaded) {
  kelv::testing::host_root root;
  root.write_facts(R"({"os_version": "12.6.1", "os_name": "Darwin", "platform_uuid": "U-1",
    "serial_number": "C02X", "model": "Mac14,2", "console_user": "anna",
    "product_lookup_host": "lookup.example", "proxies": {"HTTPEnable": 1}})");
  auto facts = host_facts();
  EXPECT_EQ(facts.os_version.major, 12);
  EXPECT_EQ(facts.os_version.patch, 1);
  EXPECT_EQ(facts.platform_uuid, "U-1");
  EXPECT_EQ(facts.serial_number, "C02X");
  EXPECT_EQ(facts.model, "Mac14,2");
  EXPECT_EQ(facts.console_user, "anna");
  EXPECT_EQ(facts.product_lookup_host, "lookup.example");
  // The JSON written above has a space after each colon and the text looked for has none:
  // `document` is expected in compact form, not as the bytes of the file.
  EXPECT_NE(facts.document.find(R"("proxies":{"HTTPEnable":1})"), std::string::npos);
  ASSERT_TRUE(facts.proxies);
  EXPECT_EQ(facts.proxies->dump(), R"({"HTTPEnable":1})");

  // Written behind the layer's back: the first load stays until reload_host_facts().
  const unsigned long loads = kelv::compat::host_facts_loads();
  // The temporary stream is destroyed at the end of this statement, so the new text is flushed and
  // closed before the reads below.
  std::ofstream(root / "etc/kelv/host.json") << R"({"console_user": null})";
  // A hundred calls must leave the load counter alone; the explicit reload then adds exactly one,
  // and a null user reads as no user.
  for (int i = 0; i < 100; ++i) EXPECT_EQ(host_facts().console_user, "anna");
  EXPECT_EQ(kelv::compat::host_facts_loads(), loads);
  kelv::compat::reload_host_facts();
  EXPECT_FALSE(host_facts().console_user);
  EXPECT_EQ(kelv::compat::host_facts_loads(), loads + 1);
}

// Roots nest: the inner one takes over for its scope and the first is current again after it, so
// facts kept for one root must not answer for another.
TEST(HostFactsTest, AnotherHostRootIsReadAfresh) {
  kelv::testing::host_root first(R"({"serial_number": "FIRST"})");
  EXPECT_EQ(host_facts().serial_number, "FIRST");
  {
    kelv::testing::host_root second(R"({"serial_number": "SECOND"})");
    EXPECT_EQ(host_facts().serial_number, "SECOND");
  }
  EXPECT_EQ(host_facts().serial_number, "FIRST");
}

TEST(HostFactsTest, WrongValuesAreLoggedAndReplacedByTheDefaults) {
  kelv::testing::host_root root;
  struct Case {
    // `logged` is a fragment looked for anywhere in the message; entries ending in "in " stop
    // there because what follows is not pinned.
    std::string json, logged;
  };
  const Case cases[] = {
      {R"({"os_version": "12.x"})", R"(malformed "os_version" "12.x")"},
      {R"({"os_version": "1.2.3.4"})", R"(malformed "os_version" "1.2.3.4")"},
      {R"({"os_version": 12})", R"("os_version" in )"},
      {R"({"console_user": 5})", R"("console_user" in )"},
      {R"({"model": ["x"]})", R"("model" in )"},
      {"[1, 2]", "is not a JSON object"},
      {"{ nope", "is not a JSON object"},
  };
  for (const auto& c : cases) {
    root.write_facts(c.json);
    // The capture must exist before host_facts() is called, since the error is expected from that
    // read.
    kelv::testing::log_capture log;
    const auto facts = host_facts();
    const std::string logged = log.take();
    EXPECT_NE(logged.find(c.logged), std::string::npos) << c.json << " -> " << logged;
    // rfind from position 0 can match only at the front, which makes this a starts-with check.
    EXPECT_EQ(logged.rfind("error|", 0), 0u) << c.json;
    // The same defaults hold for each case, because every text spoils at most one key and sets no
    // other.
    EXPECT_EQ(facts.os_version.major, 13) << c.json;
    EXPECT_FALSE(facts.console_user) << c.json;
    EXPECT_EQ(facts.model, "") << c.json;
  }
}

// Leading zeros are accepted ("011.00.1" is 11, 0, 1) and missing parts count as 0. Empty parts, a
// sign, a leading blank, a fourth part and a ten-digit major are refused.
TEST(HostFactsTest, OsVersionForms) {
  struct Case {
    std::string text;
    bool valid;
    long major, minor, patch;
  };
  const Case cases[] = {
      {"12.6.1", true, 12, 6, 1},   {"13", true, 13, 0, 0},    {"10.15", true, 10, 15, 0},
      {"011.00.1", true, 11, 0, 1}, {"", false, 0, 0, 0},      {"12.", false, 0, 0, 0},
      {".1", false, 0, 0, 0},       {"1..2", false, 0, 0, 0},  {"1.2.3.4", false, 0, 0, 0},
      {"-1.0", false, 0, 0, 0},     {" 12.0", false, 0, 0, 0}, {"9999999999.0", false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_os_version(c.text);
    ASSERT_EQ(parsed.has_value(), c.valid) << c.text;
    // Refused rows have no version to compare, so their zeros are not read.
    if (!parsed) continue;
    EXPECT_EQ(parsed->major, c.major) << c.text;
    EXPECT_EQ(parsed->minor, c.minor) << c.text;
    EXPECT_EQ(parsed->patch, c.patch) << c.text;
  }
}
