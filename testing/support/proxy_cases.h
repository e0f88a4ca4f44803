/*
 * Drives a proxy lookup through a fixed table of settings and request URLs, checking both the
 * addresses it returns and what it logs. For each row the scratch host's settings are rewritten,
 * the lookup runs, and the captured log is taken and compared. One host and one log capture serve
 * the whole table, so a lookup passes only if it notices changed settings between calls.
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

#include "compat/core/host_facts.h"
#include "support/environment.h"
#include "support/host_root.h"
#include "support/log_capture.h"

namespace kelv::testing {

using Answer = std::vector<std::pair<std::string, bool>>;  // host address, valid

// Message bodies only: the check puts "warning|" in front and compares the whole capture, so each
// text must include any line feed its message ends in.
struct ProxyTexts {
  std::string no_settings, missing_pac_url, invalid_pac_url, pac_failed, unsupported;
};

// A scratch host root whose host.json holds the given "proxies" text, with proxy variables in the
// environment that must change nothing. Everything comes back at the end.
class proxy_host {
 public:
  // `proxies`: the JSON text of the "proxies" value, or "" for no such key.
  void set(const std::string& proxies) {
    // The text is spliced in unescaped, so it must be valid JSON itself. "" writes {} with no key
    // at all, while "{}" writes {"proxies": {}}; the table tests both.
    m_root.write_facts(proxies.empty() ? std::string("{}") : "{\"proxies\": " + proxies + "}");
  }

 private:
  // Declared ahead of `dir` and the environment members because members are built in declaration
  // order: `dir` reads this path and TMPDIR takes `dir`. Destruction runs in reverse, so the
  // variables are restored before the root goes.
  host_root m_root;

 public:
  const std::string dir = m_root.path();

 private:
  scoped_environment m_tmpdir{"TMPDIR", dir};
  // No row expects env-proxy:9, so a lookup that consults these variables gives itself away.
  scoped_environment m_http{"http_proxy", "http://env-proxy:9"};
  scoped_environment m_https{"https_proxy", "http://env-proxy:9"};
  scoped_environment m_https_upper{"HTTPS_PROXY", "http://env-proxy:9"};
  scoped_environment m_all{"all_proxy", "http://env-proxy:9"};
  scoped_environment m_ftp{"ftp_proxy", "http://env-proxy:9"};
};

// Replaces existing content; the temporary stream closes at the end of the statement, so the text
// can be read back on return.
inline void write_text_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Each scheme has its own host and port, so an answer shows which entries it came from and in what
// order.
inline const char* kManual =
    R"({"HTTPEnable": 1, "HTTPProxy": "a", "HTTPPort": 8080,
        "HTTPSEnable": 1, "HTTPSProxy": "b", "HTTPSPort": 8443,
        "FTPEnable": 1, "FTPProxy": "f", "FTPPort": 21})";

inline void check_proxy_table(const std::function<Answer(const std::string&)>& lookup,
                              const ProxyTexts& t) {
  // `want` is compared in order: http gives a:8080, then b:8443. Equal entries collapse into one,
  // port 0 leaves a bare "a", and 65537 keeps its low 16 bits, 65537 - 65536 = 1, giving "a:1".
  // Enabled auto-config that fails gives an empty answer, even with manual proxies set.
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
    // Taking empties the capture, so each row sees just its own records. The logger captures from
    // trace up, so an extra record of any level fails the row, even where no warning is expected.
    EXPECT_EQ(log.take(), c.log.empty() ? "" : "warning|" + c.log);
  }
}

}  // namespace kelv::testing
