// The depot road: one depot's capsule from where it lies to its files recorded in the store.
//
// Every capsule takes the same road, whether a download handed it over, the depot cache holds it
// or an earlier run left it downloaded: it is claimed, got, restored from its xz or delta form,
// checked against its `mac` and one of its signatures (the digest read once for both), cached,
// unpacked into its folder and recorded, and the depot is promoted to PRESENT once its
// dependencies are.
//
// A download of the whole ".xz" form is followed while it runs (streamed_capsule): its capsule is
// restored, hashed and unpacked into a private folder as the bytes arrive, so that the road, once
// the download is whole, only checks that digest and a signature and places the folder. Nothing it
// unpacked is placed or recorded before both checks pass; what the stream could not do, the road
// does from the download as for any other capsule.
//
// Locking: the road holds the engine's lock only for the claim and the record; the other stages
// run without it, so status queries and other depots' reports go on meanwhile. A depot is claimed
// by moving it from REQUESTED or DOWNLOADED to VERIFYING (VERIFIED for an offline load): a second
// hand-over of the same depot finds it claimed and does nothing. Cache hits and kept downloads run
// on a few threads while the caller holds the engine's lock and waits; they take turns for their
// claims and records on one mutex of their batch.

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "capsule/capsule_restore.h"
#include "capsule/depot_unpack.h"
#include "filesystem/operations.h"
#include "log/log.h"
#include "pipeline_impl/pipeline_impl.h"
#include "pipeline_impl/streamed_capsule.h"
#include "storage/pipeline_storage.h"
#include "validators/cache_manager.h"
#include "validators/depot_validators.h"

namespace kelv::pipeline {

namespace updates = kelv::protocol::updates;

namespace {

// What a followed download's stream made; nothing when no stream followed it.
streamed_capsule::made finish_stream(std::shared_ptr<streamed_capsule>& stream) {
  if (!stream) return {};
  streamed_capsule::made made = stream->finish();
  stream.reset();
  return made;
}

// The folder a stream unpacked into, removed unless the road placed it (and cleared the path).
struct unplaced_folder {
  std::string path;
  ~unplaced_folder() {
    std::error_code ignored;
    if (!path.empty()) kelv::filesystem::remove_all(path, ignored);
  }
};

}  // namespace

template <class Step>
auto pipeline_impl::_under_road_lock(road_lock lock, Step&& step) {
  if (lock.held) return step();
  if (lock.batch) {
    std::lock_guard guard(*lock.batch);
    return step();
  }
  utils::threading::WriterLockGuard guard(*this);
  return step();
}

pipeline_impl::road_end pipeline_impl::_run_depot_road(depot_capsule& capsule, road_lock lock) {
  DownloadContext& context = capsule.context;
  const auto handler = m_reporting_handler.lock();

  const depot_claim claim = _under_road_lock(lock, [&] { return _claim_depot(context); });
  if (claim == depot_claim::none) return road_end::claimed;

  // A download followed while it ran was restored, hashed and unpacked meanwhile: what its
  // stream made stands for those stages, and is checked as their output is. The folder it
  // unpacked into goes unless it is placed.
  const streamed_capsule::made streamed = finish_stream(capsule.stream);
  unplaced_folder staged{streamed.folder};

  try {
    _get_capsule(capsule);
  } catch (const std::exception& e) {
    capsule.error = e.what();
    return road_end::ungot;
  }

  std::string digest = streamed.digest;
  try {
    _restore_capsule(capsule, streamed.capsule, streamed.size);
    if (!_check_capsule(capsule, claim, digest, handler)) return road_end::unsigned_depot;
  } catch (const std::exception& e) {
    capsule.error = e.what();
    return road_end::rejected;
  }

  // The depot stays VERIFYING while it unpacks: a promotion scan takes only VERIFIED depots,
  // which are unpacked.
  const bool unpacked = _cache_and_unpack(capsule, digest, staged.path, streamed.entries, handler);
  _under_road_lock(lock, [&] { _record_unpacked_depot(context, claim, unpacked); });
  return road_end::unpacked;
}

void pipeline_impl::_get_capsule(depot_capsule& capsule) {
  // A cache entry becomes the context's private file, a second name of the entry's file where
  // the file system allows and a copy elsewhere; a download, or one an earlier run left, lies in
  // its file already.
  if (capsule.from != depot_capsule::source::cache) return;
  DownloadContext& context = capsule.context;
  if (!m_cache_manager->link(context.mac(), context.downloaded_temp_file_path())) {
    copy_capsule(*capsule.entry, context.downloaded_temp_file_path());
  }
  capsule.entry.reset();
}

void pipeline_impl::_restore_capsule(depot_capsule& capsule, const std::string& restored,
                                     std::uint64_t size) {
  DownloadContext& context = capsule.context;
  if (!restored.empty()) {
    remove_capsule_file(context.downloaded_temp_file_path());
    context.set_downloaded_temp_file_path(restored);
    if (capsule.progress) capsule.progress(size);
    return;
  }
  context.set_downloaded_temp_file_path(
      restore_capsule(capsule.form, context.downloaded_temp_file_path(), capsule.installed,
                      context.size(), capsule.progress));
}

bool pipeline_impl::_check_capsule(const depot_capsule& capsule, depot_claim claim,
                                   std::string& digest,
                                   const std::shared_ptr<ireporting_handler>& handler) {
  // A cache entry is named by its digest, and an offline load's capsules were checked as they
  // were loaded: what is left to check is read once, for both checks.
  const DownloadContext& context = capsule.context;
  const bool checks_mac = capsule.from != depot_capsule::source::cache;
  if (digest.empty() && (checks_mac || claim == depot_claim::verify)) {
    digest = depot_validators::capsule_digest(context);
  }
  if (checks_mac) depot_validators::check_mac(context, digest, handler);
  if (claim == depot_claim::verify && !_check_depot_signature(context, digest)) {
    if (capsule.from != depot_capsule::source::kept_download) return false;
    throw std::runtime_error("no signature");
  }
  return true;
}

bool pipeline_impl::_cache_and_unpack(depot_capsule& capsule, const std::string& digest,
                                      std::string& staged, const std::vector<file_entry>& entries,
                                      const std::shared_ptr<ireporting_handler>& handler) {
  DownloadContext& context = capsule.context;
  try {
    // The digest was checked against the `mac` the entry is named by.
    if (capsule.from != depot_capsule::source::cache) _cache_capsule(context, digest);
    if (!staged.empty()) {
      try {
        place_unpacked_depot(context, m_storage_directory, staged, entries);
        staged.clear();
        return true;
      } catch (const std::exception& e) {
        KELV_LOG_WARN("The files of %s unpacked during its download are not placed: %s",
                      context.depot_name().c_str(), e.what());
      }
    }
    unpack_depot(context, m_storage_directory, m_storage, handler);
    return true;
  } catch (...) {
    return false;
  }
}

void pipeline_impl::_record_unpacked_depot(const DownloadContext& context, depot_claim claim,
                                           bool unpacked) {
  if (unpacked) {
    try {
      if (claim == depot_claim::verify) _mark_depot_verified(context);
      _update_depot_to_present(context);
      return;
    } catch (...) {
    }
  }
  _on_depot_unpack_failed(context);
}

void pipeline_impl::process_capsule(downloaded_capsule& downloaded) {
  depot_capsule capsule;
  capsule.from = depot_capsule::source::network;
  capsule.context = downloaded.context;
  capsule.form = downloaded.form;
  capsule.installed = downloaded.installed;
  capsule.progress = downloaded.progress;
  if (capsule.form == capsule_form::xz) {
    capsule.stream = _take_capsule_stream(capsule.context.downloaded_temp_file_path());
  }
  road_end end = road_end::claimed;
  bool done = false;
  {
    utils::threading::WriterLockGuard guard(*this);
    // An offline load's depots go VERIFIED at once: they are processed whole under the lock, so
    // that no promotion scan sees one before it is unpacked.
    if (m_offline_signatures_verified) {
      end = _run_depot_road(capsule, {true, nullptr});
      done = true;
    }
  }
  if (!done) end = _run_depot_road(capsule, {});
  downloaded.context = capsule.context;
  if (end == road_end::rejected) throw std::runtime_error(capsule.error);
}

void pipeline_impl::_run_local_capsules(std::vector<depot_capsule>& capsules,
                                        std::vector<DownloadContext>& downloads) {
  using source = depot_capsule::source;
  std::mutex batch;
  std::vector<road_end> ends(capsules.size(), road_end::claimed);
  const std::size_t threads = std::min<std::size_t>(
      {capsules.size(), std::max(1u, std::thread::hardware_concurrency()), 4});
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t at = next++; at < capsules.size(); at = next++) {
      ends[at] = _run_depot_road(capsules[at], {false, &batch});
    }
  };
  if (threads <= 1) {
    work();
  } else {
    std::vector<std::thread> workers;
    for (std::size_t i = 0; i < threads; ++i) workers.emplace_back(work);
    for (auto& worker : workers) worker.join();
  }

  for (std::size_t at = 0; at < capsules.size(); ++at) {
    depot_capsule& capsule = capsules[at];
    DownloadContext& context = capsule.context;
    const road_end end = ends[at];
    if (capsule.from == source::kept_download) {
      if (end == road_end::claimed) {
        downloads.push_back(std::move(context));
        continue;
      }
      // Restored for the road only; the download it came from goes as well once used.
      remove_capsule_file(context.downloaded_temp_file_path());
      remove_capsule_file(capsule.kept);
      if (end == road_end::rejected) {
        KELV_LOG_WARN("The capsule of %s left by an earlier download is not used: %s",
                      context.depot_name().c_str(), capsule.error.c_str());
        _set_depot_state(context.build_id(), context.depot_name(), updates::Depot_State_VERIFYING,
                         updates::Depot_State_REQUESTED);
        downloads.push_back(std::move(context));
      }
      continue;
    }
    // The capsule was linked or copied out of the cache for the road only.
    remove_capsule_file(context.downloaded_temp_file_path());
    if (end == road_end::unpacked || end == road_end::unsigned_depot) continue;
    if (end != road_end::claimed) {
      KELV_LOG_ERROR("Failed to use cache entry for %s (temp file was %s): %s\n",
                     context.depot_name().c_str(), context.downloaded_temp_file_path().c_str(),
                     capsule.error.c_str());
      if (end == road_end::rejected) {
        // An entry that failed its check would fail it on every later run as well.
        KELV_LOG_INFO("Removing cache entry for %s since we had an issue.\n",
                      context.depot_name().c_str());
        m_cache_manager->remove(context.mac());
      }
      // The claimed depot is downloaded instead.
      _set_depot_state(context.build_id(), context.depot_name(), updates::Depot_State_VERIFYING,
                       updates::Depot_State_REQUESTED);
    }
    downloads.push_back(std::move(context));
  }
}

void pipeline_impl::_cache_capsule(const DownloadContext& context, const std::string& digest) {
  if (m_uncached_depot_names.count(context.depot_name()) != 0) return;
  std::ifstream capsule(context.downloaded_temp_file_path(), std::ios::binary);
  m_cache_manager->add_verified(context.mac(), capsule, digest);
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

bool pipeline_impl::_check_depot_signature(const DownloadContext& context,
                                           const std::string& digest) {
  if (!context.has_signatures() || context.signatures().signatures_size() == 0) {
    KELV_LOG_ERROR("Signature not found for %s\n", context.depot_name().c_str());
    return false;
  }
  depot_validators::check_signature(m_configuration, context, digest, m_reporting_handler.lock());
  return true;
}

void pipeline_impl::_mark_depot_verified(const DownloadContext& context) {
  KELV_LOG_TRACE("Setting %s to state VERIFIED.\n", context.depot_name().c_str());
  const DepotState state = m_storage->get_depot_state(context.build_id(), context.depot_name());
  _set_depot_state(context.build_id(), context.depot_name(), state, updates::Depot_State_VERIFIED);
}

}  // namespace kelv::pipeline
