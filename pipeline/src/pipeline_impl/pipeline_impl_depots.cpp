// Where the engine's depots come from: requested depots are fed from the depot cache, from a
// download an earlier run left, or queued in the capsule group; each takes the depot road
// (pipeline_impl_road.cpp). A depot's record, its promotion to PRESENT once its dependencies are,
// and the failures that end a run are here too.
//
// A compressed capsule downloads into a file named by its `mac` in the folder "downloads" of the
// storage folder. A run that ends before the capsule is cached leaves it there; the next run
// takes it like a cache entry once it is restored and its digest and a signature match, and
// downloads the depot again when they do not. A file that does not end where its .xz stream ends
// was cut short during its download: the next run resumes that download after its last byte, and
// when the capsule it then makes fails, downloads it whole once more.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <string>
#include <vector>

#include "capsule/capsule_restore.h"
#include "capsule/xz_decompression.h"
#include "download/capsule_download_group.h"
#include "filesystem/operations.h"
#include "log/log.h"
#include "pipeline_configuration.h"
#include "pipeline_impl/pipeline_impl.h"
#include "pipeline_impl/streamed_capsule.h"
#include "requests/urls.h"
#include "storage/pipeline_storage.h"
#include "storage/pipeline_storage_tools.h"
#include "utils/string.h"
#include "validators/cache_manager.h"

namespace kelv::pipeline {

namespace updates = kelv::protocol::updates;

namespace {

constexpr char kFeaturesConfig[] = "features_config";

bool is_features_config(const std::string& name) {
  return utils::string::ToLowerCopy(name) == kFeaturesConfig;
}

bool is_dead_end(updates::Depot_State state) {
  return state == updates::Depot_State_ABSENT || state == updates::Depot_State_INVALID ||
         state == updates::Depot_State_LOCKED;
}

bool is_digest_text(const std::string& mac) {
  return mac.size() == 64 && std::all_of(mac.begin(), mac.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// What an ended run left of a kept download: the compressed capsule (a restore of it that the run
// left half done removed), else the one restored from it; empty when neither is there. The files
// a run unpacked while the download ran go: they are made again from the checked capsule.
std::string left_download(const std::string& kept) {
  if (kept.empty()) return "";
  std::error_code ignored;
  kelv::filesystem::remove_all(streamed_capsule::unpacking_folder(kept), ignored);
  if (kelv::filesystem::is_regular_file(kept, ignored)) {
    remove_capsule_file(restored_xz_path(kept));
    return kept;
  }
  if (kelv::filesystem::is_regular_file(restored_xz_path(kept), ignored))
    return restored_xz_path(kept);
  return "";
}

}  // namespace

void pipeline_impl::_create_capsule_group() {
  m_capsule_group = std::make_shared<capsule_download_group>(m_downloader, weak_from_this());
}

// ---- Download road ----

void pipeline_impl::_process_capsule_download(DepotUsage usage) {
  if (!m_capsule_group) _create_capsule_group();
  // A group stopped by stop() or by an error takes the new run afresh.
  if (m_capsule_group->is_transfer_aborted()) m_capsule_group->reset();
  const std::string build_id = m_storage->build_id(usage);
  const auto requested = m_storage->get_depots(build_id, updates::Depot_State_REQUESTED);
  // The request step checks this before it reports downloading; other callers get the same
  // error, and nothing is queued.
  if (!_requested_depots_are_signed(build_id)) {
    _set_error(ErrorCode::DetailsUnpackFailed,
               utils::string::Format("Exception while unpacking update summary: %s!",
                                     "Missing Signature for depot"));
    return;
  }
  KELV_LOG_INFO("%d depots requested", static_cast<int>(requested.size()));
  // Cache hits and the capsules earlier runs downloaded take the road here, under the lock the
  // caller holds; the other depots, and those whose capsule failed, are then downloaded.
  using source = depot_capsule::source;
  std::vector<depot_capsule> local;
  std::vector<DownloadContext> downloads;
  std::vector<DownloadContext> resumed;
  for (const auto& depot : requested) {
    depot_capsule capsule;
    _prepare_download_context(capsule.context, depot, usage);
    if (auto cached = m_cache_manager->find(depot.mac())) {
      KELV_LOG_INFO("We have a valid cache entry for %s\n", depot.name().c_str());
      capsule.from = source::cache;
      capsule.entry = std::move(cached);
      local.push_back(std::move(capsule));
      continue;
    }
    if (!m_offline_signatures_verified) {
      const std::string kept = _kept_download_path(depot.mac());
      const std::string left = left_download(kept);
      if (!left.empty() && left == kept && !xz_decompression::ends_a_stream(left)) {
        KELV_LOG_INFO("The download of %s left by an earlier run was cut short; it resumes",
                      depot.name().c_str());
        resumed.push_back(std::move(capsule.context));
        continue;
      }
      if (!left.empty()) {
        KELV_LOG_INFO("Checking the capsule of %s left by an earlier download",
                      depot.name().c_str());
        capsule.from = source::kept_download;
        capsule.kept = left;
        capsule.form = left == restored_xz_path(left) ? capsule_form::plain : capsule_form::xz;
        capsule.context.set_downloaded_temp_file_path(left);
        local.push_back(std::move(capsule));
        continue;
      }
    }
    downloads.push_back(std::move(capsule.context));
  }
  _run_local_capsules(local, downloads);
  if (m_offline_signatures_verified && !downloads.empty()) {
    // An offline build is never downloaded: a depot its cache entry could not serve is invalid.
    for (const auto& context : downloads) {
      KELV_LOG_ERROR("Invalid signature for depot '%s'\n", context.depot_name().c_str());
      _set_depot_state(build_id, context.depot_name(), updates::Depot_State_REQUESTED,
                       updates::Depot_State_INVALID);
    }
    const std::string invalid = _needed_invalid_depot(build_id);
    if (!invalid.empty()) {
      _raise_road_error(ErrorCode::DepotVerification,
                        utils::string::Format("Depot %s failed verification", invalid.c_str()));
    } else {
      _check_for_updates_ready();
    }
    return;
  }
  for (const auto& context : downloads) _queue_capsule_download(context, false);
  for (const auto& context : resumed) _queue_capsule_download(context, true);
  if (m_capsule_group->pending_capsule_jobs_count() != 0) m_capsule_group->start_capsule_download();
}

std::string pipeline_impl::_kept_download_path(const std::string& mac) const {
  if (!is_digest_text(mac) || m_storage_directory.empty()) return "";
  return (kelv::filesystem::path(m_storage_directory) / "downloads" / (mac + ".xz")).string();
}

void pipeline_impl::_queue_capsule_download(const DownloadContext& queued, bool resume) {
  DownloadContext context = queued;
  const std::string kept = _kept_download_path(context.mac());
  const std::string folder = kelv::filesystem::path(kept).parent_path().string();
  std::error_code ignored;
  if (!kept.empty() &&
      (::mkdir(folder.c_str(), 0700) == 0 || kelv::filesystem::is_directory(folder, ignored))) {
    context.set_downloaded_temp_file_path(kept);
  } else {
    context.clear_downloaded_temp_file_path();
    resume = false;
  }
  const std::string& name = context.depot_name();
  KELV_LOG_INFO("Starting download of %s...\n", name.c_str());
  _set_depot_state(context.build_id(), name, updates::Depot_State_REQUESTED,
                   updates::Depot_State_DOWNLOADING);
  if (resume) {
    // The bytes kept are of the ".xz" form: the rest of that form is downloaded, never a delta.
    m_capsule_group->resume_compressed_depot_async(context);
    return;
  }
  cached_depository_type* installed = nullptr;
  if (m_configuration->feature_flags.xdelta_enabled) {
    try {
      const std::string current = m_storage->build_id(updates::Depot_Usage_CURRENT);
      const Depot record = m_storage->find_depot(current, name);
      if (auto stream = m_cache_manager->find(record.mac())) {
        try {
          installed = new cached_depository_type{std::move(stream), record};
        } catch (const std::exception& e) {
          KELV_LOG_ERROR("Failed to use cache entry for %s: %s\n", name.c_str(), e.what());
        }
      }
    } catch (const std::out_of_range&) {
      KELV_LOG_INFO("No previous depot found for %s", name.c_str());
    }
  }
  if (installed) {
    m_capsule_group->download_differential_depot_async(context, installed);
  } else {
    _follow_capsule_download(context);
    m_capsule_group->download_compressed_depot_async(context, compression::lzma);
  }
}

void pipeline_impl::_follow_capsule_download(const DownloadContext& context) {
  const std::string& file = context.downloaded_temp_file_path();
  if (file.empty() || file != _kept_download_path(context.mac())) return;
  // A stream of an earlier download into the file goes first: it removes what it made.
  _take_capsule_stream(file).reset();
  // The download writes the file afresh; the stream reads it only once the download made it.
  remove_capsule_file(file);
  auto stream =
      std::make_shared<streamed_capsule>(context.depot_name(), file, context.size(), m_storage);
  std::lock_guard guard(m_streams_mutex);
  m_streams[file] = std::move(stream);
}

std::shared_ptr<streamed_capsule> pipeline_impl::_take_capsule_stream(const std::string& file) {
  std::lock_guard guard(m_streams_mutex);
  const auto found = m_streams.find(file);
  if (found == m_streams.end()) return nullptr;
  auto stream = std::move(found->second);
  m_streams.erase(found);
  return stream;
}

void pipeline_impl::capsule_download_failed(const std::string& file) {
  // Stopped and removed here, outside the lock.
  _take_capsule_stream(file).reset();
}

void pipeline_impl::_prepare_download_context(DownloadContext& context, Depot depot,
                                              DepotUsage usage) {
  KELV_LOG_INFO("Preparing download context for depot %s state : %s size : %d",
                depot.name().c_str(), updates::Depot_State_Name(depot.state()).c_str(),
                static_cast<int>(depot.size()));
  const std::string build_id = m_storage->build_id(usage);
  const Channel channel = m_storage->get_channel_configuration();
  context.set_build_id(build_id);
  context.set_depot_name(depot.name());
  context.set_cipher_suite(depot.cipher_suite());
  context.set_key(depot.key());
  context.set_iv(depot.iv());
  context.set_mac(depot.mac());
  context.set_url(urls::depot_url(channel, m_configuration->application, depot));
  context.set_size(depot.size());
  context.set_usage(usage);
  *context.mutable_signatures() = depot.signatures();
  context.set_downloaded_temp_file_path(private_temp_file_name());
}

// ---- Record ----

void pipeline_impl::_update_depot_to_present(const DownloadContext& context) {
  const std::string& build_id = context.build_id();
  try {
    if (!m_storage->set_depot_files_from_context(context)) return;
    std::vector<Depot> verified = m_storage->get_depots(build_id, updates::Depot_State_VERIFIED);
    KELV_LOG_DEBUG("%d depots verified", static_cast<int>(verified.size()));
    const bool next_build = build_id == m_storage->build_id(updates::Depot_Usage_NEXT);
    for (std::size_t i = 0; i < verified.size();) {
      Depot& entry = verified[i];
      if (entry.state() != updates::Depot_State_VERIFIED) {
        ++i;
        continue;
      }
      KELV_LOG_TRACE(" Are all dependencies for %s satisfied?\n", entry.name().c_str());
      bool qualifies = true;
      for (const auto& dependency : entry.depends_on()) {
        if (m_storage->get_depot_state(build_id, dependency) != updates::Depot_State_PRESENT) {
          KELV_LOG_TRACE("  Depot %s is not present yet...\n", dependency.c_str());
          qualifies = false;
        }
      }
      if (!qualifies) {
        KELV_LOG_TRACE(" NO. waiting for other depots to arrive...\n");
        ++i;
        continue;
      }
      KELV_LOG_TRACE(" YES. -> Announcing arrival of depot %s\n", entry.name().c_str());
      const bool promoted = _set_depot_state(build_id, entry.name(), updates::Depot_State_VERIFIED,
                                             updates::Depot_State_PRESENT);
      if (promoted) entry.set_state(updates::Depot_State_PRESENT);
      if (next_build) _check_for_updates_ready();
      i = promoted ? 0 : i + 1;
    }
    std::vector<std::string> dropped;
    _drop_stranded_depots(build_id, dropped);
    if (!dropped.empty()) {
      _raise_if_needed_depots_gone(build_id, dropped);
      if (next_build) _check_for_updates_ready();
    }
  } catch (const std::out_of_range& e) {
    KELV_LOG_WARN(
        "Unpacked depot '%s' for build id '%s', but it has disappeared from the list of known "
        "depots! (%s)",
        context.depot_name().c_str(), build_id.c_str(), e.what());
  }
}

void pipeline_impl::_on_depot_unpack_failed(const DownloadContext& context) {
  const std::string& build_id = context.build_id();
  KELV_LOG_INFO("Marking depot %s as ABSENT, because there's no key to decrypt\n",
                context.depot_name().c_str());
  std::vector<std::string> gone;
  try {
    const DepotState state = m_storage->get_depot_state(build_id, context.depot_name());
    if (_set_depot_state(build_id, context.depot_name(), state, updates::Depot_State_ABSENT)) {
      gone.push_back(context.depot_name());
    }
    _drop_stranded_depots(build_id, gone);
    _raise_if_needed_depots_gone(build_id, gone);
  } catch (const std::out_of_range& e) {
    KELV_LOG_WARN("Depot '%s' of build '%s' is no longer known: %s", context.depot_name().c_str(),
                  build_id.c_str(), e.what());
  }
  _check_for_updates_ready();
}

void pipeline_impl::_drop_stranded_depots(const std::string& build_id,
                                          std::vector<std::string>& dropped) {
  for (bool again = true; again;) {
    again = false;
    for (const auto& depot : m_storage->get_depots(build_id, updates::Depot_State_VERIFIED)) {
      for (const auto& dependency : depot.depends_on()) {
        DepotState state = updates::Depot_State_INVALID;
        try {
          state = m_storage->get_depot_state(build_id, dependency);
        } catch (const std::out_of_range&) {
        }
        if (!is_dead_end(state)) continue;
        KELV_LOG_WARN("Depot %s waits for %s, which will not arrive: marking it ABSENT",
                      depot.name().c_str(), dependency.c_str());
        if (_set_depot_state(build_id, depot.name(), updates::Depot_State_VERIFIED,
                             updates::Depot_State_ABSENT)) {
          dropped.push_back(depot.name());
          again = true;
        }
        break;
      }
    }
  }
}

void pipeline_impl::_raise_if_needed_depots_gone(const std::string& build_id,
                                                 const std::vector<std::string>& gone) {
  if (gone.empty()) return;
  if (build_id != m_storage->build_id(updates::Depot_Usage_NEXT)) return;
  for (const auto& name : gone) {
    if (is_features_config(name) &&
        m_status.state() == updates::Status_State_CHECKING_FOR_UPDATES) {
      _raise_road_error(ErrorCode::FeatureConfig, "Depository misses `features_config` depot!");
      return;
    }
  }
  storage_tools::depot_set needed;
  try {
    needed = _needed_depots(build_id);
  } catch (const std::exception& e) {
    KELV_LOG_WARN("The depots the next build needs could not be listed: %s", e.what());
  }
  for (const auto& name : gone) {
    if (needed.count(name) != 0) {
      _raise_road_error(ErrorCode::DepotUnpackFailed,
                        utils::string::Format("Failed to unpack depot %s", name.c_str()));
      return;
    }
  }
}

void pipeline_impl::_raise_road_error(ErrorCode code, const std::string& message) {
  if (m_status.state() == updates::Status_State_UPDATER_ERROR) {
    KELV_LOG_WARN("A further failure of the run is not reported: %d '%s'", code_value(code),
                  message.c_str());
    return;
  }
  _set_error(code, message);
  if (m_capsule_group) m_capsule_group->abort_transfer();
}

// ---- Readiness ----

void pipeline_impl::_check_for_updates_ready() {
  const State state = m_status.state();
  if (state != updates::Status_State_UPDATE_DOWNLOADING &&
      state != updates::Status_State_UPDATE_UNPACKING) {
    return;
  }
  if (_is_any_depot_requested()) return;
  _updates_ready();
}

void pipeline_impl::_updates_ready() {
  m_cache_manager->prune();
  _set_status(updates::Status_State_UPDATE_READY, "");
}

void pipeline_impl::_on_depot_present(const std::string& depot_name) {
  if (!is_features_config(depot_name)) return;
  if (m_status.state() != updates::Status_State_CHECKING_FOR_UPDATES) {
    KELV_LOG_WARN(
        "Features config depot is present now, but updater state is not '%s'. Current state is "
        "'%s'\n",
        "CHECKING_FOR_UPDATES", updates::Status_State_Name(m_status.state()).c_str());
    return;
  }
  KELV_LOG_INFO("Features config depot is present now, announcing update availability...\n");
  // A feature configuration that could not be read has raised its error: nothing is announced.
  if (!_filter_depository_by_conditions(updates::Depot_Usage_NEXT)) return;
  _on_update_available();
}

}  // namespace kelv::pipeline
