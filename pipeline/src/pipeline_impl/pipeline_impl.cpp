/*
 * Keeps the state of one update engine and guards it with the engine object itself, which serves
 * as a reader-writer lock. Methods without a leading underscore generally take the lock and call
 * an underscored twin that expects it to be held already, so underscored methods can call one
 * another without locking twice. Depots and channels live in the storage, while the current status
 * lives here and is announced to a callback whenever it changes. Starting processes stored depots
 * and arms the periodic timer; stopping aborts transfers and disarms it; a reset does both around
 * a reload of the stored data.
 */
#include "pipeline_impl/pipeline_impl.h"

#include <boost/filesystem/path.hpp>
#include <chrono>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "download/capsule_download_group.h"
#include "downloader/downloader.h"
#include "filesystem/operations.h"
#include "keymaster/keymaster.h"
#include "log/log.h"
#include "pipeline_configuration.h"
#include "storage/pipeline_storage.h"
#include "validators/cache_manager.h"

namespace kelv::pipeline {

namespace updates = kelv::protocol::updates;

namespace {

constexpr char kNextDepositoryFile[] = "next.json";
constexpr char kCacheFolder[] = "cache";
// How long the periodic check's callback waits between two tries of the engine's lock.
constexpr std::chrono::milliseconds kTimerLockSlice{10};

// Holds the engine's lock as writer, taken by the caller, until the end of the scope.
class adopted_writer_lock {
 public:
  explicit adopted_writer_lock(utils::threading::RWLock& lock) : m_lock(lock) {}
  adopted_writer_lock(const adopted_writer_lock&) = delete;
  adopted_writer_lock& operator=(const adopted_writer_lock&) = delete;
  ~adopted_writer_lock() { m_lock.Release(false); }

 private:
  utils::threading::RWLock& m_lock;
};

}  // namespace

// ---- Construction and destruction ----

std::shared_ptr<pipeline_impl> pipeline_impl::create(
    std::shared_ptr<pipeline_configuration> configuration,
    std::shared_ptr<pipeline_storage> storage,
    std::shared_ptr<kelv::downloader::Downloader> downloader, std::uint32_t interval_seconds) {
  return std::make_shared<pipeline_impl>(construction_key{}, std::move(configuration),
                                         std::move(storage), std::move(downloader),
                                         interval_seconds);
}

// The storage directory and the timer settings are read from `configuration` before it is moved
// into m_configuration. Members initialise in the order the class declares them, so those two must
// stay declared ahead of m_configuration.
pipeline_impl::pipeline_impl(construction_key,
                             std::shared_ptr<pipeline_configuration> configuration,
                             std::shared_ptr<pipeline_storage> storage,
                             std::shared_ptr<kelv::downloader::Downloader> downloader,
                             std::uint32_t interval_seconds)
    : m_storage_directory(configuration ? configuration->storage_directory : std::string()),
      m_periodic_timer(
          interval_seconds,
          configuration && configuration->feature_flags.update_interval_from_config_file_enabled),
      m_configuration(std::move(configuration)),
      m_storage(std::move(storage)),
      m_downloader(std::move(downloader)) {
  // The order of these checks decides which error is thrown when several arguments are missing:
  // with both storage and configuration empty, the caller gets "Invalid storage". That is why the
  // lines above still allow for an empty configuration.
  if (!m_downloader) throw std::runtime_error("Invalid downloader");
  if (!m_storage) throw std::runtime_error("Invalid storage");
  // Without a configuration the key manager gets a handler that is gone: it reports nothing.
  m_keymaster = keymaster::create(m_storage, m_configuration ? m_configuration->reporting_handler
                                                             : std::weak_ptr<ireporting_handler>());
  if (!m_keymaster) throw std::runtime_error("Invalid keymaster");
  if (!m_configuration) throw std::runtime_error("Invalid configuration");

  utils::threading::WriterLockGuard guard(*this);
  m_reporting_handler = m_configuration->reporting_handler;
  m_cache_manager = std::make_unique<simple_cache_manager>(
      boost::filesystem::path(m_storage_directory) / kCacheFolder);
  // The timer keeps a plain `this`, so it has to be stopped before the members go; the destructor
  // does that through stop().
  m_periodic_timer.set_update_callback([this] { on_update_timer(); });
  _load_configuration();
  _repair_interrupted_promotion();
  // No status callback can be registered yet, so this sets the starting state without telling
  // anyone.
  _set_status(updates::Status_State_NO_UPDATES, "");
}

pipeline_impl::~pipeline_impl() {
  {
    // A depot that stays requested would keep the poll going for ever: no further poll.
    utils::threading::WriterLockGuard guard(*this);
    m_depot_query.close();
  }
  // The lock must be free during this wait: a job that comes due takes the writer lock before it
  // gives its count back, so waiting with the lock held would never end.
  m_pending_jobs.WaitForZero();
  stop();
  if (!m_depot_verification_passed) _remove_next_depository_file();
}

// Runs from the destructor, so it uses the error_code forms, which report file failures instead of
// throwing them. remove() returning false with no error means the file had already gone, and that
// is not logged.
void pipeline_impl::_remove_next_depository_file() {
  const kelv::filesystem::path file =
      (boost::filesystem::path(m_storage_directory) / kNextDepositoryFile).string();
  std::error_code error;
  if (!kelv::filesystem::exists(file, error)) return;
  if (!kelv::filesystem::remove(file, error) && error) {
    KELV_LOG_WARN("Could not remove '%s', error_code %d", file.string().c_str(), error.value());
  }
}

// Called at construction and again by every reset, each time with the writer lock held. The
// storage is prepared before anything reads from it, and the timer and the access groups come last
// because they take their data from that storage.
void pipeline_impl::_load_configuration() {
  m_storage->prepare();
  m_storage->fixup_depot_states(updates::Depot_Usage_CURRENT);
  m_storage->update_depository_region(updates::Depot_Usage_CURRENT);
  m_storage->fixup_depot_states(updates::Depot_Usage_NEXT);
  m_storage->update_depository_region(updates::Depot_Usage_NEXT);
  m_periodic_timer.set_storage(m_storage);
  _load_access_groups();
}

void pipeline_impl::_load_access_groups() {
  // With the switch off, the groups in the stored channel are ignored. With it on, they are added
  // to those the key manager already has; the list is emptied by purge(), not here.
  if (!m_configuration->feature_flags.pipelinejson_accessgroups_enabled) return;
  const auto stored = m_storage->get_channel_configuration();
  for (const auto& uuid : stored.access_groups()) m_keymaster->add_additional_groups_uuid(uuid);
}

// ---- Lifecycle ----

void pipeline_impl::start() {
  utils::threading::WriterLockGuard guard(*this);
  _start();
}

// Does nothing on a started engine. The capsule group is created once and survives a stop, so a
// restart uses the same one.
void pipeline_impl::_start() {
  if (m_started) return;
  m_started = true;
  if (!m_capsule_group) _create_capsule_group();
  _process_depository_requests(updates::Depot_Usage_CURRENT);
  _verify_keys_json_exists();
  // With automatic download off, the next build is still resumed if work on it had begun. For
  // example, one REQUESTED depot among three ABSENT ones is enough.
  if (m_periodic_timer.get_configuration().download_automatically() || _next_download_started()) {
    _process_depository_requests(updates::Depot_Usage_NEXT);
  }
  if (m_update_enabled && m_periodic_timer.periodic_check_enabled()) {
    if (m_periodic_timer.is_update_check_due()) {
      // The underscored form is called because the writer lock is already held; on_update_timer()
      // would try to take it again. The next check is scheduled after this one, and the timer
      // starts whether or not a check was due.
      _on_update_timer();
      m_periodic_timer.schedule_next_check();
    }
    m_periodic_timer.start_timer();
  }
  _initial_check_for_updates_ready();
  _mount_depots();
  _init_npis();
}

void pipeline_impl::stop() {
  utils::threading::WriterLockGuard guard(*this);
  _stop();
}

// The owner hears NO_UPDATES before the transfers are aborted. The capsule group is kept for the
// next start.
void pipeline_impl::_stop() {
  _set_status(updates::Status_State_NO_UPDATES, "");
  // Aborted jobs end silently: their depots wait at REQUESTED for the next run.
  if (m_capsule_group) m_capsule_group->abort_transfer();
  // _start() returns at once while this flag is set, so a reset would stop the engine and not
  // bring it back if it were not cleared here.
  m_started = false;
  m_periodic_timer.stop();
}

void pipeline_impl::reset() {
  utils::threading::WriterLockGuard guard(*this);
  _reset();
}

// The caller holds the lock throughout, so no other thread sees the engine halfway. It always ends
// in a start: resetting or purging an engine that was never started leaves it started.
void pipeline_impl::_reset() {
  _stop();
  _load_configuration();
  _start();
}

void pipeline_impl::purge() {
  utils::threading::WriterLockGuard guard(*this);
  KELV_LOG_INFO("pipeline_impl : purge");
  m_storage->drop_depository(updates::Depot_Usage_NEXT);
  Channel channel;
  channel.set_pipeline_host(m_configuration->default_host);
  channel.set_name(m_configuration->default_channel);
  channel.set_password(m_configuration->default_password);
  // The default channel is stored, and the key manager's groups emptied, before _reset(), because
  // the reset reads both the channel and its access groups back from the storage. Reset first, the
  // engine would run on with the old groups.
  m_storage->set_channel_configuration(channel);
  if (m_keymaster) m_keymaster->set_additional_groups_uuids({});
  // The periodic settings return to their defaults only while updates are enabled; otherwise they
  // stay as stored.
  if (m_update_enabled) m_periodic_timer.reset_configuration();
  _reset();
  _init_npis();
}

// Unlike purge(), this keeps the channel and the periodic settings and does not restart the
// engine.
void pipeline_impl::purge_next_depository() {
  utils::threading::WriterLockGuard guard(*this);
  m_storage->drop_depository(updates::Depot_Usage_NEXT);
}

// ---- Update road ----

pipeline_impl::State pipeline_impl::check_for_updates() {
  utils::threading::WriterLockGuard guard(*this);
  _check_for_updates();
  // Read while the lock is still held, so the caller gets the state this check left and not one
  // set by another thread just after.
  return m_status.state();
}

void pipeline_impl::notify_protection_keys_used() {
  utils::threading::WriterLockGuard guard(*this);
  KELV_LOG_INFO("Received request to reset keys status...\n");
  // Only FEATURE_KEYS_AVAILABLE is cleared. In another state, say UPDATE_DOWNLOADING, the status
  // stays as it is, although the closing log line is written either way.
  if (m_keymaster && m_status.state() == updates::Status_State_FEATURE_KEYS_AVAILABLE) {
    _set_status(updates::Status_State_NO_UPDATES, "");
  }
  KELV_LOG_INFO("Keys status was reset.\n");
}

bool pipeline_impl::modify_state(State expected, State new_state) {
  utils::threading::WriterLockGuard guard(*this);
  // Test and change happen under one lock, so two threads that both expect UPDATE_READY and ask
  // for a different state cannot both succeed. On a mismatch the callback is not called.
  if (m_status.state() != expected) return false;
  _set_status(new_state, "");
  return true;
}

void pipeline_impl::check_for_updates_ready() {
  utils::threading::WriterLockGuard guard(*this);
  _check_for_updates_ready();
}

void pipeline_impl::on_update_timer() {
  // The tick runs on the timer's thread while an owner may hold the lock and wait for that very
  // thread in stop(): the lock is tried in slices, and the check is dropped once a stop is asked.
  while (!TryAcquire(false)) {
    if (m_periodic_timer.stop_requested()) {
      KELV_LOG_INFO(
          "pipeline_impl::on_update_timer : the periodic timer is stopping, scheduled update "
          "check skipped.\n");
      return;
    }
    // The short sleep sets how soon a stop is noticed: the loop looks again after about 10 ms, so
    // an owner waiting for this thread is held up only briefly.
    std::this_thread::sleep_for(kTimerLockSlice);
  }
  // TryAcquire(false) has already taken the lock, so the guard only adopts it. It is then released
  // even if the check throws.
  adopted_writer_lock guard(*this);
  _on_update_timer();
}

// ---- Queries ----

pipeline_impl::Status pipeline_impl::status() {
  utils::threading::ReaderLockGuard guard(*this);
  // The copy is made before the reader lock is released, so the caller's status does not change
  // under it later.
  return m_status;
}

pipeline_impl::Depository pipeline_impl::current_depository() {
  utils::threading::ReaderLockGuard guard(*this);
  return m_storage->find_depository(updates::Depot_Usage_CURRENT);
}

pipeline_impl::Depository pipeline_impl::next_depository() {
  utils::threading::ReaderLockGuard guard(*this);
  return m_storage->find_depository(updates::Depot_Usage_NEXT);
}

pipeline_impl::Depository pipeline_impl::find_depository(const std::string& build_id) {
  utils::threading::ReaderLockGuard guard(*this);
  return m_storage->find_depository(build_id);
}

pipeline_impl::Depot pipeline_impl::find_depot(const std::string& build_id,
                                               const std::string& depot_name) {
  utils::threading::ReaderLockGuard guard(*this);
  return m_storage->find_depot(build_id, depot_name);
}

pipeline_impl::PeriodicCheck pipeline_impl::periodic_check() {
  utils::threading::ReaderLockGuard guard(*this);
  return m_periodic_timer.get_configuration();
}

bool pipeline_impl::auto_update_needed() {
  utils::threading::ReaderLockGuard guard(*this);
  // Both conditions are read under one lock. UPDATE_READY with automatic download off gives false,
  // which leaves the installation to the user of the engine.
  return m_periodic_timer.get_configuration().download_automatically() &&
         m_status.state() == updates::Status_State_UPDATE_READY;
}

void pipeline_impl::cleanup_expired_cache() { m_cache_manager->prune(); }

void pipeline_impl::cache_manager_add(const std::string& depot_hash, std::istream& capsule) {
  utils::threading::WriterLockGuard guard(*this);
  // The result is dropped here, so a caller outside the engine does not learn that the capsule was
  // not cached.
  _cache_manager_add(depot_hash, capsule);
}

bool pipeline_impl::_cache_manager_add(const std::string& depot_hash, std::istream& capsule) {
  return m_cache_manager->add(depot_hash, capsule);
}

bool pipeline_impl::_cache_manager_remove(const std::string& depot_hash) {
  return m_cache_manager->remove(depot_hash);
}

// ---- Callbacks ----

void pipeline_impl::set_status_callback(status_callback_t callback) {
  // Status callbacks run under this same writer lock, so once this returns the previous callback
  // is neither running nor going to be called again.
  utils::threading::WriterLockGuard guard(*this);
  m_status_callback = std::move(callback);
}

void pipeline_impl::set_depot_callback(depot_callback_t callback) {
  utils::threading::WriterLockGuard guard(*this);
  m_depot_callback = std::move(callback);
}

// ---- Status ----

void pipeline_impl::_set_status(State state, const std::string& message) {
  KELV_LOG_DEBUG("Changing pipeline client status to %d", static_cast<int>(state));
  // Clearing first drops the error code, progress and retry countdown of the previous state, so
  // each state starts with a fresh message.
  m_status.Clear();
  m_status.set_state(state);
  m_status.set_error_message(message);
  if (m_status_callback) m_status_callback(m_status);
}

void pipeline_impl::_set_error(int code, const std::string& message) {
  KELV_LOG_WARN("encountered error: '%s'\n", message.c_str());
  m_status.Clear();
  m_status.set_state(updates::Status_State_UPDATER_ERROR);
  m_status.set_error_code(code);
  m_status.set_error_message(message);
  // The handler is held weakly. If it has gone, only the report is skipped; the status still
  // changes and the callback still hears of it.
  if (auto handler = m_reporting_handler.lock()) {
    handler->report_error("pipeline",
                          "Pipeline state is changed to UPDATER_ERROR! Error code: %d. Error "
                          "message: %s",
                          code, message.c_str());
  }
  if (m_status_callback) m_status_callback(m_status);
}

// ---- Depots ----

bool pipeline_impl::set_depot_state(const std::string& build_id, const std::string& depot_name,
                                    DepotState from, DepotState to) {
  utils::threading::WriterLockGuard guard(*this);
  return _set_depot_state(build_id, depot_name, from, to);
}

// The storage decides whether the change is made; when it refuses, nothing is mounted and no
// callback runs. The depot is read back afterwards so that the later steps work on what was really
// stored.
bool pipeline_impl::_set_depot_state(const std::string& build_id, const std::string& depot_name,
                                     DepotState from, DepotState to) {
  KELV_LOG_TRACE("Setting %s from state %d to state %d.\n", depot_name.c_str(),
                 static_cast<int>(from), static_cast<int>(to));
  if (!m_storage->update_depot_state(build_id, depot_name, from, to)) return false;
  const DepotInfo info = m_storage->get_depot_info(build_id, depot_name, true);
  // Only a real change counts as an arrival. REQUESTED to PRESENT runs this step, while PRESENT to
  // PRESENT skips it but still mounts the depot and calls the callback, which comes last and so
  // hears of a depot already handled.
  if (from != to && info.state() == updates::Depot_State_PRESENT) _on_depot_present(depot_name);
  _mount_depot(info);
  if (m_depot_callback) m_depot_callback(DepotInfo(info));
  return true;
}

// ---- Download context ----

pipeline_impl::Channel pipeline_impl::channel() {
  utils::threading::ReaderLockGuard guard(*this);
  return _channel();
}

// The access groups come from the key manager, not from the stored channel. If the channel holds
// group A and the key manager only B, the result lists B alone.
pipeline_impl::Channel pipeline_impl::_channel() {
  Channel channel = m_storage->get_channel_configuration();
  channel.clear_access_groups();
  for (const auto& uuid : m_keymaster->get_additional_groups_uuids()) {
    channel.add_access_groups(uuid);
  }
  return channel;
}

std::shared_ptr<pipeline_configuration> pipeline_impl::get_configuration() const {
  return m_configuration;
}

std::string pipeline_impl::get_current_region() {
  utils::threading::ReaderLockGuard guard(*this);
  return m_storage->region(updates::Depot_Usage_CURRENT);
}

// Moves on only from UPDATE_DOWNLOADING. A report that arrives after a stop or an error finds
// another state and leaves it alone, so a late capsule cannot revive a finished run.
void pipeline_impl::on_update_capsule_download() {
  utils::threading::WriterLockGuard guard(*this);
  if (m_status.state() == updates::Status_State_UPDATE_DOWNLOADING) {
    _set_status(updates::Status_State_UPDATE_UNPACKING, "");
  }
}

void pipeline_impl::cache_manager_remove(const std::string& depot_hash) {
  utils::threading::WriterLockGuard guard(*this);
  _cache_manager_remove(depot_hash);
}

void pipeline_impl::set_error(int code, const std::string& message) {
  utils::threading::WriterLockGuard guard(*this);
  _set_error(code, message);
}

void pipeline_impl::set_error(kelv::downloader::ResultCode code, const std::string& message) {
  // No lock is taken here because the overload called takes it; a guard in both would ask for the
  // writer lock twice on one thread.
  set_error(static_cast<int>(code), message);
}

void pipeline_impl::set_progress(ProgressType type, float percent, float rate, std::uint64_t now,
                                 std::uint64_t total) {
  utils::threading::WriterLockGuard guard(*this);
  _set_progress(type, percent, rate, now, total);
}

void pipeline_impl::_set_progress(ProgressType type, float percent, float rate, std::uint64_t now,
                                  std::uint64_t total) {
  // After an error of the run the owner has heard its end: later reports are dropped.
  if (m_status.state() == updates::Status_State_UPDATER_ERROR) return;
  // Progress is changed in place without clearing the status, so the state stays, as does a retry
  // countdown set earlier, until the next state change.
  auto* progress = m_status.mutable_progress();
  progress->set_type(type);
  progress->set_percent(percent);
  progress->set_rate(rate);
  progress->set_download_size(now);
  progress->set_expected_size(total);
  if (m_status_callback) m_status_callback(m_status);
}

void pipeline_impl::set_retry_countdown(int result, unsigned seconds) {
  utils::threading::WriterLockGuard guard(*this);
  _set_retry_countdown(result, seconds);
}

// The state is kept, so a callback can see an error code while the state is still
// UPDATE_DOWNLOADING. Together with a countdown of 30, that means a new try in 30 seconds and not
// the end of the run.
void pipeline_impl::_set_retry_countdown(int result, unsigned seconds) {
  if (m_status.state() == updates::Status_State_UPDATER_ERROR) return;
  m_status.set_error_code(result);
  m_status.set_retry_countdown(seconds);
  if (m_status_callback) m_status_callback(m_status);
}

bool pipeline_impl::update_depot_state(const DownloadContext& context, DepotState from,
                                       DepotState to) {
  utils::threading::WriterLockGuard guard(*this);
  return _set_depot_state(context.build_id(), context.depot_name(), from, to);
}

std::shared_ptr<ireporting_handler> pipeline_impl::get_reporting_handler() {
  utils::threading::ReaderLockGuard guard(*this);
  // Gives a null pointer once the handler has gone, so callers must test it. Otherwise the
  // returned pointer keeps the handler alive after the lock is released.
  return m_reporting_handler.lock();
}

// ---- Steps of the update road, depot processing, mounting and the devices cache ----

bool pipeline_impl::_next_download_started() {
  const std::string build = m_storage->build_id(updates::Depot_Usage_NEXT);
  // Without a next build there is nothing to resume, and the depository is not loaded at all.
  if (build.empty()) return false;
  const Depository next = m_storage->find_depository(updates::Depot_Usage_NEXT);
  for (const auto& depot : next.depots()) {
    // A merely REQUESTED depot counts as started. A build whose depots are all ABSENT, or which
    // has none, does not.
    if (depot.state() != updates::Depot_State_ABSENT) return true;
  }
  return false;
}

// Expects the writer lock to be held, either adopted by on_update_timer() on the timer's thread or
// taken by the caller of _start().
void pipeline_impl::_on_update_timer() {
  KELV_LOG_INFO("Running scheduled update check...");
  _check_for_updates();
}

}  // namespace kelv::pipeline
