// The owner's settings (channel, automatic download, the update switch), on-demand requests of
// depots of the installed build with their poll, the table of mounted depot files and content
// requests.

#include <boost/filesystem/path.hpp>
#include <exception>
#include <sstream>
#include <string>
#include <vector>

#include "api/poster_url.h"
#include "capsule/depot_file.h"
#include "keymaster/keymaster.h"
#include "log/log.h"
#include "npi_builder/npi_data_builder.h"
#include "pipeline_impl/pipeline_impl.h"
#include "storage/pipeline_storage.h"
#include "uri/uri.h"

namespace kelv::pipeline {

namespace {

namespace updates = kelv::protocol::updates;

// The name of a content type, or its number when it has none.
std::string content_type_text(updates::ContentRequest_Type type) {
  // Protobuf gives an empty name for a value without an enumerator, so a request carrying, say, an
  // undeclared 57 is logged as '57' instead of a blank.
  const std::string name = updates::ContentRequest_Type_Name(type);
  return name.empty() ? std::to_string(static_cast<int>(type)) : name;
}

}  // namespace

// ---- Settings ----

void pipeline_impl::set_channel(const Channel& channel) {
  utils::threading::WriterLockGuard guard(*this);
  Channel stored = channel;
  // The server is the one already configured: a host given here is never used.
  stored.set_pipeline_host(m_storage->get_channel_configuration().pipeline_host());
  // The groups are read from the caller's message, not from the copy, and handed over as a whole
  // list; an empty list is passed on too.
  m_keymaster->set_additional_groups_uuids(
      std::vector<std::string>(channel.access_groups().begin(), channel.access_groups().end()));
  // Access groups go to the keymaster only: the configuration written to the storage carries none.
  stored.clear_access_groups();
  m_storage->set_channel_configuration(stored);
}

void pipeline_impl::set_automatic_download(bool enabled) {
  utils::threading::WriterLockGuard guard(*this);
  // Only the timer's setting changes here; the flag that is_update_enabled() reports is left as it
  // is.
  m_periodic_timer.set_automatic_download(enabled);
}

// Sets the update permission and starts or stops the periodic timer to match. Without `reset` the
// timer keeps its present configuration: (true, false) just starts it, while (false, true) first
// writes a configuration with both settings off and then stops it.
void pipeline_impl::enable_update(bool enabled, bool reset) {
  utils::threading::WriterLockGuard guard(*this);
  KELV_LOG_DEBUG("Update permission changed from %d to %d with reset = %d\n",
                 static_cast<int>(m_update_enabled), static_cast<int>(enabled),
                 static_cast<int>(reset));
  m_update_enabled = enabled;
  if (reset) {
    KELV_LOG_DEBUG("reset periodic check\n");
    // Built from an empty message, so whatever else the timer's configuration held is dropped,
    // including a choice made through set_automatic_download().
    PeriodicCheck fresh;
    fresh.set_check_periodically(enabled);
    fresh.set_download_automatically(enabled);
    m_periodic_timer.set_configuration(fresh);
  }
  // Comes after the reset, so that a timer being started already has its new configuration.
  if (enabled) {
    m_periodic_timer.start_timer();
  } else {
    m_periodic_timer.stop();
  }
}

bool pipeline_impl::is_update_enabled() {
  utils::threading::ReaderLockGuard guard(*this);
  return m_update_enabled;
}

// ---- On-demand depots ----

pipeline_impl::DepotInfo pipeline_impl::download_depot(const std::string& depot_name) {
  utils::threading::WriterLockGuard guard(*this);
  return _download_depot(depot_name);
}

// Takes no lock itself: download_depot() holds the writer lock around it. Only an ABSENT depot is
// moved to REQUESTED; for any other state the answer describes the depot as it stands and nothing
// is changed.
pipeline_impl::DepotInfo pipeline_impl::_download_depot(const std::string& depot_name) {
  const std::string build = m_storage->build_id(updates::Depot_Usage_CURRENT);
  DepotInfo info = m_storage->get_depot_info(build, depot_name, false);
  switch (info.state()) {
    case updates::Depot_State_INVALID:
      KELV_LOG_ERROR("Found invalid state for depot '%s'!\n", depot_name.c_str());
      return info;
    case updates::Depot_State_LOCKED:
      KELV_LOG_WARN("Cannot request depot '%s', because it is locked!\n", depot_name.c_str());
      return info;
    case updates::Depot_State_PRESENT:
      return m_storage->get_depot_info(build, depot_name, true);
    case updates::Depot_State_ABSENT:
      break;
    // Covers a depot the road has claimed as well: putting a VERIFYING depot back to REQUESTED
    // would let a second hand-over claim it while the first is still at work.
    default:  // requested already, or on its way
      return info;
  }
  try {
    // The state moves before the processing, because REQUESTED is what marks a depot as waiting,
    // here and in the poll.
    _set_depot_state(build, depot_name, updates::Depot_State_ABSENT,
                     updates::Depot_State_REQUESTED);
    _process_depository_requests(updates::Depot_Usage_CURRENT);
  } catch (const std::exception& error) {
    // The depot stays requested; the poll processes the requests again.
    KELV_LOG_ERROR("pipeline_impl::_download_depot : the request of depot '%s' failed: %s\n",
                   depot_name.c_str(), error.what());
  }
  // `info` was read while the depot was ABSENT, so its state is refreshed: after a failed
  // processing it typically reads REQUESTED. The other fields remain from the first read.
  info.set_state(m_storage->get_depot_state(build, depot_name));
  // Reached after a caught failure too, which is what gets the request tried again.
  m_depot_query.request();
  return info;
}

// One round of the poll: it ends the poll when no depot of the installed build is waiting,
// otherwise processes the requests and schedules another round.
void pipeline_impl::_query_depot_requests() {
  const std::string build = m_storage->build_id(updates::Depot_Usage_CURRENT);
  // Only REQUESTED counts, so a depot that has moved on to VERIFYING no longer keeps the poll
  // going.
  if (m_storage->list_depots(build, updates::Depot_State_REQUESTED, false).depot_size() == 0) {
    m_depot_query.finish();
    return;
  }
  _process_depository_requests(updates::Depot_Usage_CURRENT);
  m_depot_query.schedule_next();
}

// ---- Mounted files ----

void pipeline_impl::_mount_depots() {
  // Must be set before the loop, since _mount_depot() returns at once while it is false.
  m_depots_mounted = true;
  const std::string build = m_storage->build_id(updates::Depot_Usage_CURRENT);
  const auto present = m_storage->list_depots(build, updates::Depot_State_PRESENT, true);
  for (const auto& info : present.depot()) _mount_depot(info);
}

void pipeline_impl::_mount_depot(const DepotInfo& info) {
  // A depot reported before _mount_depots() has run is skipped without loss: that call lists every
  // PRESENT depot itself.
  if (!m_depots_mounted || info.state() != updates::Depot_State_PRESENT) return;
  for (const auto& file : info.files()) {
    const std::string local = (boost::filesystem::path(info.local_folder()) / file).string();
    // Keyed by the full URI text. Mounting a depot again overwrites its entries, so repeats are
    // harmless; with the folder "/d/maps" the file "a/b.bin" maps to "/d/maps/a/b.bin".
    m_mount_points[kelv::util::pipeline_uri(info.name(), file).full_uri()] = local;
  }
}

// The lookup compares the exact text, so a URI spelled differently from what full_uri() produced
// is not found. An empty result means either an unmounted file or a path that could not be turned
// into a URL; only the latter is logged.
std::string pipeline_impl::pipeline_uri_to_local_url(const std::string& uri) {
  utils::threading::ReaderLockGuard guard(*this);
  const auto found = m_mount_points.find(uri);
  if (found == m_mount_points.end()) return {};
  try {
    return kelv::api::get_poster_url(found->second);
  } catch (const std::exception& error) {
    KELV_LOG_ERROR("pipeline_impl::pipeline_uri_to_local_url : '%s' cannot be resolved: %s\n",
                   found->second.c_str(), error.what());
    return {};
  }
}

// ---- Small queries ----

bool pipeline_impl::_download_automatically() {
  return m_periodic_timer.get_configuration().download_automatically();
}

bool pipeline_impl::_is_signature_present(const Depot& depot) {
  // A signatures message that is present but holds no entries counts as none. This tests presence
  // only; _check_depot_signature() does the verification.
  return depot.has_signatures() && depot.signatures().signatures_size() > 0;
}

kelv::protocol::updates::FeatureConditions_Platform pipeline_impl::_current_platform_proto() {
  return updates::FeatureConditions_Platform_osx;
}

// ---- Content requests ----

bool pipeline_impl::get_content(ContentRequest& request) {
  // Held until the content is read, so calls needing the writer lock, such as download_depot(),
  // wait for a long unpack.
  utils::threading::ReaderLockGuard guard(*this);
  const std::string& url = request.pipeline_url();
  const std::string type = content_type_text(request.type());
  KELV_LOG_INFO("pipeline::get_content - starting processing uri: '%s'; request type: '%s'",
                url.c_str(), type.c_str());
  try {
    const kelv::util::pipeline_uri uri(url);
    if (!uri.is_valid()) {
      KELV_LOG_ERROR("Invalid resource url %s", url.c_str());
      return false;
    }
    // The depot is looked up in the installed build only, by the depot name in the URI.
    const Depot depot =
        m_storage->find_depot(m_storage->build_id(updates::Depot_Usage_CURRENT), uri.depot());
    switch (request.type()) {
      case updates::ContentRequest_Type_FILE: {
        depot_file file(uri, m_storage, depot.local_folder());
        if (!file.is_readable()) return false;
        // The file is gathered in memory first, so an exception midway leaves the request without
        // partial content.
        std::ostringstream content;
        file.unpack_file(content);
        request.set_content(std::move(content).str());
        return true;
      }
      case updates::ContentRequest_Type_ROOT_JSON_FILE: {
        npi_data_builder builder(m_storage, depot.local_folder());
        // Both must hold: a builder that returns true with a failed status still ends in the error
        // below.
        if (builder.proto_from_root_json_file(uri) && builder.get_status().ok()) {
          request.set_content(builder.get_result_string());
          return true;
        }
        KELV_LOG_ERROR("Invalid supported_devices_uri file formatting. Status: %s",
                       builder.get_status().ToString().c_str());
        return false;
      }
      // Reached by declared types without a case here as well as by undeclared numbers.
      default:
        KELV_LOG_ERROR("Unknown content type '%s'", type.c_str());
        return false;
    }
  } catch (const std::exception& error) {
    KELV_LOG_ERROR("Exception: %s in uri %s ", error.what(), url.c_str());
    return false;
  }
}

}  // namespace kelv::pipeline
