#pragma once
// What a depot install hands back to the depository install: the launchables it deferred until
// every depot is installed and the record saved, with the depot and the tags to run them with.
// A plain value; no threads, nothing throws but allocation.

#include <map>
#include <string>
#include <vector>

#include "kelv/common_protocol/installer.pb.h"
#include "kelv/common_protocol/updates.pb.h"

namespace kelv::installer {

struct deferred_depot_entries {
  kelv::protocol::updates::Depot depot;
  // In launch order.
  std::vector<kelv::protocol::installer::Installer_Launchable> launchables;
  std::map<std::string, std::string> tags;
};

// Application bundles that may be left in a depot folder by older depots; the first is the
// suite's agent, which is removed at the end of the install rather than at once.
inline constexpr const char* s_known_bundle_names[] = {
    "kelvpilvex_agent.app", "kelvpilvex_cantilo.app", "Kelv Saywell.app",
    "kelvpilvex.app",       "Kelv Pilvex.app",        "Kelv Pilvex Driver Installer.bundle",
    "kelv_orsela.app"};

}  // namespace kelv::installer
