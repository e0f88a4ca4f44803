// A build's feature configuration (its "features_config" depot): items whose conditions fail take
// their conditional depots out of the build; the flags of the items that pass go into the features
// cache. Also the locking of depots whose key is withheld.

#include <algorithm>
#include <boost/filesystem/path.hpp>
#include <cstdint>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>

#include "feature_flags/features.h"
#include "filesystem/operations.h"
#include "log/log.h"
#include "pipeline_impl/pipeline_impl.h"
#include "protobuf/protobuf.h"
#include "storage/pipeline_storage.h"
#include "storage/storage_file.h"
#include "utils/string.h"
#include "validators/cache_manager.h"

namespace kelv::pipeline {

namespace updates = kelv::protocol::updates;

namespace {

// Decides which parts of a build fit this machine. Both the depot filter and the features cache
// read the configuration from the unpacked depot on every call and put its items through the same
// condition test, using the region stored for the current build, so their verdicts follow one
// rule. Before an update is announced, the state of the configuration depot decides whether to
// filter now, fetch it first or go on without it. After a promotion the filter runs again on the
// current build and the cache is written from it. Locking is separate: it spreads from depots with
// a withheld key to those that depend on them.
constexpr char kFeaturesConfigDepot[] = "features_config";
constexpr char kFeaturesConfigFile[] = "features.json";
constexpr char kFeaturesCacheFile[] = "features_cache.json";
constexpr char kUndisclosedKey[] = "undisclosed";
constexpr char kDepotsFolder[] = "depots";
constexpr char kParseError[] = "An error occurred while parsing features config file!";

// One folder name that stays where it is put: not empty, no separator, not "." or "..".
bool is_plain_name(const std::string& name) {
  // A slash would let one name span several folders, and an embedded zero byte would cut the path
  // short once it is handed on as a C string.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// Asks for the status of the entry itself, so a link that points to a folder does not count as
// one.
bool is_real_folder(const std::string& path) {
  std::error_code error;
  return kelv::filesystem::symlink_status(path, error).type ==
         kelv::filesystem::file_type::directory;
}

}  // namespace

// ---- Region rule and conditions ----

bool pipeline_impl::check_region_valid(const std::string& region,
                                       const RegionCondition& condition) {
  // Rejected before the codes are compared, so a condition without a usable type fails its item
  // instead of passing it.
  if (condition.type() == updates::RegionCondition_ConditionType_INVALID) {
    KELV_LOG_ERROR("check_conditions_valid -- cond type is invalid!\n");
    return false;
  }
  // Both sides are lowered, so region "DE" matches a listed "de".
  const std::string wanted = utils::string::ToLowerCopy(region);
  // With an empty code list nothing is found: ALLOW then refuses every region and RESTRICT accepts
  // every region.
  const bool found = std::any_of(
      condition.codes().begin(), condition.codes().end(),
      [&](const std::string& code) { return utils::string::ToLowerCopy(code) == wanted; });
  switch (condition.type()) {
    case updates::RegionCondition_ConditionType_ALLOW:
      return found;
    case updates::RegionCondition_ConditionType_RESTRICT:
      return !found;
    default:
      return false;
  }
}

// Conditions are joined by "and": the first one that fails ends the test, and an item without
// conditions passes. The depot filter acts on false and the features cache on true, so a change
// here moves both.
bool pipeline_impl::_check_conditions_valid(const FeatureItem& item, const std::string& region) {
  const char* name = item.name().c_str();
  KELV_LOG_INFO("check_conditions_valid - '%s'\n", name);
  if (item.has_conditions()) {
    const auto& conditions = item.conditions();
    if (conditions.has_flag_must_be_enabled()) {
      const auto& flag = conditions.flag_must_be_enabled();
      // The item carries its own default for the flag, which is handed to the lookup together with
      // the flag's name.
      if (!kelv::util::feature_flags::is_enabled(flag.flag(), flag.default_())) {
        KELV_LOG_INFO(
            "check_conditions_valid - %s - feature flag '%s' is disabled. Current item will be "
            "skipped!\n",
            name, flag.flag().c_str());
        return false;
      }
    }
    // Only "any" and "osx" pass; an item meant for another platform is skipped here.
    if (conditions.platform_only() != updates::FeatureConditions_Platform_any &&
        conditions.platform_only() != updates::FeatureConditions_Platform_osx) {
      KELV_LOG_INFO(
          "check_conditions_valid - %s - current platform does not match conditions. Current "
          "item will be skipped!\n",
          name);
      return false;
    }
    if (conditions.has_region() && !check_region_valid(region, conditions.region())) {
      KELV_LOG_INFO(
          "check_conditions_valid - %s - region '%s' does not match conditions. Current item "
          "will be skipped!\n",
          name, region.c_str());
      return false;
    }
  }
  KELV_LOG_INFO("check_conditions_valid - '%s' - all conditions were met\n", name);
  return true;
}

// ---- The feature configuration of a build ----

void pipeline_impl::_process_feature_config_depot(DepotUsage usage) {
  // The update is announced here only if filtering succeeded or no configuration can be expected.
  // While the depot is being fetched the method ends without announcing.
  bool announce = false;
  try {
    const std::string build = m_storage->build_id(usage);
    const DepotState state = m_storage->get_depot_state(build, kFeaturesConfigDepot);
    switch (state) {
      case updates::Depot_State_PRESENT:
        // A configuration that cannot be read has raised its error: the build is not announced.
        announce = _filter_depository_by_conditions(updates::Depot_Usage_NEXT);
        break;
      case updates::Depot_State_ABSENT:
        // The move to REQUESTED comes before the download step. A later call that still finds
        // REQUESTED takes the next case, which starts the download step without changing the
        // state.
        _set_depot_state(build, kFeaturesConfigDepot, updates::Depot_State_ABSENT,
                         updates::Depot_State_REQUESTED);
        KELV_LOG_INFO("Scheduling processing of `%s` depot", kFeaturesConfigDepot);
        _process_capsule_download(usage);
        break;
      case updates::Depot_State_REQUESTED:
        KELV_LOG_INFO("Scheduling processing of `%s` depot", kFeaturesConfigDepot);
        _process_capsule_download(usage);
        break;
      case updates::Depot_State_DOWNLOADING:
      case updates::Depot_State_DOWNLOADED:
      case updates::Depot_State_VERIFYING:
      case updates::Depot_State_VERIFIED:
        // Its arrival announces the update.
        KELV_LOG_INFO("The `%s` depot is on its way (%s); the update is announced when it arrives",
                      kFeaturesConfigDepot, updates::Depot_State_Name(state).c_str());
        break;
      default:
        // Covers states such as LOCKED, where the key is withheld: waiting for an arrival would
        // hold the update back, so it is announced unfiltered.
        KELV_LOG_WARN("The `%s` depot is %s; the update is announced without feature filtering",
                      kFeaturesConfigDepot, updates::Depot_State_Name(state).c_str());
        announce = true;
        break;
    }
  } catch (const std::out_of_range& e) {
    KELV_LOG_ERROR("Depot not found : Exception  %s ", e.what());
    // A build that has no such depot has no conditions to apply, so nothing stands in the way of
    // the announcement.
    announce = true;
  }
  // Stands outside the try block, so an out_of_range thrown while announcing is not mistaken for a
  // missing depot.
  if (announce) _on_update_available();
}

// `valid` may be null and is only ever set to false, so the caller must start it at true. An error
// is also raised through _set_error in the cases that clear it.
pipeline_impl::FeatureConfig pipeline_impl::_get_features_config(DepotUsage usage, bool* valid) {
  FeatureConfig config;
  Depot depot;
  try {
    depot = m_storage->find_depot(m_storage->build_id(usage), kFeaturesConfigDepot);
  } catch (const std::out_of_range& e) {
    KELV_LOG_WARN(
        "Exception %s - Depository does not support `%s` depot! It seems to be downgrade case...\n",
        e.what(), kFeaturesConfigDepot);
    // A build without the depot is no error: the configuration is empty and `valid` stays as it
    // was, so the filter removes nothing and reports success.
    return config;
  }
  // The depot is recorded but not unpacked, so there is no file to read yet. Unlike a build
  // without the depot, this counts as a failure.
  if (depot.state() != updates::Depot_State_PRESENT) {
    const std::string message =
        utils::string::Format("Depository misses `%s` depot!", kFeaturesConfigDepot);
    KELV_LOG_ERROR("%s\n", message.c_str());
    _set_error(ErrorCode::FeatureConfig, message);
    if (valid) *valid = false;
    return config;
  }
  const std::string file =
      (boost::filesystem::path(depot.local_folder()) / kFeaturesConfigFile).string();
  if (!kelv::util::protobuf::proto_from_json_file(file, &config, true, false)) {
    KELV_LOG_ERROR("%s\n", kParseError);
    _set_error(ErrorCode::FeatureConfig, kParseError);
    if (valid) *valid = false;
  }
  return config;
}

// Returns false when the configuration could not be used, which keeps the update from being
// announced. Removing no depot is still a success.
bool pipeline_impl::_filter_depository_by_conditions(DepotUsage usage) {
  const std::string build = m_storage->build_id(usage);
  // This is a copy, so the loop below can remove records from the storage while walking it.
  const auto depots = m_storage->get_depots(build);
  bool valid = true;
  const FeatureConfig config = _get_features_config(usage, &valid);
  // The region comes from the current build even when the next one is being filtered.
  const std::string region = m_storage->region(updates::Depot_Usage_CURRENT);
  std::set<std::string> removed;
  for (const auto& item : config.configurations()) {
    if (_check_conditions_valid(item, region)) continue;
    const auto& names = item.actions().conditional_depots();
    for (const auto& depot : depots) {
      if (std::find(names.begin(), names.end(), depot.name()) == names.end()) continue;
      // The copied list still holds depots already removed. If two failing items both name depot
      // "a", the second finds it in the set and skips it, so the removal steps run once per name.
      if (!removed.insert(depot.name()).second) continue;
      KELV_LOG_INFO(
          "Found a depot ('%s') which does not fit the '%s' conditions. Removing it from "
          "depository and cleaning up caches if exists\n",
          depot.name().c_str(), item.name().c_str());
      // Other depots stop depending on this one before its record goes, so no dependency is left
      // naming a depot the build no longer has.
      m_storage->remove_depot_from_depot_dependencies(usage, depot.name());
      m_cache_manager->remove(depot.mac());
      // The record goes before the files: an interruption leaves an unused folder, never a
      // recorded depot without its files.
      m_storage->remove_depot(usage, depot.name());
      _remove_filtered_depot_folder(build, depot, item.name());
    }
  }
  return valid;
}

void pipeline_impl::_remove_filtered_depot_folder(const std::string& build_id, const Depot& depot,
                                                  const std::string& item_name) {
  const char* name = depot.name().c_str();
  // The names become path parts of a recursive removal. A depot named ".." would turn
  // depots/<build>/.. into the folder that holds every build.
  if (!is_plain_name(build_id) || !is_plain_name(depot.name())) {
    KELV_LOG_WARN("Depot ('%s') of build '%s' has no folder of its own; nothing is removed\n", name,
                  build_id.c_str());
    return;
  }
  const boost::filesystem::path depots =
      boost::filesystem::path(m_storage_directory) / kDepotsFolder;
  const std::string folder = (depots / build_id / depot.name()).string();
  // The depot's folder is only ever the one derived from its names; a recorded folder elsewhere is
  // not the engine's to remove.
  if (!depot.local_folder().empty() && depot.local_folder() != folder) {
    // Only a warning: the removal goes on with the derived folder, not with the recorded one.
    KELV_LOG_WARN("Depot ('%s') records the folder '%s' instead of '%s'; that folder is left\n",
                  name, depot.local_folder().c_str(), folder.c_str());
  }
  // Never through a link: both folders above the depot's must be real folders.
  if (!is_real_folder(depots.string()) || !is_real_folder((depots / build_id).string())) return;
  std::error_code error;
  // A depot that was never unpacked has no folder, which is the normal case for a build filtered
  // before its download, so it ends without a warning.
  if (kelv::filesystem::symlink_status(folder, error).type ==
      kelv::filesystem::file_type::not_found) {
    return;
  }
  KELV_LOG_INFO(
      "Depot ('%s') which does not fit the '%s' conditions has already files unpacked... Trying "
      "to remove them...\n",
      name, item_name.c_str());
  // A link in the depot's place is removed as a link; its target stays.
  const std::uintmax_t count = kelv::filesystem::remove_all(folder, error);
  // The largest unsigned value is how a filesystem removal reports failure in its count, so it
  // must not be logged as a number of removed files.
  if (!error && count > 0 && count != static_cast<std::uintmax_t>(-1)) {
    KELV_LOG_INFO("Files and directories for depot ('%s') were removed successfully. Num: %ju.\n",
                  name, count);
  } else {
    KELV_LOG_WARN(
        "There were errors while removing depot ('%s') or nothing is removed(?). Removed number: "
        "%ju. Err code: %d. Error message: %s\n",
        name, error ? std::uintmax_t{0} : count, error.value(), error.message().c_str());
  }
}

// Reads the current build, so in a promotion it has to run after the switch; _finish_promotion
// calls it there, once the filter is done.
void pipeline_impl::_write_features_cache() {
  updates::FeaturesCache cache;
  const std::string region = m_storage->region(updates::Depot_Usage_CURRENT);
  cache.set_region(region);
  // If the build has no configuration depot the list of items is empty, and the cache then holds
  // the region with no flags.
  const FeatureConfig config = _get_features_config(updates::Depot_Usage_CURRENT);
  for (const auto& item : config.configurations()) {
    if (!_check_conditions_valid(item, region)) continue;
    KELV_LOG_DEBUG("_write_features_cache -- is_region_condition_valid is true for %s",
                   item.name().c_str());
    for (const auto& flag : item.actions().add_feature_flags()) {
      KELV_LOG_DEBUG("_write_features_cache -- adding feature flag %s", flag.c_str());
      // Flags are appended in item order without a check for repeats: two passing items that add
      // the same flag list it twice.
      cache.add_feature_flags(flag);
    }
  }
  const std::string text = kelv::util::protobuf::to_string(cache, true, true);
  if (text.empty()) {
    KELV_LOG_WARN("Features cache is empty!");
  } else {
    KELV_LOG_DEBUG("Generated features cache:\n %s", text.c_str());
  }
  // Written whole beside the store's files: a reader sees the old cache or the new one.
  if (!replace_storage_file(m_storage_directory, kFeaturesCacheFile, text)) {
    const std::string path =
        (boost::filesystem::path(m_storage_directory) / kFeaturesCacheFile).string();
    KELV_LOG_ERROR("Failed to write the features cache to '%s' file!", path.c_str());
    _set_error(ErrorCode::FeatureConfig, "Failed to write the features cache!");
  }
}

// ---- Withheld keys ----

void pipeline_impl::_lock_depots_with_undisclosed_keys(DepotUsage usage) {
  // Works in two passes: first the depots whose own key is withheld, then the depots that need
  // them, directly or through others.
  const std::string build = m_storage->build_id(usage);
  for (const auto& depot : m_storage->get_depots(build)) {
    if (depot.key() != kUndisclosedKey) continue;
    _set_depot_state(build, depot.name(), m_storage->get_depot_state(build, depot.name()),
                     updates::Depot_State_LOCKED);
  }
  // What needs a locked depot can never be complete: lock it too, until a scan locks nothing.
  bool locked_one = true;
  // Example: the list is A, B, C, where A needs B, B needs C, and C is locked. The first scan
  // passes A, because B is still ABSENT, and locks B. The second locks A. The third locks nothing
  // and ends the loop.
  while (locked_one) {
    locked_one = false;
    for (const auto& depot : m_storage->get_depots(build)) {
      // Only depots not yet requested are locked through a dependency; one that is already on its
      // way or present keeps its state. The state is asked from the storage, not taken from the
      // listed depot.
      if (m_storage->get_depot_state(build, depot.name()) != updates::Depot_State_ABSENT) continue;
      for (const auto& needed : depot.depends_on()) {
        DepotState state = updates::Depot_State_INVALID;
        try {
          state = m_storage->get_depot_state(build, needed);
        } catch (const std::out_of_range& e) {
          KELV_LOG_WARN("Depot '%s' depends on '%s', which is no depot of build '%s'; skipped (%s)",
                        depot.name().c_str(), needed.c_str(), build.c_str(), e.what());
          // An unknown dependency does not lock the depot; its remaining dependencies are still
          // checked.
          continue;
        }
        // The loop repeats only if the state change succeeded. A refused change that counted as
        // progress could make it scan forever.
        if (state == updates::Depot_State_LOCKED &&
            _set_depot_state(build, depot.name(), updates::Depot_State_ABSENT,
                             updates::Depot_State_LOCKED)) {
          locked_one = true;
          break;
        }
      }
      // Starts over from the first depot with a newly fetched list, since depots earlier in the
      // list may need the one just locked.
      if (locked_one) break;
    }
  }
}

}  // namespace kelv::pipeline
