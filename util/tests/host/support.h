#pragma once
// A host root with its own host facts, and the locale variables, for the host tests.

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "compat/iokit/host_facts.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/scratch.h"
#include "support/shell.h"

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
    write_file(dir_ / "etc/kelv/host.json", json);
    kelv::compat::reload_host_facts();
  }
  // Writes the user's global defaults ("Users/<name>", or root's home for "root").
  void write_global_defaults(const std::string& user, const std::string& json) {
    const std::string home = user == "root" ? dir_ / "var/root" : dir_ / ("Users/" + user);
    shell("mkdir -p '" + home + "/Library/Preferences'");
    write_file(home + "/Library/Preferences/.GlobalPreferences.json", json);
  }

  const std::string& path() const { return dir_.path(); }
  std::string operator/(const std::string& name) const { return dir_ / name; }

 private:
  scratch_dir dir_;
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
