#pragma once
// A host root with its own host facts, and the locale variables, for the host tests.

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "compat/core/host_facts.h"
#include "support/files.h"
#include "support/host_root.h"
#include "support/log_capture.h"
#include "support/scratch.h"
#include "support/shell.h"

namespace kelv::testing {

// A scratch host root with "etc/kelv/host.json", root's home and "tmp" in place.
class HostRoot {
 public:
  explicit HostRoot(const std::string& facts = "{}") : root_(facts) {
    for (const char* folder : {"var/root", "tmp"}) make_folders(root_ / folder);
  }

  void write_facts(const std::string& json) { root_.write_facts(json); }
  // Writes the user's global defaults ("Users/<name>", or root's home for "root").
  void write_global_defaults(const std::string& user, const std::string& json) {
    const std::string home = user == "root" ? root_ / "var/root" : root_ / ("Users/" + user);
    write_file(home + "/Library/Preferences/.GlobalPreferences.json", json);
  }

  const std::string& path() const { return root_.path(); }
  std::string operator/(const std::string& name) const { return root_ / name; }

 private:
  host_root root_;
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
