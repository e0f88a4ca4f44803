#pragma once
// The engine's removal steps and record, reached by these tests (the engine names this class its
// friend), and a canary folder outside the host root whose state must never change.

#include <sys/stat.h>

#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "installer/src/engine.h"
#include "kelv/common_protocol/installer.pb.h"
#include "kelv/common_protocol/updates.pb.h"
#include "support/shell.h"

namespace kelv::installer {

class engine_test_access {
 public:
  static kelv::protocol::installer::Installation& record(installer& engine) {
    return *engine.m_installation;
  }
  static void load(installer& engine) { engine._load_installation(); }
  static void save(installer& engine) { engine._save_installation(); }
  static void install_files(installer& engine, const kelv::protocol::updates::Depot& depot,
                            const kelv::protocol::installer::Installer& description) {
    std::set<std::string> groups;
    engine._install_files(depot, description, {}, {}, groups);
  }
};

namespace testing {

// Whether anything (a link included) stands at the path.
inline bool present(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0;
}

inline std::error_code code(int value) { return {value, std::generic_category()}; }

// Every entry below `folder` with its kind, mode and size, and every file's digest.
inline std::string tree_state(const std::string& folder) {
  const std::string q = kelv::testing::quote(folder);
  return kelv::testing::shell_output("cd " + q +
                                     " && find . -printf '%p %y %m %s %l\\n' | LC_ALL=C sort"
                                     " && find . -type f -exec sha256sum {} + | LC_ALL=C sort");
}

}  // namespace testing

}  // namespace kelv::installer
