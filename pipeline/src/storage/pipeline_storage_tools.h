#pragma once
// Free functions beside the pipeline store: version texts as integer lists, and depot sets built
// from a build through the store (to tell whether every depot a build needs is present).
//
// The engine asks, on one empty set: fillRequiredDepots(next), then fillDepots(next, the current
// build's PRESENT depots) when a current build exists, completeWithDependsOn(next), and finally
// hasState(PRESENT).
//
// Threads: no state of their own; the store locks itself. Failures: version_to_integers and
// fillDepots log and never throw; fillRequiredDepots and completeWithDependsOn let the store's
// pipeline_file_storage_exception through (the set keeps what was added before).

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "storage/pipeline_storage.h"

namespace kelv::pipeline::storage_tools {

// Depot name to depot; the first depot stored under a name stays.
using depot_set = std::unordered_map<std::string, kelv::protocol::updates::Depot>;

// "1.2.3" gives 1, 2, 3; each dot-separated piece is read as a leading decimal integer ("3-beta"
// gives 3). Empty on an empty text or a piece that does not convert (empty, no digits, outside
// 32 bits), with a log line.
std::vector<std::int32_t> version_to_integers(const std::string& version);

// Adds the build's required depots. Throws for a build id that selects no depository.
void fillRequiredDepots(const std::shared_ptr<pipeline_storage>& storage,
                        const std::string& build_id, depot_set& depots);

// Adds the build's own version of each depot named in `list`; names the build lacks are logged
// and skipped.
void fillDepots(const std::shared_ptr<pipeline_storage>& storage, const std::string& build_id,
                const std::vector<kelv::protocol::updates::Depot>& list, depot_set& depots);

// Closes the set over the depots' dependencies (each looked up once, so cycles end). Throws for
// a dependency the build lacks.
void completeWithDependsOn(const std::shared_ptr<pipeline_storage>& storage,
                           const std::string& build_id, depot_set& depots);

// Whether every depot of the set is in `state` (true for an empty set).
bool hasState(const depot_set& depots, kelv::protocol::updates::Depot_State state);

}  // namespace kelv::pipeline::storage_tools
