/*
 * Stateless forwarders into the engine's private members: each call that needs an engine takes it
 * as an argument, so a test can arrange the record or the flag, run a single driver step and read
 * its result. Edits made through record() reach the engine at once, while save() runs the engine's
 * own saving step.
 */
#pragma once
// The engine's record, flag and driver steps, reached by these tests (the engine names this class
// its friend).

#include <memory>
#include <string>

#include "installer/src/engine.h"
#include "kelv/common_protocol/installer.pb.h"
#include "kelv/common_protocol/updates.pb.h"

namespace kelv::installer {

class engine_test_access {
 public:
  using DriverPackage = kelv::protocol::installer::DriverPackage;
  using Driver = kelv::protocol::installer::DriverPackage_Driver;
  using DriverStore = kelv::protocol::installer::DriverStore;

  // The reference points into the object that m_installation holds, so that must be set, and the
  // reference must not be kept past the engine.
  static kelv::protocol::installer::Installation& record(installer& engine) {
    return *engine.m_installation;
  }
  static void save(installer& engine) { engine._save_installation(); }
  static bool full(const installer& engine) { return engine.m_full_uninstall; }
  static void set_full(installer& engine, bool full) { engine.m_full_uninstall = full; }
  static bool manage(installer& engine, const DriverPackage& package, bool install) {
    return engine._manage_driver(package, install);
  }
  static bool install_hook(installer& engine, const DriverPackage& package) {
    return engine._install_driver(package);
  }
  // Needs no engine: a static member works the store out from the depository argument.
  static DriverStore store(const kelv::protocol::updates::Depository& depository) {
    return installer::_driver_store(depository);
  }
  // Stores a heap copy in place of any earlier one; the caller's message stays its own.
  static void set_next_store(installer& engine, const DriverStore& store) {
    engine.m_next_driver_store = std::make_unique<DriverStore>(store);
  }
  static bool has_update(installer& engine, const std::string& package, const Driver& driver) {
    return engine._has_driver_update(package, driver);
  }
  static bool skip(installer& engine, const std::string& package, const Driver& driver,
                   bool force) {
    return engine._skip_driver(package, driver, force);
  }
};

}  // namespace kelv::installer
