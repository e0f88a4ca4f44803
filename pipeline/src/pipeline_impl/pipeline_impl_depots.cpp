// The engine's depot road: requested depots are fed from the depot cache or queued in the capsule
// group, and a capsule on disk is verified, cached, unpacked into its folder and promoted to
// PRESENT once its dependencies are.
//
// Locking: processing holds the engine's lock only for state changes, the file record, the
// promotion scan and the ready check; the signature check, the cache copy and the unpacking run
// without it, so status queries and other depots' reports go on meanwhile. A depot is claimed by
// moving it from REQUESTED or DOWNLOADED to VERIFYING (VERIFIED for an offline load): a second
// hand-over of the same depot finds it claimed and does nothing.
//
// A compressed capsule downloads into a file named by its `mac` in the folder "downloads" of the
// storage folder. A run that ends before the capsule is cached leaves it there; the next run
// takes it like a cache entry once it is restored and its digest and a signature match, and
// downloads the depot again when they do not.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "capsule/capsule_restore.h"
#include "capsule/iceberg_capsule.h"
#include "capsule/io_exception.h"
#include "download/capsule_download_group.h"
#include "filesystem/operations.h"
#include "log/log.h"
#include "pipeline_configuration.h"
#include "pipeline_impl/pipeline_impl.h"
#include "requests/urls.h"
#include "storage/pipeline_storage.h"
#include "storage/pipeline_storage_tools.h"
#include "utils/string.h"
#include "validators/cache_manager.h"
#include "validators/depot_validators.h"

namespace kelv::pipeline {

namespace updates = kelv::protocol::updates;

namespace {

constexpr char kFeaturesConfig[] = "features_config";

bool is_features_config(const std::string& name) {
  return utils::string::ToLowerCopy(name) == kFeaturesConfig;
}

// One folder name from the server's documents: not empty, no separator, not "." or "..".
bool is_plain_folder_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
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

void remove_temp_file(const std::string& path) {
  if (!path.empty() && ::unlink(path.c_str()) != 0 && errno != ENOENT) {
    KELV_LOG_WARN("Failed to remove temporary file %s (%d)", path.c_str(), errno);
  }
}

// The file restore_from_xz makes of a kept download.
std::string restored_path(const std::string& kept) {
  return kelv::filesystem::path(kept).replace_extension("decompressed").string();
}

// What an ended run left of a kept download: the compressed capsule, else the one restored from
// it; empty when neither is there.
std::string left_download(const std::string& kept) {
  if (kept.empty()) return "";
  std::error_code ignored;
  if (kelv::filesystem::is_regular_file(kept, ignored)) return kept;
  if (kelv::filesystem::is_regular_file(restored_path(kept), ignored)) return restored_path(kept);
  return "";
}

}  // namespace

struct pipeline_impl::cache_hit {
  enum class outcome {
    unchecked,
    unpacked,
    no_signature,
    bad_signature,
    unpack_failed,
    bad_download
  };
  DownloadContext context;
  // A compressed capsule an earlier run downloaded, instead of a cache entry.
  std::string downloaded;
  depot_claim claim = depot_claim::none;
  outcome result = outcome::unchecked;
  std::string error;
};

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
  // Cache hits are copied out and claimed here, checked and unpacked on a few threads at once,
  // and settled here again; the lock the caller holds is kept all along, the workers never take
  // it. The other depots, and hits that failed their check, are then downloaded.
  std::vector<cache_hit> hits;
  std::vector<DownloadContext> downloads;
  for (const auto& depot : requested) {
    cache_hit hit;
    _prepare_download_context(hit.context, depot, usage);
    if (auto cached = m_cache_manager->find(depot.mac())) {
      KELV_LOG_INFO("We have a valid cache entry for %s\n", depot.name().c_str());
      if (_claim_cache_hit(hit, *cached)) {
        hits.push_back(std::move(hit));
        continue;
      }
    } else if (!m_offline_signatures_verified) {
      hit.downloaded = left_download(_kept_download_path(depot.mac()));
      if (!hit.downloaded.empty()) {
        KELV_LOG_INFO("Checking the capsule of %s left by an earlier download",
                      depot.name().c_str());
        hit.claim = _claim_depot(hit.context);
        if (hit.claim != depot_claim::none) {
          hits.push_back(std::move(hit));
          continue;
        }
      }
    }
    downloads.push_back(std::move(hit.context));
  }
  _check_cache_hits(hits);
  for (auto& hit : hits) {
    if (!_settle_cache_hit(hit)) downloads.push_back(std::move(hit.context));
  }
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
  for (const auto& context : downloads) _queue_capsule_download(context);
  if (m_capsule_group->pending_capsule_jobs_count() != 0) m_capsule_group->start_capsule_download();
}

std::string pipeline_impl::_kept_download_path(const std::string& mac) const {
  if (!is_digest_text(mac) || m_storage_directory.empty()) return "";
  return (kelv::filesystem::path(m_storage_directory) / "downloads" / (mac + ".xz")).string();
}

void pipeline_impl::_queue_capsule_download(const DownloadContext& queued) {
  DownloadContext context = queued;
  const std::string kept = _kept_download_path(context.mac());
  const std::string folder = kelv::filesystem::path(kept).parent_path().string();
  std::error_code ignored;
  if (!kept.empty() &&
      (::mkdir(folder.c_str(), 0700) == 0 || kelv::filesystem::is_directory(folder, ignored))) {
    context.set_downloaded_temp_file_path(kept);
  } else {
    context.clear_downloaded_temp_file_path();
  }
  const std::string& name = context.depot_name();
  KELV_LOG_INFO("Starting download of %s...\n", name.c_str());
  _set_depot_state(context.build_id(), name, updates::Depot_State_REQUESTED,
                   updates::Depot_State_DOWNLOADING);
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
    m_capsule_group->download_compressed_depot_async(context, compression::lzma);
  }
}

bool pipeline_impl::_claim_cache_hit(cache_hit& hit, std::istream& cached) {
  const std::string temp = hit.context.downloaded_temp_file_path();
  if (!create_private_file(temp)) {
    KELV_LOG_ERROR("Failed to use cache entry for %s (temp file was %s): %s\n",
                   hit.context.depot_name().c_str(), temp.c_str(),
                   "the temporary file cannot be created");
    return false;
  }
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << cached.rdbuf();
  }
  // A file that was not written whole fails the signature check.
  hit.claim = _claim_depot(hit.context);
  if (hit.claim == depot_claim::none) {
    remove_temp_file(temp);
    return false;
  }
  return true;
}

void pipeline_impl::_check_cache_hits(std::vector<cache_hit>& hits) {
  auto check = [this](cache_hit& hit) {
    // A capsule an earlier run downloaded is restored and must match its `mac` and one of its
    // signatures before it is cached and unpacked; one that does not is downloaded again.
    if (!hit.downloaded.empty()) {
      try {
        if (hit.downloaded == restored_path(hit.downloaded)) {
          hit.context.set_downloaded_temp_file_path(hit.downloaded);
        } else {
          remove_temp_file(restored_path(hit.downloaded));
          hit.context.set_downloaded_temp_file_path(restore_from_xz(hit.downloaded, {}));
        }
        depot_validators::check_mac(hit.context, m_reporting_handler.lock());
        const std::string digest = utils::string::DecodeHex(hit.context.mac());
        if (!_check_depot_signature(hit.context, &digest)) throw std::runtime_error("no signature");
        _cache_capsule(hit.context);
      } catch (const std::exception& e) {
        hit.result = cache_hit::outcome::bad_download;
        hit.error = e.what();
        return;
      }
    } else if (hit.claim == depot_claim::verify) {
      try {
        if (!_check_depot_signature(hit.context, nullptr)) {
          hit.result = cache_hit::outcome::no_signature;
          return;
        }
      } catch (const std::exception& e) {
        hit.result = cache_hit::outcome::bad_signature;
        hit.error = e.what();
        return;
      }
    }
    try {
      _unpack_depot(hit.context);
      hit.result = cache_hit::outcome::unpacked;
    } catch (...) {
      hit.result = cache_hit::outcome::unpack_failed;
    }
  };
  const std::size_t threads =
      std::min<std::size_t>({hits.size(), std::max(1u, std::thread::hardware_concurrency()), 4});
  if (threads <= 1) {
    for (auto& hit : hits) check(hit);
    return;
  }
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> workers;
  for (std::size_t i = 0; i < threads; ++i) {
    workers.emplace_back([&] {
      for (std::size_t at = next++; at < hits.size(); at = next++) check(hits[at]);
    });
  }
  for (auto& worker : workers) worker.join();
}

bool pipeline_impl::_settle_cache_hit(cache_hit& hit) {
  DownloadContext& context = hit.context;
  // The capsule was copied out of the cache for processing only.
  remove_temp_file(context.downloaded_temp_file_path());
  switch (hit.result) {
    case cache_hit::outcome::unpacked:
      try {
        if (hit.claim == depot_claim::verify) _mark_depot_verified(context);
        _update_depot_to_present(context);
        return true;
      } catch (...) {
      }
      _on_depot_unpack_failed(context);
      return true;
    case cache_hit::outcome::unpack_failed:
      _on_depot_unpack_failed(context);
      return true;
    case cache_hit::outcome::no_signature:
      return true;
    case cache_hit::outcome::bad_download:
      KELV_LOG_WARN("The capsule of %s left by an earlier download is not used: %s",
                    context.depot_name().c_str(), hit.error.c_str());
      remove_temp_file(hit.downloaded);
      _set_depot_state(context.build_id(), context.depot_name(), updates::Depot_State_VERIFYING,
                       updates::Depot_State_REQUESTED);
      return false;
    case cache_hit::outcome::bad_signature:
    case cache_hit::outcome::unchecked:
      break;
  }
  KELV_LOG_ERROR("Failed to use cache entry for %s (temp file was %s): %s\n",
                 context.depot_name().c_str(), context.downloaded_temp_file_path().c_str(),
                 hit.error.c_str());
  if (hit.result == cache_hit::outcome::bad_signature) {
    // An entry that failed its check would fail it on every later run as well.
    KELV_LOG_INFO("Removing cache entry for %s since we had an issue.\n",
                  context.depot_name().c_str());
    m_cache_manager->remove(context.mac());
  }
  // The claimed depot is downloaded instead.
  _set_depot_state(context.build_id(), context.depot_name(), updates::Depot_State_VERIFYING,
                   updates::Depot_State_REQUESTED);
  return false;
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

// ---- Processing ----

void pipeline_impl::process_depot(DownloadContext& context) {
  {
    utils::threading::WriterLockGuard guard(*this);
    // An offline load's depots go VERIFIED at once: they are processed whole under the lock, so
    // that no promotion scan sees one before it is unpacked.
    if (m_offline_signatures_verified) {
      _run_depot_processing(context, true);
      return;
    }
  }
  _run_depot_processing(context, false);
}

void pipeline_impl::_process_depot(DownloadContext& context) {
  _run_depot_processing(context, true);
}

void pipeline_impl::_run_depot_processing(DownloadContext& context, bool locked) {
  // Runs `step` under the engine's lock: the caller's, or taken for the step.
  auto under_lock = [this, locked](auto&& step) {
    if (locked) return step();
    utils::threading::WriterLockGuard guard(*this);
    return step();
  };
  const depot_claim claim = under_lock([&] { return _claim_depot(context); });
  if (claim == depot_claim::none) return;
  // Throws when no signature verifies; the depot then stays VERIFYING for its caller. The capsule
  // handed over passed check_mac, so its digest is its decoded `mac`: the file is not read again.
  if (claim == depot_claim::verify) {
    const std::string digest = utils::string::DecodeHex(context.mac());
    if (!_check_depot_signature(context, &digest)) return;
  }
  // The depot stays VERIFYING while it unpacks: a promotion scan takes only VERIFIED depots,
  // which are unpacked.
  bool unpacked = false;
  try {
    _cache_capsule(context);
    unpacked = _unpack_depot(context);
  } catch (...) {
    unpacked = false;
  }
  under_lock([&] {
    if (unpacked) {
      try {
        if (claim == depot_claim::verify) _mark_depot_verified(context);
        _update_depot_to_present(context);
        return;
      } catch (...) {
      }
    }
    _on_depot_unpack_failed(context);
  });
}

void pipeline_impl::_cache_capsule(const DownloadContext& context) {
  if (m_uncached_depot_names.count(context.depot_name()) != 0) return;
  std::ifstream capsule(context.downloaded_temp_file_path(), std::ios::binary);
  m_cache_manager->add(context.mac(), capsule);
}

pipeline_impl::depot_claim pipeline_impl::_claim_depot(const DownloadContext& context) {
  const DepotState to = m_offline_signatures_verified ? updates::Depot_State_VERIFIED
                                                      : updates::Depot_State_VERIFYING;
  for (const DepotState from : {updates::Depot_State_REQUESTED, updates::Depot_State_DOWNLOADED}) {
    if (_set_depot_state(context.build_id(), context.depot_name(), from, to)) {
      return m_offline_signatures_verified ? depot_claim::verified : depot_claim::verify;
    }
  }
  KELV_LOG_INFO("Depot %s of build %s is not waiting for processing; its capsule is left alone",
                context.depot_name().c_str(), context.build_id().c_str());
  return depot_claim::none;
}

bool pipeline_impl::_verify_depot(DownloadContext& context) {
  if (!_check_depot_signature(context, nullptr)) return false;
  _mark_depot_verified(context);
  return true;
}

bool pipeline_impl::_check_depot_signature(const DownloadContext& context,
                                           const std::string* digest) {
  if (!context.has_signatures() || context.signatures().signatures_size() == 0) {
    KELV_LOG_ERROR("Signature not found for %s\n", context.depot_name().c_str());
    return false;
  }
  if (digest) {
    depot_validators::check_signature(m_configuration, context, *digest,
                                      m_reporting_handler.lock());
  } else {
    depot_validators::check_signature(m_configuration, context, m_reporting_handler.lock());
  }
  return true;
}

void pipeline_impl::_mark_depot_verified(const DownloadContext& context) {
  KELV_LOG_TRACE("Setting %s to state VERIFIED.\n", context.depot_name().c_str());
  const DepotState state = m_storage->get_depot_state(context.build_id(), context.depot_name());
  _set_depot_state(context.build_id(), context.depot_name(), state, updates::Depot_State_VERIFIED);
}

bool pipeline_impl::_unpack_depot(DownloadContext& context) {
  const std::string& build_id = context.build_id();
  const std::string& name = context.depot_name();
  if (!is_plain_folder_name(build_id) || !is_plain_folder_name(name)) {
    const std::string message = "Refusing to unpack depot '" + name + "' of build '" + build_id +
                                "': not a plain folder name";
    KELV_LOG_ERROR("%s", message.c_str());
    throw capsule_exception(message);
  }
  const kelv::filesystem::path destination =
      kelv::filesystem::path(m_storage_directory) / "depots" / build_id / name;
  context.set_local_folder(destination.string());
  auto report = [this](const char* tag, const std::string& message) {
    KELV_LOG_ERROR("%s", message.c_str());
    if (auto handler = m_reporting_handler.lock())
      handler->report_error(tag, "%s", message.c_str());
  };
  try {
    std::error_code ignored;
    if (kelv::filesystem::is_directory(destination, ignored)) {
      kelv::filesystem::remove_all(destination);
    }
    iceberg_capsule capsule(context.downloaded_temp_file_path(), m_storage);
    try {
      for (const auto& entry : capsule.unpack_archive(destination, context.size())) {
        context.add_files(entry.name);
      }
    } catch (...) {
      // A refused capsule leaves no part of itself in the store.
      std::error_code ignored_removal;
      kelv::filesystem::remove_all(destination, ignored_removal);
      throw;
    }
  } catch (const kelv::filesystem::filesystem_error& e) {
    report("filesystem_exception",
           utils::string::Format("Unpack Capsule: Deleting local folder %s failed with exception "
                                 ": %s!",
                                 destination.string().c_str(), e.what()));
    throw;
  } catch (const key_not_found& e) {
    report("key_not_found_exception",
           utils::string::Format("No key to unpack capsule %s : %s", name.c_str(), e.what()));
    throw;
  } catch (const capsule_exception& e) {
    report("capsule_exception",
           utils::string::Format("Something went wrong while unpacking depot %s : %s", name.c_str(),
                                 e.what()));
    throw;
  }
  return true;
}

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
