/*
 * Drives a proxy lookup through a table of settings. For each row a scratch host.json is written
 * and the host facts are reloaded, then the lookup gets the row's URL, and its answer and the
 * captured log are compared with what the row expects. The warning texts come from the caller, so
 * lookups with different wording can share the rows.
 */
#pragma once
// Test helper: the settings-and-URL table that both proxy lookups must answer alike, each with its
// own warning texts. A lookup is adapted to `Answer` (host addresses with their valid flags).

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "compat/iokit/host_facts.h"
#include "support/log_capture.h"

namespace kelv::testing {

using Answer = std::vector<std::pair<std::string, bool>>;  // host address, valid

// The texts are compared whole after a "warning|" prefix, so each must include the newline that
// the lookup logs. Callers may fill the members by position, which makes their order matter.
struct ProxyTexts {
  std::string no_settings, missing_pac_url, invalid_pac_url, pac_failed, unsupported;
};

// A scratch host root whose host.json holds the given "proxies" text.
class proxy_host {
 public:
  // mkdtemp replaces the XXXXXX in place, hence a writable array rather than a pointer to a
  // literal; dir keeps a copy of the result.
  proxy_host() {
    char tmpl[] = "/tmp/kelv-proxy-XXXXXX";
    dir = ::mkdtemp(tmpl);
    ::setenv("KELV_HOST_ROOT", dir.c_str(), 1);
    ::setenv("TMPDIR", dir.c_str(), 1);
    // The environment's proxy variables must change nothing.
    for (const char* name :
         {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ftp_proxy"}) {
      ::setenv(name, "http://env-proxy:9", 1);
    }
    // An ofstream doesn't create folders, so without this step set() would write nothing.
    std::system(("mkdir -p " + dir + "/etc/kelv").c_str());
  }
  ~proxy_host() { std::system(("rm -rf " + dir).c_str()); }
  // `proxies`: the JSON text of the "proxies" value, or "" for no such key.
  void set(const std::string& proxies) {
    // An empty argument gives {}, while "[]" gives {"proxies": []}. The temporary stream is closed
    // at the end of the statement, so the file is complete before the reload.
    std::ofstream(dir + "/etc/kelv/host.json")
        << (proxies.empty() ? std::string("{}") : "{\"proxies\": " + proxies + "}");
    kelv::compat::reload_host_facts();
  }
  std::string dir;
};

inline void write_text_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Each scheme has its own host and port, so an answer shows which entry it was taken from.
inline const char* kManual =
    R"({"HTTPEnable": 1, "HTTPProxy": "a", "HTTPPort": 8080,
        "HTTPSEnable": 1, "HTTPSProxy": "b", "HTTPSPort": 8443,
        "FTPEnable": 1, "FTPProxy": "f", "FTPPort": 21})";

inline void check_proxy_table(const std::function<Answer(const std::string&)>& lookup,
                              const ProxyTexts& t) {
  // The rows pin down these rules: the scheme's own proxy comes first and the HTTPS one follows,
  // with equal ones given once. Port 0 leaves the host bare, but a missing port drops the entry.
  // Ports keep their low 16 bits, so 65537 becomes 1. Once auto-config is on, the manual entries
  // aren't used, not even when the PAC URL is absent or its file is missing.
  struct Case {
    const char* name;
    std::string proxies;
    std::string url;
    Answer want;
    std::string log;  // the warning, "" for none
  } cases[] = {
      {"http", kManual, "http://x", {{"a:8080", true}, {"b:8443", true}}, ""},
      {"capitals", kManual, "HTTP://x", {{"a:8080", true}, {"b:8443", true}}, ""},
      {"https", kManual, "https://x", {{"b:8443", true}}, ""},
      {"ftp", kManual, "ftp://x", {{"f:21", true}, {"b:8443", true}}, ""},
      {"file", kManual, "file:///x", {{"b:8443", true}}, t.unsupported},
      {"blank before scheme", kManual, " http://x", {{"b:8443", true}}, t.unsupported},
      {"empty url", kManual, "", {}, ""},
      {"equal proxies",
       R"({"HTTPEnable": 1, "HTTPProxy": "b", "HTTPPort": 8443,
           "HTTPSEnable": 1, "HTTPSProxy": "b", "HTTPSPort": 8443})",
       "http://x",
       {{"b:8443", true}},
       ""},
      {"port 0",
       R"({"HTTPEnable": 1, "HTTPProxy": "a", "HTTPPort": 0})",
       "http://x",
       {{"a", true}},
       ""},
      {"http disabled",
       R"({"HTTPEnable": 0, "HTTPProxy": "a", "HTTPPort": 8080,
           "HTTPSEnable": 1, "HTTPSProxy": "b", "HTTPSPort": 8443})",
       "http://x",
       {{"b:8443", true}},
       ""},
      {"http without port", R"({"HTTPEnable": 1, "HTTPProxy": "a"})", "http://x", {}, ""},
      {"port low 16 bits",
       R"({"HTTPEnable": 1, "HTTPProxy": "a", "HTTPPort": 65537})",
       "http://x",
       {{"a:1", true}},
       ""},
      {"no proxies key", "", "http://x", {}, ""},
      {"empty proxies", "{}", "https://x", {}, ""},
      {"proxies not an object", "[]", "http://x", {}, t.no_settings},
      {"auto-config without url",
       R"({"ProxyAutoConfigEnable": 1, "HTTPEnable": 1, "HTTPProxy": "a", "HTTPPort": 8080,
           "HTTPSEnable": 1, "HTTPSProxy": "b", "HTTPSPort": 8443})",
       "http://x",
       {},
       t.missing_pac_url},
      {"auto-config off",
       R"({"ProxyAutoConfigEnable": 0, "HTTPEnable": 1, "HTTPProxy": "a",
           "HTTPPort": 8080})",
       "http://x",
       {{"a:8080", true}},
       ""},
      {"pac url not a url",
       R"({"ProxyAutoConfigEnable": 1, "ProxyAutoConfigURLString": "a b"})",
       "http://x",
       {},
       t.invalid_pac_url},
      {"request url not a url",
       R"({"ProxyAutoConfigEnable": 1, "ProxyAutoConfigURLString": "file:///none.pac"})",
       "http://x y",
       {},
       ""},
      {"pac file missing",
       R"({"ProxyAutoConfigEnable": 1, "ProxyAutoConfigURLString": "file:///none.pac",
           "HTTPEnable": 1, "HTTPProxy": "a", "HTTPPort": 8080})",
       "http://x",
       {},
       t.pac_failed},
  };
  proxy_host host;
  log_capture log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host.set(c.proxies);
    EXPECT_EQ(lookup(c.url), c.want);
    // Taking the log empties it for the next row. The text covers host.set() as well as the
    // lookup, so the reload may not log anything either.
    EXPECT_EQ(log.take(), c.log.empty() ? "" : "warning|" + c.log);
  }
}

}  // namespace kelv::testing
