/*
 * Supplies the parts of the store that need no file access: rewriting depot states, building depot
 * infos and making a channel usable. The depot helpers are static and work only on the messages
 * passed in, so they take no lock and save nothing; a caller working on shared data must do both.
 * The channel helpers read the configuration given to the constructor, which must not be null when
 * they run.
 */
#include "storage/pipeline_storage.h"

#include <algorithm>
#include <utility>

#include "kelv/common_protocol/updates.pb.h"
#include "log/log.h"
#include "pipeline_configuration.h"

namespace kelv::pipeline {

namespace updates = kelv::protocol::updates;

pipeline_storage::pipeline_storage(std::shared_ptr<pipeline_configuration> configuration)
    : m_configuration(std::move(configuration)) {}

pipeline_storage::~pipeline_storage() = default;

void pipeline_storage::fixup_depository_depot_states(Depository& depository) {
  for (auto& depot : *depository.mutable_depots()) {
    switch (depot.state()) {
      case updates::Depot::INVALID:
        KELV_LOG_ERROR("Depot state is INVALID!!!");
        depot.set_state(updates::Depot::ABSENT);
        break;
      case updates::Depot::ABSENT:
      case updates::Depot::PRESENT:
        break;
      case updates::Depot::REQUESTED:
      case updates::Depot::DOWNLOADING:
      case updates::Depot::DOWNLOADED:
      case updates::Depot::VERIFYING:
      case updates::Depot::VERIFIED:
        // Even VERIFIED goes back: a depot that had not reached PRESENT starts again from the
        // request. Only the state changes; folder and files recorded earlier stay in the depot.
        depot.set_state(updates::Depot::REQUESTED);
        break;
      default:
        KELV_LOG_ERROR("Unknown depot state!!!!");
        break;
    }
  }
}

void pipeline_storage::fill_depot_info(DepotInfo& info, const Depot& depot,
                                       const std::string& build_id, bool with_details) {
  info.set_name(depot.name());
  info.set_state(depot.state());
  info.set_build_id(build_id);
  if (with_details) {
    info.set_local_folder(depot.local_folder());
    for (const auto& file : depot.files()) {
      // Files are appended, so `info` should arrive with none, or the old entries remain ahead of
      // the new.
      info.add_files(file);
    }
  }
}

bool pipeline_storage::is_pipeline_host_allowed(const std::string& host) const {
  const auto& allowed = m_configuration->allowed_hosts;
  return std::find(allowed.begin(), allowed.end(), host) != allowed.end();
}

// Name and host are judged separately. With "up.example" as the only allowed host, a channel named
// "beta" on "UP.example" keeps its name but gets the default host.
pipeline_storage::Channel pipeline_storage::get_valid_channel(const Channel& channel) const {
  Channel valid = channel;
  if (valid.name().empty()) {
    KELV_LOG_WARN("Empty update channel name provided.\nProceeding with default name.");
    valid.set_name(m_configuration->default_channel);
  }
  if (valid.pipeline_host().empty()) {
    KELV_LOG_WARN("Empty update server hostname provided.\nProceeding with default server.");
    // The default host is not looked up in the allowed list, here or after a rejection, so an
    // empty list still yields the default.
    valid.set_pipeline_host(m_configuration->default_host);
    return valid;
  }
  if (!is_pipeline_host_allowed(valid.pipeline_host())) {
    KELV_LOG_WARN("Invalid provided update server hostname: %s\nProceeding with default server.",
                  valid.pipeline_host().c_str());
    valid.set_pipeline_host(m_configuration->default_host);
  }
  return valid;
}

}  // namespace kelv::pipeline
