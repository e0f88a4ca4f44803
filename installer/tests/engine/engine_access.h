#pragma once
// The engine's private steps, reached by the engine tests (the engine names this class its
// friend).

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
  static bool sort(const kelv::protocol::updates::Depository& depository,
                   std::vector<kelv::protocol::updates::Depot>& sorted) {
    return installer::_get_sorted_depots_by_deps(depository, sorted);
  }
};

}  // namespace kelv::installer
