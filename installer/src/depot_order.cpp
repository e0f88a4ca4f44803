/*
 * Decides in which order depots are installed and whether a launchable runs on a given occasion.
 * The sorting repeatedly takes out depots with no open dependencies and strikes their names from
 * the lists of those still waiting, until none is left or a pass frees nothing. The mask check is
 * independent of it and keeps no state.
 */
#include "installer/src/depot_order.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "installer/src/engine.h"
#include "kelv/common_protocol/installer.pb.h"
#include "kelv/common_protocol/updates.pb.h"
#include "log/log.h"

namespace kelv::installer {
namespace {

using kelv::protocol::installer::Installer_Launchable;
using kelv::protocol::updates::Depot;

constexpr std::uint32_t kAllBits = 0x7FFFFFFF;

std::uint32_t operation_bit(LaunchableOperation operation) {
  switch (operation) {
    case LaunchableOperation::install:
      return Installer_Launchable::INSTALL_BIT;
    case LaunchableOperation::update:
      return Installer_Launchable::UPDATE_BIT;
    case LaunchableOperation::restart:
      return Installer_Launchable::RESTART_BIT;
  }
  // A value outside the enum ends here, and only a mask with all of these bits set would then
  // pass.
  return kAllBits;
}

// Drops every occurrence of `name` from the dependency lists of `depots`.
void release_dependency(std::vector<Depot>& depots, const std::string& name) {
  for (auto& depot : depots) {
    auto* list = depot.mutable_depends_on();
    list->erase(std::remove(list->begin(), list->end(), name), list->end());
  }
}

}  // namespace

bool installer::check_conditional_mask(ConditionalMask mask, LaunchableOperation operation,
                                       bool automatic) {
  if (mask == Installer_Launchable::UNCONDITIONAL) return true;
  const std::uint32_t required =
      operation_bit(operation) |
      (automatic ? Installer_Launchable::AUTO_BIT : Installer_Launchable::MANUAL_BIT);
  // Both bits must be present, not just one. A manual install needs 1 + 16 = 17: mask 49 (1 + 16 +
  // 32) passes, while mask 1 gives 1 and fails.
  return (static_cast<std::uint32_t>(mask) & required) == required;
}

bool installer::_get_sorted_depots_by_deps(const kelv::protocol::updates::Depository& depository,
                                           std::vector<Depot>& sorted) {
  KELV_LOG_DEBUG("Starting sorting depots of depository...\n");
  sorted.clear();
  std::vector<Depot> pending;
  for (const auto& depot : depository.depots()) {
    if (depot.state() == kelv::protocol::updates::Depot_State_PRESENT) pending.push_back(depot);
  }

  while (!pending.empty()) {
    bool moved = false;
    for (std::size_t at = 0; at < pending.size(); ++at) {
      // A freed depot leaves its place to the next one, which is tested at once.
      while (at < pending.size() && pending[at].depends_on().empty()) {
        // The name has to be used before the next line moves the depot out. With A depending on C,
        // and B and C free, the list [A, B, C] comes out as B, C, A.
        release_dependency(pending, pending[at].name());
        sorted.push_back(std::move(pending[at]));
        pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(at));
        moved = true;
      }
    }
    // A pass that frees nothing would repeat forever. A cycle leads here, and so does a dependency
    // on a depot that is not PRESENT. `sorted` then holds only the depots freed so far.
    if (!moved) {
      KELV_LOG_ERROR("Loop dependency is found for current depots list!\n");
      return false;
    }
  }

  KELV_LOG_DEBUG("Depots are sorted by depependencies successfully!\n");
  std::string sequence = "Depots install sequence:\n";
  for (const auto& depot : sorted) sequence += depot.name() + "\n";
  KELV_LOG_DEBUG("%s", sequence.c_str());
  return true;
}

}  // namespace kelv::installer
