/*
 * Turns dotted version texts into integer lists and builds up a set of one build's depots that the
 * caller owns and passes from call to call. Depots are added with `emplace`, so whichever call
 * stores a name first decides the entry. The closure over dependencies starts from the names
 * already in the set, so it has to run after the calls that fill it, and the state check after
 * that.
 */
#include "storage/pipeline_storage_tools.h"

#include <exception>
#include <stdexcept>

#include "kelv/common_protocol/updates.pb.h"
#include "log/log.h"

namespace kelv::pipeline::storage_tools {

std::vector<std::int32_t> version_to_integers(const std::string& version) {
  if (version.empty()) {
    KELV_LOG_WARN("An empty version string has been provided");
    return {};
  }
  std::vector<std::int32_t> numbers;
  try {
    std::string::size_type start = 0;
    while (true) {
      const auto dot = version.find('.', start);
      // For the last piece `dot` is npos, and npos - start still exceeds what is left, so `substr`
      // takes the rest: in "1.2.3" start is 4 and the piece is "3". A trailing dot, as in "1.",
      // leaves an empty piece; `stoi` throws on it and the numbers already read are dropped.
      numbers.push_back(std::stoi(version.substr(start, dot - start)));
      if (dot == std::string::npos) {
        break;
      }
      start = dot + 1;
    }
  } catch (const std::exception& error) {
    KELV_LOG_ERROR("An exception has been occurred while parsing version string \"%s\": %s",
                   version.c_str(), error.what());
    return {};
  }
  return numbers;
}

void fillRequiredDepots(const std::shared_ptr<pipeline_storage>& storage,
                        const std::string& build_id, depot_set& depots) {
  for (const auto& depot : storage->get_depots(build_id)) {
    if (depot.required()) {
      depots.emplace(depot.name(), depot);
    }
  }
}

void fillDepots(const std::shared_ptr<pipeline_storage>& storage, const std::string& build_id,
                const std::vector<kelv::protocol::updates::Depot>& list, depot_set& depots) {
  for (const auto& depot : list) {
    try {
      auto own = storage->find_depot(build_id, depot.name());
      depots.emplace(depot.name(), std::move(own));
    } catch (const std::out_of_range& error) {
      KELV_LOG_INFO("Depot %s does not exist in build %s: %s", depot.name().c_str(),
                    build_id.c_str(), error.what());
    }
  }
}

void completeWithDependsOn(const std::shared_ptr<pipeline_storage>& storage,
                           const std::string& build_id, depot_set& depots) {
  std::vector<std::string> frontier;
  frontier.reserve(depots.size());
  for (const auto& entry : depots) {
    frontier.push_back(entry.first);
  }
  // Works in rounds: if a needs b and b needs c, a set holding only a gains b in the first round
  // and c in the second; the third finds nothing new and ends the loop.
  while (!frontier.empty()) {
    std::vector<std::string> next;
    for (const auto& name : frontier) {
      // Copied: adding to the set may move its elements.
      const auto depends_on = depots.at(name).depends_on();
      for (const auto& dependency : depends_on) {
        if (depots.count(dependency) != 0) {
          continue;
        }
        next.push_back(dependency);
        // Stored at once, not at the end of the round, so a second depot of the same round naming
        // this dependency finds it and does not queue it again. It also ensures that `depots.at`
        // finds each name in the next round.
        depots.emplace(dependency, storage->find_depot(build_id, dependency));
      }
    }
    frontier = std::move(next);
  }
}

bool hasState(const depot_set& depots, kelv::protocol::updates::Depot_State state) {
  for (const auto& entry : depots) {
    if (entry.second.state() != state) {
      return false;
    }
  }
  return true;
}

}  // namespace kelv::pipeline::storage_tools
