/*
 * Builds an update engine from a configuration and passes each call on to it, adding no lock or
 * state of its own beyond the pointer to that engine. The two checks on OS version and region go
 * to static engine functions and so need no built engine. The real work is in the destructor:
 * engine jobs may hold their own references, so dropping the handle's pointer does not prove that
 * the engine is gone. It therefore plants a notice in the engine, stops it, lets go and sleeps
 * until the notice fires.
 */
#include "pipeline.h"

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "pipeline_impl/pipeline_impl.h"
#include "pipeline_impl/pipeline_impl_builder.h"

namespace kelv::pipeline {

pipeline::pipeline(std::shared_ptr<pipeline_configuration> configuration)
    : m_impl(pipeline_impl_builder::create(std::move(configuration))) {
  // A throw here means the destructor never runs, so every later member, the destructor included,
  // may use m_impl without a null check.
  if (!m_impl) throw std::runtime_error("Can't create pipeline");
}

pipeline::~pipeline() {
  // Told when the engine's destruction is over, wherever it ran.
  struct end {
    std::mutex mutex;
    std::condition_variable changed;
    bool over = false;
  };
  // Shared with the notice below, so the mutex and condition variable outlive whichever side
  // finishes last: this destructor or the thread that ends the engine.
  const auto ended = std::make_shared<end>();
  // The shared_ptr holds a null pointer but still runs its deleter when its last copy is released.
  // The engine keeps it, so the deleter fires as the engine goes, on whatever thread that happens.
  m_impl->set_end_notice(std::shared_ptr<void>(nullptr, [ended](void*) {
    std::lock_guard lock(ended->mutex);
    ended->over = true;
    ended->changed.notify_all();
  }));
  // This reference must be taken while m_impl is still set. It also keeps a worker that ends the
  // engine from dropping the last reference to the downloader on one of the downloader's own
  // threads, which could not join itself.
  std::shared_ptr<kelv::downloader::Downloader> downloader = m_impl->downloader();
  // Stopping comes before letting go, because it aborts the transfers whose jobs may still hold
  // the engine; otherwise the wait below could last as long as a download.
  m_impl->stop();
  m_impl.reset();
  // A worker still inside the engine ends it when it lets go; the owner must not go on (to the
  // process's exit, say) before that is over. The engine holds no lock of ours and waits for
  // nothing of this thread, so the wait ends once the aborted jobs have run out.
  {
    std::unique_lock lock(ended->mutex);
    // The flag is tested before sleeping, so a notice that fired during m_impl.reset() is not
    // missed, and a spurious wake-up just sleeps again.
    ended->changed.wait(lock, [&] { return ended->over; });
  }
  // The last holder of the downloader ends its workers: a job's remains (its temporary file)
  // are gone before this returns.
  downloader.reset();
}

void pipeline::start() { m_impl->start(); }
void pipeline::stop() { m_impl->stop(); }
void pipeline::reset() { m_impl->reset(); }
void pipeline::purge() { m_impl->purge(); }
void pipeline::purge_next_depository() { m_impl->purge_next_depository(); }
pipeline::State pipeline::check_for_updates() { return m_impl->check_for_updates(); }
pipeline::State pipeline::download_updates() { return m_impl->download_updates(); }
void pipeline::notify_protection_keys_used() { m_impl->notify_protection_keys_used(); }
void pipeline::promote_build() { m_impl->promote_build(); }
pipeline::DepotInfo pipeline::download_depot(const std::string& depot_name) {
  return m_impl->download_depot(depot_name);
}
bool pipeline::modify_state(State expected, State new_state) {
  return m_impl->modify_state(expected, new_state);
}
bool pipeline::get_content(ContentRequest& request) { return m_impl->get_content(request); }
void pipeline::set_channel(const Channel& channel) { m_impl->set_channel(channel); }
void pipeline::set_automatic_download(bool enabled) { m_impl->set_automatic_download(enabled); }
bool pipeline::load_depots_locally(const char* folder, bool skip_keys_sync) {
  return m_impl->load_depots_locally(folder, skip_keys_sync);
}
void pipeline::load_and_verify_offline_depository(const kelv::filesystem::path& folder,
                                                  bool skip_keys_sync) {
  m_impl->load_and_verify_offline_depository(folder, skip_keys_sync);
}
void pipeline::check_for_updates_ready() { m_impl->check_for_updates_ready(); }
bool pipeline::is_os_version_compatible(const std::string& minimum) {
  return pipeline_impl::is_os_version_compatible(minimum);
}
bool pipeline::check_region_valid(const std::string& region,
                                  const kelv::protocol::updates::RegionCondition& condition) {
  return pipeline_impl::check_region_valid(region, condition);
}
pipeline::Status pipeline::status() { return m_impl->status(); }
pipeline::Depository pipeline::current_depository() { return m_impl->current_depository(); }
pipeline::Depository pipeline::next_depository() { return m_impl->next_depository(); }
pipeline::Channel pipeline::channel() { return m_impl->channel(); }
pipeline::PeriodicCheck pipeline::periodic_check() { return m_impl->periodic_check(); }
bool pipeline::auto_update_needed() { return m_impl->auto_update_needed(); }
void pipeline::enable_update(bool enabled, bool reset) { m_impl->enable_update(enabled, reset); }
bool pipeline::is_update_enabled() { return m_impl->is_update_enabled(); }
std::string pipeline::pipeline_uri_to_local_url(const std::string& uri) {
  return m_impl->pipeline_uri_to_local_url(uri);
}
void pipeline::cleanup_expired_cache() { m_impl->cleanup_expired_cache(); }
pipeline::Depot pipeline::find_depot(const std::string& build_id, const std::string& depot_name) {
  return m_impl->find_depot(build_id, depot_name);
}
pipeline::Depository pipeline::find_depository(const std::string& build_id) {
  return m_impl->find_depository(build_id);
}
void pipeline::set_status_callback(status_callback_t callback) {
  m_impl->set_status_callback(std::move(callback));
}
void pipeline::set_depot_callback(depot_callback_t callback) {
  m_impl->set_depot_callback(std::move(callback));
}

}  // namespace kelv::pipeline
