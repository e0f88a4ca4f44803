/*
 * Checks the server settings in two ways. The first test calls servers directly and looks mostly
 * at the form of the built-in values. The others start the program named by KELV_SERVERS_PROBE
 * through probe(), because a server name stays fixed for the life of a process once it is
 * computed. probe() splits the program's output into step values and log records, which the tests
 * then look up or count. The tests that write etc/kelv/services.json need root, as the file counts
 * only when root owns it.
 */
#include "dalvo/servers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "encryption_keys/src/encryption_keys.h"
#include "support/host_root.h"
#include "support/nobody.h"
#include "support/require.h"
#include "support/shell.h"
#include "support/test_server.h"

namespace {

using kelv::configuration::servers;
using kelv::testing::quote;
using kelv::testing::shell_output;

// "https://" and a host name (letters, digits, inner hyphens, dots), nothing after it.
const std::regex kHost(
    R"(https://[a-z0-9]([a-z0-9-]*[a-z0-9])?(\.[a-z0-9]([a-z0-9-]*[a-z0-9])?)*)");

TEST(ServersTest, BuiltInTableHasTheFormsOfItsRoles) {
  kelv::testing::host_root root;
  const auto hosts = servers::pipeline_allowed_hosts();
  // hosts[0] and hosts[1] are read below, so a wrong count has to end the test here.
  ASSERT_EQ(hosts.size(), 4u);
  for (const auto& host : hosts) EXPECT_TRUE(std::regex_match(host, kHost)) << host;
  EXPECT_EQ(std::set<std::string>(hosts.begin(), hosts.end()).size(), 4u);
  EXPECT_EQ(servers::pipeline_default_host(), hosts[0]);
  EXPECT_EQ(servers::dfu_default_host(), hosts[1]);
  EXPECT_EQ(servers::pipeline_default_channel(), "public");
  EXPECT_EQ(servers::pipeline_default_password(), "");
  EXPECT_EQ(servers::pipeline_additional_group(), "");
  EXPECT_EQ(servers::pipeline_application(), "pilvex3");

  const struct {
    const char* name;
    std::string (*accessor)(bool);
  } pairs[] = {
      {"kelvora_identity_host", &servers::kelvora_identity_host},
      {"kelvora_identity_client", &servers::kelvora_identity_client},
      {"websso_login_url", &servers::websso_login_url},
      {"kelv_portal_url", &servers::kelv_portal_url},
      {"cloud_storage_url", &servers::cloud_storage_url},
      {"cloud_storage_app_id", &servers::cloud_storage_app_id},
      {"aps_url", &servers::aps_url},
      {"kelv_firmware_update_server_url",
       [](bool production) {
         // The table column holds pointers to functions returning std::string. This accessor's
         // result is converted first, and a lambda without captures still turns into such a
         // pointer.
         return std::string(servers::kelv_firmware_update_server_url(production));
       }},
  };
  for (const auto& pair : pairs) {
    EXPECT_NE(pair.accessor(true), pair.accessor(false)) << pair.name;
  }
  for (const bool production : {true, false}) {
    for (const auto& host : {servers::kelvora_identity_host(production),
                             servers::cloud_storage_url(production), servers::aps_url(production),
                             std::string(servers::kelv_firmware_update_server_url(production))}) {
      EXPECT_TRUE(std::regex_match(host, kHost)) << host;
    }
    for (const auto& page :
         {servers::websso_login_url(production), servers::kelv_portal_url(production)}) {
      // kHost allows no slash, so the final one is checked and cut off before the rest is matched.
      EXPECT_TRUE(page.ends_with("/") && std::regex_match(page.substr(0, page.size() - 1), kHost))
          << page;
    }
  }
  for (const auto& host :
       {servers::ravlo_default_host(), servers::quellan_host_prod(), servers::quellan_host_stage(),
        servers::kelv_compatibility_server_url()}) {
    EXPECT_TRUE(std::regex_match(host, kHost)) << host;
  }
  EXPECT_EQ(servers::cloud_storage_app_id(true), "pilvex");
  EXPECT_EQ(servers::cloud_storage_app_id(false), "");
  EXPECT_EQ(servers::aps_app_id(), "pilvex");
  EXPECT_EQ(servers::kelv_compatibility_location(), "DeviceCompatibility.json");
  EXPECT_EQ(servers::kelv_compatibility_location_sig(), "DeviceCompatibility.json.sigx");

  const std::regex uuid("^[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}$");
  EXPECT_TRUE(std::regex_match(servers::kelvora_identity_client(true), uuid));
  EXPECT_TRUE(std::regex_match(servers::kelvora_identity_client(false), uuid));

  const std::string items[] = {
      servers::quellan_sdk_encryption_password_secure_storage_name(),
      servers::accounts_refresh_token_secure_storage_name(),
      servers::account_last_user_info_cache_secure_storage_name(),
      servers::account_last_email_subscription_cache_secure_storage_name(),
  };
  // Only the form of the four names is fixed here, with the lengths in the order of items; a
  // failure prints the index, not the name.
  const std::size_t lengths[] = {64, 63, 63, 64};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(items[i].size(), lengths[i]) << i;
    EXPECT_TRUE(std::all_of(items[i].begin(), items[i].end(), [](char c) {
      return c >= 'a' && c <= 'z';
    })) << i;
  }
  EXPECT_EQ(std::set<std::string>(std::begin(items), std::end(items)).size(), 4u);

  EXPECT_EQ(servers::document_iv_seed().size(), 8u);

  // The secret is never built in.
  EXPECT_EQ(servers::quellan_sdk_windows_persistent_key(), "");
  EXPECT_EQ(servers::current_public_key(),
            kelv::encryption_keys::EncryptionKeys::get_current_public("pilvex"));
  EXPECT_EQ(servers::next_public_key(),
            kelv::encryption_keys::EncryptionKeys::get_next_public("pilvex"));
  EXPECT_FALSE(servers::current_public_key().empty());
}

// What the probe printed: its "<step>=<value>" lines and its log records.
struct probe_output {
  std::string raw;
  std::vector<std::string> values;
  std::vector<std::string> logs;

  std::string value(const std::string& step) const {
    for (const auto& line : values) {
      if (line.starts_with(step + "=")) return line.substr(step.size() + 1);
    }
    return "<none>";
  }
  // Counts records equal to the whole text, level included, as in "warning|message".
  int count(const std::string& record) const {
    return static_cast<int>(std::count(logs.begin(), logs.end(), record));
  }
  int count_level(const std::string& level) const {
    return static_cast<int>(std::count_if(logs.begin(), logs.end(), [&](const std::string& line) {
      return line.starts_with(level + "|");
    }));
  }
};

// The steps reach the shell unquoted, so each word becomes an argument of its own. A non-zero exit
// status fails the test, but the output is still parsed and returned.
probe_output probe(const std::string& steps) {
  int status = -1;
  const std::string text = shell_output(quote(KELV_SERVERS_PROBE) + " " + steps, &status);
  EXPECT_EQ(status, 0) << text;
  probe_output out;
  out.raw = text;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("log:")) {
      out.logs.push_back(line.substr(4));
    } else if (!line.empty()) {
      out.values.push_back(line);
    }
  }
  return out;
}

// Computed with md5sum so that the expected digest does not come from the code under test. printf
// %s adds no newline, which would change the digest, and the cut at 32 keeps the hexadecimal
// digits without the file name column.
std::string md5_of(const std::string& text) {
  return shell_output("printf %s " + quote(text) + " | md5sum").substr(0, 32);
}

TEST(ServersTest, ServerNamesHashTheConsoleUserOncePerProcess) {
  kelv::testing::host_root root;
  const std::string fallback = md5_of("default");
  // No console user is given here, so the name falls back to "default". The agent is asked before
  // and after console=daemon within one process.
  const auto first = probe("race agent cantilo updater console=daemon agent cantilo");
  EXPECT_EQ(first.value("race"), "1,1");
  EXPECT_EQ(first.value("agent"), "kelvora_dalvo_agent-" + fallback);
  EXPECT_EQ(first.value("cantilo"), "kelvora_dalvo_cantilo-" + fallback);
  EXPECT_EQ(first.value("updater"), "kelvora_dalvo_updater");
  // Once per accessor, though sixteen threads made the first calls together; the later console
  // user changes nothing.
  EXPECT_EQ(first.count("warning|get_hashed_user_name(): username empty, using default"), 2);
  EXPECT_EQ(first.count("debug|get_hashed_user_name(): username hashed " + fallback), 2);
  // value() returns only the first match, so the lines are counted: both agent answers must carry
  // the fallback digest.
  EXPECT_EQ(
      std::count(first.values.begin(), first.values.end(), "agent=kelvora_dalvo_agent-" + fallback),
      2);

  root.write_facts(R"({"console_user": "daemon"})");
  const std::string digits = md5_of("daemon");
  // The digest is kept per process, so the new console user shows only in a new one.
  const auto fresh = probe("agent cantilo");
  EXPECT_EQ(fresh.value("agent"), "kelvora_dalvo_agent-" + digits);
  EXPECT_EQ(fresh.value("cantilo"), "kelvora_dalvo_cantilo-" + digits);
  EXPECT_EQ(fresh.count("warning|get_hashed_user_name(): username empty, using default"), 0);
  EXPECT_EQ(fresh.count("debug|get_hashed_user_name(): username hashed " + digits), 2);
}

TEST(ServersTest, BrandLookupUrlOfTheSettingFileIsAsked) {
  KELV_REQUIRE(kelv::testing::needs::root());
  kelv::testing::host_root root(R"({"tls_ca_file": ")" +
                                kelv::testing::test_ca::get().server().pem("ca") + "\"}");
  kelv::testing::scratch_dir site;
  // The file name becomes the request path: /brand is answered with Acme, which the probe then
  // reports as the brand.
  kelv::testing::write_file(site / "brand", "Acme");
  kelv::testing::test_server server(site.path(), {{"main", "tls", "127.0.0.1"}});
  ASSERT_TRUE(server.running());
  root.write("etc/kelv/services.json",
             R"({"brand_lookup_url": ")" + server.url("main", "/brand") + "\"}");
  ASSERT_EQ(::chmod((root / "etc/kelv/services.json").c_str(), 0644), 0);
  const auto out = probe("brand");
  EXPECT_EQ(out.value("brand"), "Acme") << out.raw;
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].value("target", ""), "/brand");
  EXPECT_EQ(out.count_level("warning"), 0) << out.raw;
}

TEST(ServersTest, SettingFileCountsOnlyWhenRootOwnedAndWritableByRootAlone) {
  KELV_REQUIRE(kelv::testing::needs::root());
  kelv::testing::host_root root;
  const std::string key(128, 'a');
  const std::string file = root / "etc/kelv/services.json";
  // Taken before a settings file exists, as the reference for the cases where the file or its list
  // is refused.
  const std::string builtin_hosts = probe("hosts").value("hosts");

  root.write("etc/kelv/services.json",
             R"({"quellan_sdk_windows_persistent_key": ")" + key +
                 R"(", "pipeline_allowed_hosts": ["https://one.example.invalid",
                 "https://127.0.0.1:8443"]})");
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  const auto accepted = probe("key hosts");
  EXPECT_EQ(accepted.value("key"), key);
  EXPECT_EQ(accepted.value("hosts"), "https://one.example.invalid,https://127.0.0.1:8443");
  EXPECT_EQ(accepted.count_level("warning"), 0);

  // A refused file is dropped as a whole: both values fall back, and one warning is logged in
  // total, not one per member.
  const auto check_ignored = [&](const char* what) {
    SCOPED_TRACE(what);
    const auto ignored = probe("key hosts");
    EXPECT_EQ(ignored.value("key"), "");
    EXPECT_EQ(ignored.value("hosts"), builtin_hosts);
    EXPECT_EQ(ignored.count_level("warning"), 1);
    EXPECT_EQ(ignored.count("warning|" + file +
                            ": ignored, it is not a regular file owned by root and writable only "
                            "by its owner"),
              1);
  };
  // Each case breaks one condition only. Here the mode is still 0644 and the owner is wrong;
  // further down the owner is root again and the mode is 0666.
  ASSERT_EQ(::chown(file.c_str(), kelv::testing::kNobody, kelv::testing::kNobody), 0);
  check_ignored("owned by nobody");
  ASSERT_EQ(::chown(file.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
  check_ignored("mode 0666");

  // Members of the wrong form are refused one by one, without echoing a value.
  std::string short_key;
  while (short_key.size() < 127) short_key += "0123456789abcdef";
  // Eight rounds of 16 digits give 128, cut to 127: valid digits, one too few. The varied text,
  // unlike a run of one letter, can be searched for in the output.
  short_key.resize(127);
  root.write("etc/kelv/services.json",
             R"({"quellan_sdk_windows_persistent_key": ")" + short_key +
                 R"(", "pipeline_allowed_hosts": ["https://one.example.invalid"],
                 "kelvora_identity_host": {"production": "http://plain.invalid",
                                           "non_production": "https://sandbox.example.invalid"},
                 "websso_login_url": {"production": "https://x.invalid"},
                 "accounts_refresh_token_secure_storage_name": "short",
                 "no_such_value": "x"})");
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  const auto refused = probe("key hosts sandbox");
  // Searching for the first 32 digits also catches an echo of only the start of the value.
  EXPECT_EQ(refused.raw.find(short_key.substr(0, 32)), std::string::npos);
  // The check goes down to the halves of a pair: the production host of kelvora_identity_host is
  // refused, its non_production host is taken.
  EXPECT_EQ(refused.value("sandbox"), "https://sandbox.example.invalid");
  EXPECT_EQ(refused.value("key"), "");
  // A list with this one host is refused, although the same host was accepted above in a list of
  // two.
  EXPECT_EQ(refused.value("hosts"), builtin_hosts);
  EXPECT_EQ(refused.count("warning|" + file +
                          ": ignoring \"quellan_sdk_windows_persistent_key\": expected 128 "
                          "lower-case hexadecimal digits"),
            1);
  // Six members, one warning each: the key, the host list, the production identity host,
  // websso_login_url, the secure storage name and the unknown no_such_value.
  EXPECT_EQ(refused.count_level("warning"), 6);

  // The document IV seed: 8 printable characters, else the built-in value stays.
  const std::string builtin_seed = probe("seed").value("seed");
  // Only the first seed has exactly 8 characters; the others have 5, 9 and 9.
  for (const auto& [seed, taken] : std::vector<std::pair<std::string, bool>>{
           {"Ab3$-_+!", true}, {"short", false}, {"has space", false}, {"ninechars", false}}) {
    root.write("etc/kelv/services.json", R"({"document_iv_seed": ")" + seed + "\"}");
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    EXPECT_EQ(probe("seed").value("seed"), taken ? seed : builtin_seed) << seed;
  }
}

}  // namespace
