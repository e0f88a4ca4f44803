#pragma once
// The engine's private steps of the install road, reached by these tests (the engine names this
// class its friend).

#include "installer/src/engine.h"
#include "kelv/common_protocol/installer.pb.h"

namespace kelv::installer {

class engine_test_access {
 public:
  static kelv::protocol::installer::Installation& record(installer& engine) {
    return *engine.m_installation;
  }
  static void save(installer& engine) { engine._save_installation(); }
  static void migrate(installer& engine) { engine._migrate_voice_settings_if_needed(); }
  static std::vector<kelv::filesystem::path>& marked(installer& engine) {
    return engine.m_marked_files;
  }
};

}  // namespace kelv::installer
