/*
 * Opens the installer's private members to the tests through static functions that only forward.
 * Calls that work on an engine's state take that engine as their first argument, so a test can
 * load, track and save against one record. Tag detection, tag resolving and depot sorting need no
 * engine, because the installer has them as static functions. The class holds no state of its own.
 */
#pragma once
// The engine's private steps, reached by the engine tests (the engine names this class its
// friend).

#include <set>
#include <string>
#include <vector>

#include "installer/src/engine.h"
#include "kelv/common_protocol/installer.pb.h"
#include "kelv/common_protocol/updates.pb.h"

namespace kelv::installer {

class engine_test_access {
 public:
  static const install_options& options(const installer& engine) {
    return engine.m_install_options;
  }
  // Returns the engine's own record, not a copy, so a test's edits reach the engine directly.
  // m_installation is dereferenced here, so it must already point to a record.
  static kelv::protocol::installer::Installation& record(installer& engine) {
    return *engine.m_installation;
  }
  static void load(installer& engine) { engine._load_installation(); }
  static void save(installer& engine) { engine._save_installation(); }
  static void track_file(installer& engine, const kelv::filesystem::path& path, bool flag) {
    engine._track_file(path, flag);
  }
  static void track_folder(installer& engine, const kelv::filesystem::path& path) {
    engine._track_folder(path);
  }
  static void detect(const kelv::protocol::installer::Installer& description, tag_map& tags) {
    installer::_detect_tags(description, tags);
  }
  static void install_files(installer& engine, const kelv::protocol::updates::Depot& depot,
                            const kelv::protocol::installer::Installer& description,
                            const std::vector<std::string>& groups, const tag_map& tags,
                            std::set<std::string>& installed) {
    engine._install_files(depot, description, groups, tags, installed);
  }
  static void install_regional_files(installer& engine, const kelv::protocol::updates::Depot& depot,
                                     const kelv::protocol::installer::Installer& description) {
    engine._install_regional_files(depot, description);
  }
  static std::string resolve_tags(const std::string& text, const tag_map& tags) {
    return installer::_resolve_tags(text, tags);
  }
  // The order comes back through sorted, the success flag through the return value.
  static bool sort(const kelv::protocol::updates::Depository& depository,
                   std::vector<kelv::protocol::updates::Depot>& sorted) {
    return installer::_get_sorted_depots_by_deps(depository, sorted);
  }
};

}  // namespace kelv::installer
