#pragma once
// A host root with its own host facts, and a capture of the default logger, for the host tests.

#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../filesystem/test_support.h"
#include "../support/log_capture.h"
#include "compat/iokit/host_facts.h"

namespace kelv::testing {

// A scratch folder as KELV_HOST_ROOT with "etc/kelv/host.json" and root's home in place.
class HostRoot {
 public:
  explicit HostRoot(const std::string& facts = "{}") {
    ::setenv("KELV_HOST_ROOT", dir_.path().c_str(), 1);
    shell("mkdir -p '" + dir_.path() + "/etc/kelv' '" + dir_.path() + "/var/root' '" + dir_.path() +
          "/tmp'");
    write_facts(facts);
  }
  ~HostRoot() {
    ::unsetenv("KELV_HOST_ROOT");
    kelv::compat::reload_host_facts();
  }
  HostRoot(const HostRoot&) = delete;
  HostRoot& operator=(const HostRoot&) = delete;

  void write_facts(const std::string& json) {
    write_text(dir_ / "etc/kelv/host.json", json);
    kelv::compat::reload_host_facts();
  }
  // Writes the user's global defaults ("Users/<name>", or root's home for "root").
  void write_global_defaults(const std::string& user, const std::string& json) {
    const std::string home = user == "root" ? dir_ / "var/root" : dir_ / ("Users/" + user);
    shell("mkdir -p '" + home + "/Library/Preferences'");
    write_text(home + "/Library/Preferences/.GlobalPreferences.json", json);
  }

  const std::string& path() const { return dir_.path(); }
  std::string operator/(const std::string& name) const { return dir_ / name; }

 private:
  ScratchDir dir_;
};

// Every line logged through the default logger while it lives, as "level|message".
class LogCapture {
 public:
  // The lines so far; each message's own line feed ends its line.
  std::vector<std::string> lines() {
    seen_ += capture_.take();
    std::vector<std::string> result;
    std::istringstream in(seen_);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) result.push_back(line);
    }
    return result;
  }

 private:
  log_capture capture_;
  std::string seen_;
};

// Sets or clears the locale variables the language and locale queries read.
inline void set_locale_environment(const char* language, const char* lc_all,
                                   const char* lc_messages, const char* lang) {
  const char* names[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
  const char* values[] = {language, lc_all, lc_messages, lang};
  for (int i = 0; i < 4; ++i) {
    if (values[i]) {
      ::setenv(names[i], values[i], 1);
    } else {
      ::unsetenv(names[i]);
    }
  }
}

}  // namespace kelv::testing
