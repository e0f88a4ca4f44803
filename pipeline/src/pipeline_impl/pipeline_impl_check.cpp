// The engine's road from an update check to a stored next build that is ready to download: the
// check, the OS-version gate, the two document results, the choice of the next build, the start of
// depot downloads, and the start-up checks (missing keys, a next build that is already complete).

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "dalvo/application.h"
#include "download/check_download_groups.h"
#include "download/keys_refresh_download_group.h"
#include "host/machine.h"
#include "keymaster/keymaster.h"
#include "log/log.h"
#include "pipeline_configuration.h"
#include "pipeline_impl/pipeline_impl.h"
#include "requests/machine_identifier.h"
#include "requests/urls.h"
#include "storage/pipeline_storage.h"
#include "storage/pipeline_storage_tools.h"
#include "utils/string.h"
#include "validators/cache_manager.h"
#include "version/version.h"

namespace kelv::pipeline {

namespace updates = kelv::protocol::updates;

namespace {

// A range test on the enum's numeric order: a state added between these two would count as on its
// way. VERIFIED is included because such a depot still waits for its dependencies before it
// becomes PRESENT.
bool is_on_its_way(updates::Depot_State state) {
  return state >= updates::Depot_State_REQUESTED && state <= updates::Depot_State_VERIFIED;
}

}  // namespace

// ---- Update check ----

void pipeline_impl::_check_for_updates() {
  if (!m_update_enabled) {
    KELV_LOG_DEBUG("check for updates failed as updated is disabled");
    _set_status(updates::Status_State_NO_UPDATES, "");
    return;
  }
  // An earlier error must not block a new check: the switch below would return on UPDATER_ERROR,
  // so the state goes back to NO_UPDATES first.
  if (m_status.state() == updates::Status_State_UPDATER_ERROR) {
    _set_status(updates::Status_State_NO_UPDATES, "");
  }
  if (!is_os_version_compatible(m_configuration->minimum_os_version)) {
    KELV_LOG_INFO(
        "Not running check for updates, as user has unsupported OS for a new version! User's OS "
        "version: %s. Minimum supported OS version: %s",
        kelv::util::platform::version().c_str(),
        kelv::configuration::application::minimum_supported_os_version().c_str());
    _set_status(updates::Status_State_UNSUPPORTED_OS_ERROR, "");
    return;
  }
  // A check may start only from these resting states. In any other, such as CHECKING_FOR_UPDATES
  // or UPDATE_DOWNLOADING, the call leaves the run in progress and its status alone.
  switch (m_status.state()) {
    case updates::Status_State_NO_UPDATES:
    case updates::Status_State_UPDATE_AVAILABLE:
    case updates::Status_State_FEATURE_KEYS_AVAILABLE:
    case updates::Status_State_UPDATE_READY:
      break;
    default:
      return;
  }
  // Must come before start_download(): on_update_check_result drops a result that arrives in any
  // other state.
  _set_status(updates::Status_State_CHECKING_FOR_UPDATES, "");
  // Made on the first check and reused afterwards. The group gets a weak reference because the
  // engine holds the group; a shared one would keep both alive forever.
  if (!m_check_group) {
    m_check_group = std::make_shared<check_download_group>(m_downloader, weak_from_this());
  }
  const Channel channel = m_storage->get_channel_configuration();
  const std::string url = urls::check_url(channel, m_configuration->application);
  const auto installed = m_storage->depository_info(updates::Depot_Usage_CURRENT);
  m_check_group->prepare_check_jobs(url, installed.build_id(), m_keymaster,
                                    Canary::headers(installed.version()));
  m_check_group->start_download();
}

// An empty minimum falls back to the application's own. Only a version that compares as lower is
// refused, so one equal to the minimum passes.
bool pipeline_impl::is_os_version_compatible(const std::string& minimum) {
  const std::string wanted =
      minimum.empty() ? kelv::configuration::application::minimum_supported_os_version() : minimum;
  // Declared outside the try so the handler can log it; it is still empty there if reading the
  // version threw.
  std::string running;
  try {
    running = kelv::util::platform::version();
    if (kelv::util::version::compare(running, kelv::util::version::less, wanted)) {
      KELV_LOG_INFO("Current OS version is not supported! Current: %s, Minimum: %s\n",
                    running.c_str(), wanted.c_str());
      return false;
    }
  } catch (const std::invalid_argument& e) {
    KELV_LOG_INFO("Current OS version is invalid! Current: %s, Minimum: %s, Error: %s\n",
                  running.c_str(), wanted.c_str(), e.what());
  }
  return true;
}

// ---- Document results ----

void pipeline_impl::on_update_check_result(const update_check_result& result) {
  // The lock is held to the end of the method, so the state tested below cannot be changed by
  // another holder before the new status is set.
  utils::threading::WriterLockGuard guard(*this);
  if (m_status.state() != updates::Status_State_CHECKING_FOR_UPDATES) {
    KELV_LOG_INFO("Update check result for build '%s' dropped: no check is running (state %d)\n",
                  result.next_build_id.c_str(), static_cast<int>(m_status.state()));
    return;
  }
  const std::string current = m_storage->build_id(updates::Depot_Usage_CURRENT);
  const bool new_build = result.next_build_id != current;
  // Without an installed build there is nothing to fetch keys for, so missing keys count only when
  // a current build id exists.
  const bool keys_missing = m_storage->are_keys_json_missing() && !current.empty();
  const Channel channel = m_storage->get_channel_configuration();
  // Creates the details group on first use. The three branches below may each add documents to the
  // same group, and a single start at the end sends them together.
  const auto details_group = [this] {
    if (!m_details_group) {
      m_details_group =
          std::make_shared<details_download_group>(m_downloader, weak_from_this(), m_keymaster);
    }
    return m_details_group;
  };

  if (new_build) {
    const auto installed = m_storage->depository_info(updates::Depot_Usage_CURRENT);
    details_group()->prepare_build_details(urls::details_url(channel, m_configuration->application),
                                           Canary::headers(installed.version()));
  }
  if (keys_missing) {
    // The installed build's own group comes first, then every additional group, each paired with
    // the current build id. With two additional groups, three documents are prepared.
    std::vector<access_group_def> groups{{m_storage->get_build_group_uuid(current), current}};
    for (const auto& group : m_storage->get_additional_groups()) {
      groups.push_back({group.uuid, current});
    }
    details_group()->prepare_groups_details(groups);
  }
  if (!result.updated_groups.empty()) {
    details_group()->prepare_groups_details(result.updated_groups);
  }
  // Tests the negation of the three conditions above. Past this point at least one branch has
  // called details_group(), which is why m_details_group can be used below without a null check.
  if (result.updated_groups.empty() && !new_build && !keys_missing) {
    KELV_LOG_INFO("Next build id is the same as the installed one (%s)",
                  result.next_build_id.c_str());
    KELV_LOG_INFO("No new keys have been found either");
    _set_status(updates::Status_State_NO_UPDATES,
                utils::string::Format("The build (%s) offered on this channel (%s) is already "
                                      "installed.",
                                      result.next_build_id.c_str(), channel.name().c_str()));
    return;
  }
  m_details_group->start_download();
}

void pipeline_impl::on_update_details_result(const update_details& details) {
  utils::threading::WriterLockGuard guard(*this);
  // A failed document of the details run has already ended the check in UPDATER_ERROR; what the
  // group hands over afterwards is incomplete and must not be announced.
  if (m_status.state() != updates::Status_State_CHECKING_FOR_UPDATES) {
    KELV_LOG_INFO("Update details for build '%s' dropped: no check is running (state %d)\n",
                  details.depository.build_id().c_str(), static_cast<int>(m_status.state()));
    return;
  }
  const std::string& offered = details.depository.build_id();
  const std::string channel = m_storage->get_channel_configuration().name();
  // This call also writes: when it returns true the offered build is already stored as NEXT, which
  // the locking and the feature step below work on. A new build is looked at before new keys, so
  // an offer with both goes down this road.
  if (_has_new_build_to_download(details)) {
    _lock_depots_with_undisclosed_keys(updates::Depot_Usage_NEXT);
    KELV_LOG_INFO(
        "A new update is available on channel '%s': build_id '%s', version '%s', branch "
        "'%s'",
        channel.c_str(), offered.c_str(), details.depository.version().c_str(),
        details.depository.branch().c_str());
    for (const auto& depot : details.depository.depots()) {
      KELV_LOG_DEBUG(" Depot: %s (%s)", depot.name().c_str(),
                     updates::Depot_State_Name(depot.state()).c_str());
    }
    // No status is set here, so the check may still be running when this returns.
    // _on_depot_present announces the update once the features_config depot arrives, and does so
    // only while the state is CHECKING_FOR_UPDATES.
    _process_feature_config_depot(updates::Depot_Usage_NEXT);
    return;
  }
  if (_has_new_keys_to_download(details)) {
    _set_status(updates::Status_State_FEATURE_KEYS_AVAILABLE, "");
    _init_npis();
    return;
  }
  const std::string next = m_storage->build_id(updates::Depot_Usage_NEXT);
  // Reached, for example, when the offer is the stored next build and its needed depots are
  // already there: nothing is left to download, but it still waits to be installed.
  if (!next.empty() && next != m_storage->build_id(updates::Depot_Usage_CURRENT)) {
    _set_status(updates::Status_State_UPDATE_READY,
                utils::string::Format("The next build (%s) offered on this channel (%s) is ready "
                                      "to install.",
                                      offered.c_str(), channel.c_str()));
    return;
  }
  _set_status(updates::Status_State_NO_UPDATES,
              utils::string::Format("The actual build (%s) offered on this channel (%s) is "
                                    "already installed.",
                                    offered.c_str(), channel.c_str()));
}

// Despite its form as a question, it stores the offer as NEXT and updates the group records before
// it returns true. On false, the storage is left as it was.
bool pipeline_impl::_has_new_build_to_download(const update_details& details) {
  const std::string& offered = details.depository.build_id();
  if (offered.empty()) return false;
  const std::string current = m_storage->build_id(updates::Depot_Usage_CURRENT);
  if (offered == current) {
    KELV_LOG_ERROR("The build (%s) offered on this channel (%s) is already installed.",
                   offered.c_str(), m_storage->get_channel_configuration().name().c_str());
    return false;
  }
  const std::string next = m_storage->build_id(updates::Depot_Usage_NEXT);
  // The same build id alone is not enough: if the stored next build still lacks needed depots, the
  // offer is stored again and reported as new, so the download can be taken up.
  if (offered == next && _next_build_depots_are_present()) {
    KELV_LOG_INFO("Next build did not change...(old next: %s, new next: %s)", next.c_str(),
                  offered.c_str());
    return false;
  }
  KELV_LOG_INFO("Found new version to download...(current: %s, next: %s)", current.c_str(),
                offered.c_str());
  m_storage->store_as_next(details.depository);
  const std::string& uuid = details.access_group;
  if (uuid.empty()) {
    m_storage->clear_application_group(offered);
  } else {
    // The group is written with 0 only when the storage does not know it yet; a known group keeps
    // the value it already has.
    if (m_storage->get_application_group(uuid).uuid != uuid) {
      m_storage->set_application_group({uuid, 0});
    }
    m_storage->set_build_group_uuid(offered, uuid);
  }
  return true;
}

bool pipeline_impl::_has_new_keys_to_download(const update_details& details) const {
  return details.has_new_keys;
}

void pipeline_impl::_on_update_available() {
  // The status must be set before the download starts: _process_depository_requests moves on to
  // UPDATE_READY from UPDATE_AVAILABLE when no depot has to be fetched.
  _set_status(updates::Status_State_UPDATE_AVAILABLE, "");
  if (m_periodic_timer.get_configuration().download_automatically()) _download_next_async();
}

// Looks at the needed depots rather than at all depots of the next build, so an optional one the
// user never had does not make the build look incomplete.
bool pipeline_impl::_next_build_depots_are_present() {
  return storage_tools::hasState(_needed_depots(m_storage->build_id(updates::Depot_Usage_NEXT)),
                                 updates::Depot_State_PRESENT);
}

// Joins the build's required depots with those the installed build has PRESENT, then adds
// dependencies. If A is required, B is installed and B depends on C, the result is A, B and C.
// _raise_if_needed_depots_gone uses the same set to decide whether a lost depot is an error.
storage_tools::depot_set pipeline_impl::_needed_depots(const std::string& build_id) {
  const std::string current = m_storage->build_id(updates::Depot_Usage_CURRENT);
  storage_tools::depot_set needed;
  storage_tools::fillRequiredDepots(m_storage, build_id, needed);
  if (!current.empty()) {
    storage_tools::fillDepots(m_storage, build_id,
                              m_storage->get_depots(current, updates::Depot_State_PRESENT), needed);
  }
  // Runs last so that the dependencies of both groups above are followed.
  storage_tools::completeWithDependsOn(m_storage, build_id, needed);
  return needed;
}

// ---- Download ----

pipeline_impl::State pipeline_impl::download_updates() {
  utils::threading::WriterLockGuard guard(*this);
  return _download_updates();
}

// Expects the caller to hold the writer lock, which download_updates() takes.
pipeline_impl::State pipeline_impl::_download_updates() {
  if (!m_update_enabled) {
    KELV_LOG_DEBUG("download updates failed as update is disabled\n");
    return m_status.state();
  }
  const auto next = m_storage->depository_info(updates::Depot_Usage_NEXT);
  KELV_LOG_DEBUG("Attempting to download of build id '%s' version '%s' branch '%s'",
                 next.build_id().c_str(), next.version().c_str(), next.branch().c_str());
  // In other states the request changes nothing, and the caller just gets the current state back.
  if (m_status.state() == updates::Status_State_UPDATE_AVAILABLE) {
    if (!m_depot_verification_passed) {
      _remove_next_depository_file();
      m_depot_verification_passed = true;
    }
    _download_next_async();
  }
  // Read again after the download step, which may already have moved it to UPDATE_DOWNLOADING,
  // UPDATE_READY or UPDATER_ERROR.
  return m_status.state();
}

void pipeline_impl::_download_next_async() {
  // Comes first because it marks depots as REQUESTED; the dependency pass, the signature check and
  // the download in the next call work on that mark and would miss depots marked later.
  _propagate_current_depots_to_next();
  _process_depository_requests(updates::Depot_Usage_NEXT);
}

void pipeline_impl::_process_depository_requests(DepotUsage usage) {
  const std::string build = m_storage->build_id(usage);
  // Only ABSENT depots are turned into requests, so one that is LOCKED or already further along
  // keeps its state.
  for (const auto& depot : m_storage->get_depots(build, updates::Depot_State_ABSENT)) {
    if (!depot.required()) continue;
    KELV_LOG_INFO("Setting depot %s to requested, since it is required.\n", depot.name().c_str());
    _set_depot_state(build, depot.name(), updates::Depot_State_ABSENT,
                     updates::Depot_State_REQUESTED);
  }
  const int requested = _set_dependent_depots_as_requested(usage);
  // A depot without a signature could never be verified: the whole run is refused before any
  // state changes, and the owner hears it as an error of the details document.
  if (!_requested_depots_are_signed(build)) {
    _set_error(ErrorCode::DetailsUnpackFailed,
               utils::string::Format("Exception while unpacking update summary: %s!",
                                     "Missing Signature for depot"));
    return;
  }
  // Set before the capsules are processed: local ones are handled within that call, and
  // _check_for_updates_ready acts only in the downloading or unpacking state. Depots added to the
  // installed build leave the status alone, as they are no update.
  if (requested != 0 && build != m_storage->build_id(updates::Depot_Usage_CURRENT)) {
    _set_status(updates::Status_State_UPDATE_DOWNLOADING, "");
  }
  _process_capsule_download(usage);
  // Still UPDATE_AVAILABLE means the status was not moved to downloading above, for instance
  // because nothing was requested. If no depot of the next build is on its way either, the build
  // is complete; the cache is pruned before this is announced.
  if (m_status.state() == updates::Status_State_UPDATE_AVAILABLE) {
    KELV_LOG_INFO("The update is available...Check whether its ready");
    if (!_is_any_depot_requested()) {
      m_cache_manager->prune();
      _set_status(updates::Status_State_UPDATE_READY, "");
    }
  }
}

// True when nothing is requested. _process_capsule_download repeats this check because it can be
// reached without the request step.
bool pipeline_impl::_requested_depots_are_signed(const std::string& build_id) {
  for (const auto& depot : m_storage->get_depots(build_id, updates::Depot_State_REQUESTED)) {
    if (!_is_signature_present(depot)) {
      KELV_LOG_ERROR("Missing Signature for depot '%s'\n", depot.name().c_str());
      return false;
    }
  }
  return true;
}

void pipeline_impl::_propagate_current_depots_to_next() {
  KELV_LOG_INFO("Propagating depot state to next...");
  const std::string current = m_storage->build_id(updates::Depot_Usage_CURRENT);
  if (current.empty()) return;
  const std::string next = m_storage->build_id(updates::Depot_Usage_NEXT);
  const auto installed = m_storage->list_depots(current, false);
  for (const auto& depot : installed.depot()) {
    // A depot that is only REQUESTED in the installed build is carried over too: it was asked for
    // but has not arrived, so it is still wanted in the next build.
    if (depot.state() != updates::Depot_State_PRESENT &&
        depot.state() != updates::Depot_State_REQUESTED) {
      continue;
    }
    KELV_LOG_INFO("  Setting %s to REQUESTED.\n", depot.name().c_str());
    // The try sits inside the loop, so a depot the next build does not know is skipped and the
    // remaining ones are still carried over.
    try {
      const auto state = m_storage->get_depot_state(next, depot.name());
      // Only ABSENT becomes REQUESTED; a depot already under way, present or locked in the next
      // build is not set back.
      if (state == updates::Depot_State_ABSENT) {
        _set_depot_state(next, depot.name(), updates::Depot_State_ABSENT,
                         updates::Depot_State_REQUESTED);
      } else {
        KELV_LOG_INFO("    next depot not set to requested: %s\n",
                      state == updates::Depot_State_INVALID ? "not found" : "not absent");
      }
    } catch (const std::out_of_range& e) {
      KELV_LOG_INFO("    next depot not set to requested: %s", e.what());
    }
  }
}

// Repeats until a pass requests nothing new. If A needs B and B needs C, pass one sees A and
// requests B, pass two sees both and requests C, and pass three sees all three and returns 3.
// Every further pass needs a depot that left ABSENT, so circular dependencies end too.
int pipeline_impl::_set_dependent_depots_as_requested(DepotUsage usage) {
  const std::string build = m_storage->build_id(usage);
  std::size_t last_pass = 0;
  bool requested_more = true;
  while (requested_more) {
    requested_more = false;
    KELV_LOG_INFO("Checking all dependencies...");
    const auto requested = m_storage->get_depots(build, updates::Depot_State_REQUESTED);
    // The last pass adds nothing, so its size is the full number of requested depots, including
    // those requested before this call.
    last_pass = requested.size();
    for (const auto& depot : requested) {
      KELV_LOG_INFO(" checking depot %s...", depot.name().c_str());
      for (const auto& name : depot.depends_on()) {
        KELV_LOG_INFO("   depends on %s", name.c_str());
        if (m_storage->get_depot_state(build, name) == updates::Depot_State_ABSENT &&
            _set_depot_state(build, name, updates::Depot_State_ABSENT,
                             updates::Depot_State_REQUESTED)) {
          KELV_LOG_INFO("  -> requesting %s", name.c_str());
          requested_more = true;
        }
      }
    }
  }
  KELV_LOG_INFO("Done checking dependencies...\n");
  return static_cast<int>(last_pass);
}

// Looks at the NEXT build whatever usage the caller is processing.
bool pipeline_impl::_is_any_depot_requested() const {
  const std::string next = m_storage->build_id(updates::Depot_Usage_NEXT);
  for (const auto& depot : m_storage->get_depots(next)) {
    if (is_on_its_way(depot.state())) return true;
  }
  return false;
}

// ---- Start-up checks ----

void pipeline_impl::_verify_keys_json_exists() {
  const std::string build = m_storage->build_id(updates::Depot_Usage_CURRENT);
  // Needs both an installed build and missing keys; otherwise no group is created and nothing is
  // downloaded.
  if (build.empty() || !m_storage->are_keys_json_missing()) return;
  if (!m_keys_refresh_group) {
    m_keys_refresh_group =
        std::make_shared<keys_refresh_download_group>(m_downloader, weak_from_this(), m_keymaster);
  }
  m_keys_refresh_group->add_updatable_groups({m_storage->get_build_group_uuid(build), build});
  for (const auto& group : m_storage->get_additional_groups()) {
    m_keys_refresh_group->add_updatable_groups({group.uuid, build});
  }
  // When no download was started there is nothing to wait for, and waiting is skipped.
  if (!m_keys_refresh_group->redownload_keys()) return;
  // Blocks until the keys are processed. A failure is only logged: if the keys are still missing
  // at the next update check, on_update_check_result asks for them again.
  if (m_keys_refresh_group->wait_for_keys_processing()) {
    KELV_LOG_INFO("Finished downloading missing keys for build %s", build.c_str());
  } else {
    KELV_LOG_INFO("Failed to downloading missing keys for build %s", build.c_str());
  }
}

// Restores UPDATE_READY from the stored records alone, without asking the server, when an earlier
// run finished the next build but it was not installed.
void pipeline_impl::_initial_check_for_updates_ready() {
  const Depository next = m_storage->find_depository(updates::Depot_Usage_NEXT);
  if (next.build_id().empty()) {
    KELV_LOG_INFO("UpdateReady?: no, NEXT does not contain a build id.\n");
    return;
  }
  if (next.build_id() == m_storage->build_id(updates::Depot_Usage_CURRENT)) {
    KELV_LOG_INFO("UpdateReady?: no, NEXT and CURRENT are the same build id.\n");
    return;
  }
  // One depot between REQUESTED and VERIFIED is enough to leave the status as it is, since the
  // download of that build has not ended.
  for (const auto& depot : next.depots()) {
    if (is_on_its_way(depot.state())) {
      KELV_LOG_INFO("UpdateReady?: no, depot '%s' has not finished downloading...\n",
                    depot.name().c_str());
      return;
    }
  }
  _set_status(updates::Status_State_UPDATE_READY, "");
}

}  // namespace kelv::pipeline
