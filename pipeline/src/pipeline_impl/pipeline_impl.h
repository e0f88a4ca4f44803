#pragma once
// The update pipeline's engine behind the facade (pipeline.h): it owns the store, the key
// manager, the downloader, the depot cache, the periodic update timer, the download groups, the
// current status and the two callbacks; it runs the status state machine and is the download
// context through which groups and jobs report back.
//
// Ownership: made only by create(), inside a std::shared_ptr (groups and jobs hold it weakly).
// Destruction closes the depot-request poll (no further poll is scheduled or run), waits for every
// deferred job that holds the engine (pending_jobs: at most one poll delay, or until the queue
// cancels the job), stops the engine, and, when a depot failed verification, removes
// "<storage folder>/next.json".
//
// Threads and locks: one reader/writer lock (this object, not re-entrant) guards the engine.
// Operations that change anything hold it as writer for their whole run and call underscore twins
// that assume it held; queries hold it as reader. The status and depot callbacks and the reporting
// handler are called on the thread that causes the change, inside the writer lock: a callback
// must not call the pipeline on that thread (it deadlocks), it hands such work to another thread.
// Locks taken after the engine's: the store's, the key manager's, the timer's, the cache's.
//
// Failures: create() throws std::runtime_error "Invalid downloader", "Invalid storage", "Invalid
// keymaster", "Invalid configuration", checked in that order. Other failures reach the owner as
// status UPDATER_ERROR with a code and a message, and the reporting handler with the tag
// "pipeline".

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "download/pipeline_download_context.h"
#include "downloader/result_code.h"
#include "error_code.h"
#include "periodic_update_timer.h"
#include "pipeline_impl/deferred_depot_query.h"
#include "utils/threading.h"

namespace kelv::downloader {
class Downloader;
}
namespace kelv::filesystem {
class path;
}
namespace boost::filesystem {
class path;
}

namespace kelv::pipeline {

class cache_manager;
class capsule_download_group;
class check_download_group;
class details_download_group;
class keymaster;
class keys_refresh_download_group;
class pipeline_storage;
class streamed_capsule;
struct file_entry;

class pipeline_impl : public pipeline_download_context,
                      public std::enable_shared_from_this<pipeline_impl>,
                      public utils::threading::RWLock {
  struct construction_key {};

 public:
  using Status = kelv::protocol::updates::Status;
  using State = kelv::protocol::updates::Status_State;
  using ProgressType = kelv::protocol::updates::Status_ProgressType;
  using Channel = kelv::protocol::updates::Channel;
  using Depository = kelv::protocol::updates::Depository;
  using Depot = kelv::protocol::updates::Depot;
  using DepotInfo = kelv::protocol::updates::Depot_Info;
  using DepotState = kelv::protocol::updates::Depot_State;
  using DepotUsage = kelv::protocol::updates::Depot_Usage;
  using DownloadContext = kelv::protocol::updates::Depot_DownloadContext;
  using PeriodicCheck = kelv::protocol::updates::PeriodicCheck;
  using ContentRequest = kelv::protocol::updates::ContentRequest;
  using FeatureConfig = kelv::protocol::updates::FeatureConfig;
  using FeatureItem = kelv::protocol::updates::FeatureConfig_Item;
  using RegionCondition = kelv::protocol::updates::RegionCondition;
  using status_callback_t = std::function<void(const Status&)>;
  using depot_callback_t = std::function<void(const DepotInfo&)>;

  static std::shared_ptr<pipeline_impl> create(
      std::shared_ptr<pipeline_configuration> configuration,
      std::shared_ptr<pipeline_storage> storage,
      std::shared_ptr<kelv::downloader::Downloader> downloader, std::uint32_t interval_seconds);

  pipeline_impl(construction_key, std::shared_ptr<pipeline_configuration> configuration,
                std::shared_ptr<pipeline_storage> storage,
                std::shared_ptr<kelv::downloader::Downloader> downloader,
                std::uint32_t interval_seconds);
  ~pipeline_impl() override;

  const std::shared_ptr<kelv::downloader::Downloader>& downloader() const { return m_downloader; }
  // Released when the engine's destruction is over, on whichever thread it ran (the last member
  // to go); set once by the owner before it lets go.
  void set_end_notice(std::shared_ptr<void> notice) { m_end_notice = std::move(notice); }

  // ---- Lifecycle ----
  void start();
  // Status NO_UPDATES, capsule downloads aborted, timer stopped.
  void stop();
  // Stop, reload the stored state, start.
  void reset();
  // Drops the next build and resets the channel and the periodic settings to the defaults, then
  // resets the engine.
  void purge();
  void purge_next_depository();

  // ---- Update road ----
  State check_for_updates();
  State download_updates();
  void notify_protection_keys_used();
  // Makes the next build current, writes the features cache and removes the depot folders of
  // other builds. A marker in the storage folder names the build while this runs; an engine
  // constructed after an interrupted promotion finishes it. Without a next build nothing changes.
  void promote_build();
  // An on-demand request of a depot of the installed build. An ABSENT depot is requested and its
  // requests processed, and a poll processes the installed build's requests again after a delay
  // while any stays requested; an INVALID or LOCKED depot is only logged; a PRESENT one comes
  // with its local folder and files. Throws what the store throws for a depot it does not know.
  DepotInfo download_depot(const std::string& depot_name);
  // Sets `new_state` only when the state is `expected`; returns whether it did.
  bool modify_state(State expected, State new_state);
  // Reads a file of a depot of the installed build, named by the request's pipeline URL, into its
  // `content` (FILE: the file, unpacked when packed; ROOT_JSON_FILE: the merged document). False,
  // logged, for any failure; `content` is then left as it was. Never throws.
  bool get_content(ContentRequest& request);
  // Stores the channel's name and password under the stored host (a given host is never used);
  // its access groups go to the key manager, not into the stored channel.
  void set_channel(const Channel& channel);
  void set_automatic_download(bool enabled);
  // Unpacks "<folder>/depots.zip" into "<storage folder>/offline_depots" and loads that folder as
  // below; false (logged) when the archive cannot be unpacked.
  bool load_depots_locally(const char* folder, bool skip_keys_sync);
  // Loads the offline build in `folder` ("offline.json" and one "<depot>.depot" per depot) as the
  // next build: every capsule is checked (signature and digest) and fed through the depot cache
  // into the depot road on the caller's thread; the folder is removed after the checks. Unless
  // skip_keys_sync, the build's keys are also refreshed from the server (failures only logged and
  // reported) and waited for at the end, outside the engine's lock.
  void load_and_verify_offline_depository(const kelv::filesystem::path& folder,
                                          bool skip_keys_sync);
  // Whether one of the signatures (hex texts) verifies `file` with `public_key` (PEM); false for
  // none or a key that cannot be used. Throws std::runtime_error for a signature that is no hex.
  static bool verify_depot_signature_locally(const std::string& public_key,
                                             const boost::filesystem::path& file,
                                             const kelv::protocol::updates::Signatures& signatures);
  // UPDATE_READY (and a pruned depot cache) when nothing of the next build is on its way.
  void check_for_updates_ready();
  void on_update_timer();
  // Whether the running OS version (host facts) is at least `minimum` (the application's minimum
  // when empty); a version that cannot be read or compared passes.
  static bool is_os_version_compatible(const std::string& minimum);
  // Whether `region` passes the condition: ALLOW lists it, RESTRICT does not (letter case
  // ignored); INVALID and unknown types fail.
  static bool check_region_valid(const std::string& region, const RegionCondition& condition);

  // ---- Queries ----
  Status status();
  Depository current_depository();
  Depository next_depository();
  Depository find_depository(const std::string& build_id);
  Depot find_depot(const std::string& build_id, const std::string& depot_name);
  PeriodicCheck periodic_check();
  bool auto_update_needed();
  // The update switch; with reset the periodic settings become both `enabled`. The periodic timer
  // runs while the switch is on.
  void enable_update(bool enabled, bool reset);
  bool is_update_enabled();
  // "poster://" and the canonical path of a mounted file's pipeline URI (as given, not
  // normalised); empty when the URI names no mounted file.
  std::string pipeline_uri_to_local_url(const std::string& uri);
  void cleanup_expired_cache();
  void cache_manager_add(const std::string& depot_hash, std::istream& capsule);

  // ---- Callbacks; an empty function clears ----
  void set_status_callback(status_callback_t callback);
  void set_depot_callback(depot_callback_t callback);

  // ---- Depots ----
  bool set_depot_state(const std::string& build_id, const std::string& depot_name, DepotState from,
                       DepotState to);
  void set_depot_verification_passed(bool passed) { m_depot_verification_passed = passed; }
  bool is_depot_verification_passed() const { return m_depot_verification_passed; }

  // ---- Download context ----
  Channel channel() override;
  std::shared_ptr<pipeline_configuration> get_configuration() const override;
  std::string get_current_region() override;
  void on_update_check_result(const update_check_result& result) override;
  void on_update_details_result(const update_details& details) override;
  void on_update_capsule_download() override;
  void process_capsule(downloaded_capsule& capsule) override;
  void capsule_download_failed(const std::string& file) override;
  void cache_manager_remove(const std::string& depot_hash) override;
  void set_error(int code, const std::string& message) override;
  void set_error(kelv::downloader::ResultCode code, const std::string& message);
  void set_progress(ProgressType type, float percent, float rate, std::uint64_t now,
                    std::uint64_t total) override;
  void set_retry_countdown(int result, unsigned seconds) override;
  bool update_depot_state(const DownloadContext& context, DepotState from, DepotState to) override;
  std::shared_ptr<ireporting_handler> get_reporting_handler() override;

 private:
  friend class pipeline_impl_test_access;
  friend class pipeline_impl_depot_access;
  friend class pipeline_impl_ondemand_access;

  void _start();
  void _stop();
  void _reset();
  void _load_configuration();
  void _load_access_groups();
  void _set_status(State state, const std::string& message);
  void _set_error(int code, const std::string& message);
  void _set_error(ErrorCode code, const std::string& message) {
    _set_error(code_value(code), message);
  }
  bool _set_depot_state(const std::string& build_id, const std::string& depot_name, DepotState from,
                        DepotState to);
  Channel _channel();
  void _remove_next_depository_file();

  // Steps filled in by the update road, depot processing, mounting and the devices cache.
  void _create_capsule_group();
  void _process_depository_requests(DepotUsage usage);
  void _verify_keys_json_exists();
  bool _next_download_started();
  void _on_update_timer();
  void _check_for_updates();
  void _initial_check_for_updates_ready();
  void _mount_depots();
  void _mount_depot(const DepotInfo& info);
  void _on_depot_present(const std::string& depot_name);
  void _init_npis();
  // Removes the depots of failing feature items; false when the feature configuration could not
  // be read (the error is then reported).
  bool _filter_depository_by_conditions(DepotUsage usage);
  void _write_features_cache();
  void _cleanup_obsolete_depots_directory();
  void _query_depot_requests();
  DepotInfo _download_depot(const std::string& depot_name);
  bool _cache_manager_add(const std::string& depot_hash, std::istream& capsule);
  bool _cache_manager_remove(const std::string& depot_hash);
  void _set_progress(ProgressType type, float percent, float rate, std::uint64_t now,
                     std::uint64_t total);
  void _set_retry_countdown(int result, unsigned seconds);
  // The periodic settings' automatic download.
  bool _download_automatically();
  // Whether the depot carries at least one signature.
  static bool _is_signature_present(const Depot& depot);
  // The platform this build runs on, as feature conditions name it (nothing asks yet).
  static kelv::protocol::updates::FeatureConditions_Platform _current_platform_proto();

  // Offline load and promotion (pipeline_impl_offline.cpp).
  bool _load_depots_locally(const char* folder, bool skip_keys_sync);
  void _load_and_verify_offline_depository(const kelv::filesystem::path& folder,
                                           bool skip_keys_sync);
  // Steps of the offline load under the engine's lock; true when a key refresh was started.
  bool _store_offline_build(const update_details& details, const std::string& document,
                            bool skip_keys_sync);
  void _verify_offline_depots(const kelv::filesystem::path& folder, const std::string& build_id);
  // The first depot the next build needs that is INVALID, or empty.
  std::string _needed_invalid_depot(const std::string& build_id);
  bool _write_promotion_marker(const std::string& build_id);
  void _remove_promotion_marker();
  // The steps after the switch, then the marker goes.
  void _finish_promotion();
  // At construction: a marker naming the current build finishes its promotion.
  void _repair_interrupted_promotion();

  // Update check and build selection.
  State _download_updates();
  void _download_next_async();
  bool _has_new_build_to_download(const update_details& details);
  bool _has_new_keys_to_download(const update_details& details) const;
  void _on_update_available();
  bool _next_build_depots_are_present();
  // The depots the build needs: its required ones, those present in the current build, and what
  // they depend on. Throws for a dependency the build lacks.
  std::unordered_map<std::string, Depot> _needed_depots(const std::string& build_id);
  void _propagate_current_depots_to_next();
  int _set_dependent_depots_as_requested(DepotUsage usage);
  bool _is_any_depot_requested() const;
  // False, with the error logged, when a requested depot of the build carries no signature.
  bool _requested_depots_are_signed(const std::string& build_id);
  void _process_capsule_download(DepotUsage usage);
  // Feature configuration and withheld depots.
  void _process_feature_config_depot(DepotUsage usage);
  // `valid` (when given) becomes false when reading the configuration reported an error.
  FeatureConfig _get_features_config(DepotUsage usage, bool* valid = nullptr);
  bool _check_conditions_valid(const FeatureItem& item, const std::string& region);
  void _lock_depots_with_undisclosed_keys(DepotUsage usage);
  void _remove_filtered_depot_folder(const std::string& build_id, const Depot& depot,
                                     const std::string& item_name);

  // Depot download road (pipeline_impl_depots.cpp) and the depot road (pipeline_impl_road.cpp).
  enum class depot_claim { none, verify, verified };
  void _prepare_download_context(DownloadContext& context, Depot depot, DepotUsage usage);
  // `resume`: the kept download holds the first bytes of the ".xz" form; they are kept and the
  // download asks for the rest.
  void _queue_capsule_download(const DownloadContext& context, bool resume);
  // A download of the whole ".xz" form into the context's file is followed by a streamed_capsule;
  // the road takes it when the download hands its file over, a failed download drops it.
  void _follow_capsule_download(const DownloadContext& context);
  std::shared_ptr<streamed_capsule> _take_capsule_stream(const std::string& file);
  // The file a compressed capsule downloads into, named by its `mac` below the storage folder:
  // a run ended before the capsule was unpacked leaves it there for the next run to check and
  // use, or to resume when it was cut short. Empty for a `mac` that is not 64 hexadecimal digits.
  std::string _kept_download_path(const std::string& mac) const;

  // One depot's capsule on its road, and where the road got it from.
  struct depot_capsule {
    enum class source { network, cache, kept_download };
    source from = source::network;
    // Its `downloaded_temp_file_path` names the file the road works on, each stage's output in
    // turn.
    DownloadContext context;
    capsule_form form = capsule_form::plain;
    std::istream* installed = nullptr;
    restore_progress progress;
    // A cache entry (source::cache), copied into the context's file.
    std::unique_ptr<std::istream> entry;
    // A capsule an earlier run downloaded (source::kept_download).
    std::string kept;
    // What followed its download (source::network, the ".xz" form), restoring and unpacking it.
    std::shared_ptr<streamed_capsule> stream;
    // What failed, when the road ends rejected or ungot.
    std::string error;
  };
  enum class road_end {
    // Another hand-over of the depot has it.
    claimed,
    // The capsule could not be taken from the cache.
    ungot,
    // Restore, digest or signature failed: the capsule is not the depot's.
    rejected,
    // No signature to check: the depot stays VERIFYING.
    unsigned_depot,
    // Unpacked and recorded, or its unpack failed and the depot was made ABSENT.
    unpacked
  };
  // How the road's steps that change the store are serialised: `held` the caller holds the
  // engine's lock; else `batch` (a batch's mutex while the caller holds the engine's lock and
  // waits); else each such step takes the engine's lock.
  struct road_lock {
    bool held = false;
    std::mutex* batch = nullptr;
  };
  // The depot road, top to bottom: claim, get, restore, digest, signature, cache, unpack, record.
  // The claim and the record run under `lock` (_under_road_lock); the steps between them run
  // without the engine's lock.
  road_end _run_depot_road(depot_capsule& capsule, road_lock lock);
  // Runs one step that changes the store, serialised as `lock` says; gives the step's answer.
  template <class Step>
  auto _under_road_lock(road_lock lock, Step&& step);
  // The road's steps, in its order. Each throws what its stage throws, except where it says.
  //
  // A cache entry linked or copied into the context's file; other capsules lie there already.
  void _get_capsule(depot_capsule& capsule);
  // The context's file becomes the restored capsule: `restored` when a stream made it (the
  // download is removed and `size` reported as progress), else restored here from its form.
  static void _restore_capsule(depot_capsule& capsule, const std::string& restored,
                               std::uint64_t size);
  // Checks the capsule's `mac` (not for a cache entry) and, for a VERIFYING claim, a signature.
  // `digest`: the stream's digest, or empty to have it read here when a check needs it. False
  // when the depot has no signature to check, but throws for a kept download without one.
  bool _check_capsule(const depot_capsule& capsule, depot_claim claim, std::string& digest,
                      const std::shared_ptr<ireporting_handler>& handler);
  // Caches the checked capsule (not a cache entry), then places the `staged` folder a stream
  // unpacked (clearing `staged`) or, when there is none or it cannot be placed (a warning),
  // unpacks the capsule. True when the depot's files are in place; never throws.
  bool _cache_and_unpack(depot_capsule& capsule, const std::string& digest, std::string& staged,
                         const std::vector<file_entry>& entries,
                         const std::shared_ptr<ireporting_handler>& handler);
  // Marks an unpacked depot VERIFIED (for a VERIFYING claim) and promotes it; when it was not
  // unpacked or that fails, handles it as a failed unpack (_on_depot_unpack_failed).
  void _record_unpacked_depot(const DownloadContext& context, depot_claim claim, bool unpacked);
  // Cache hits and kept downloads run the road on a few threads at once while the caller holds
  // the engine's lock; the contexts of those that must be downloaded after all are appended to
  // `downloads`.
  void _run_local_capsules(std::vector<depot_capsule>& capsules,
                           std::vector<DownloadContext>& downloads);
  depot_claim _claim_depot(const DownloadContext& context);
  // Adds the checked capsule of the context's file, whose SHA-256 digest is `digest`, to the depot
  // cache, unless its depot is kept out of it.
  void _cache_capsule(const DownloadContext& context, const std::string& digest);
  // `digest`: the capsule's digest (depot_validators::capsule_digest); false when the depot has no
  // signature, throws when none verifies.
  bool _check_depot_signature(const DownloadContext& context, const std::string& digest);
  void _mark_depot_verified(const DownloadContext& context);
  void _update_depot_to_present(const DownloadContext& context);
  void _on_depot_unpack_failed(const DownloadContext& context);
  // Depots of the build at VERIFIED that wait for one that will not come become ABSENT; their
  // names, and a raised error when the next build needs one of them.
  void _drop_stranded_depots(const std::string& build_id, std::vector<std::string>& dropped);
  void _raise_if_needed_depots_gone(const std::string& build_id,
                                    const std::vector<std::string>& gone);
  // UPDATER_ERROR once per run; the run's other transfers are aborted.
  void _raise_road_error(ErrorCode code, const std::string& message);
  void _check_for_updates_ready();
  void _updates_ready();

  std::shared_ptr<void> m_end_notice;  // first, so that it goes last
  std::string m_storage_directory;
  periodic_update_timer m_periodic_timer;
  bool m_started = false;
  std::shared_ptr<pipeline_configuration> m_configuration;
  std::shared_ptr<pipeline_storage> m_storage;
  std::unique_ptr<cache_manager> m_cache_manager;
  std::shared_ptr<keymaster> m_keymaster;
  std::shared_ptr<kelv::downloader::Downloader> m_downloader;
  std::shared_ptr<check_download_group> m_check_group;
  std::shared_ptr<details_download_group> m_details_group;
  std::shared_ptr<keys_refresh_download_group> m_keys_refresh_group;
  // The key refresh of offline loads reports through a context that never sets the status.
  std::shared_ptr<pipeline_download_context> m_offline_keys_context;
  std::shared_ptr<keys_refresh_download_group> m_offline_keys_group;
  // How long an offline load waits for its key refresh before it gives the refresh up.
  std::chrono::nanoseconds m_offline_keys_wait = std::chrono::seconds(3);
  std::shared_ptr<capsule_download_group> m_capsule_group;
  std::weak_ptr<ireporting_handler> m_reporting_handler;
  Status m_status;
  status_callback_t m_status_callback;
  depot_callback_t m_depot_callback;
  // Depots never put into the depot cache.
  std::unordered_set<std::string> m_uncached_depot_names{"kelvpilvex"};
  bool m_depots_mounted = false;
  // Pipeline URI of a mounted file to its local path.
  std::map<std::string, std::string> m_mount_points;
  std::atomic<bool> m_depot_verification_passed{true};
  bool m_update_enabled = true;
  // Deferred jobs that hold the engine; destruction waits for none to be left.
  utils::threading::ReferenceCounter m_pending_jobs;
  // Its pending mark tells whether depot requests are being polled.
  deferred_depot_query m_depot_query{*this, m_pending_jobs, [this] { _query_depot_requests(); }};
  std::mutex m_local_load_mutex;
  // Set only while an offline load processes depots whose signatures it checked itself.
  bool m_offline_signatures_verified = false;
  // The streams following running downloads, by the file each download writes. Its own lock,
  // taken with or without the engine's, never the other way round.
  std::mutex m_streams_mutex;
  std::map<std::string, std::shared_ptr<streamed_capsule>> m_streams;
};

}  // namespace kelv::pipeline
