/*
 * Runs key fetches in one or two batches on top of a download group. refresh_keys queues the time
 * checks; a callback puts each newer group on updatable_groups, and when that batch ends
 * on_download_complete turns the list into content jobs. redownload_keys enters at the second step
 * with the list as it stands. The flags processing and content_batch_started, both under
 * processing_lock, record how far the work has come, and wait_for_keys_processing sleeps until
 * processing drops or its deadline passes.
 */
#include "download/keys_refresh_download_group.h"

#include <utility>

#include "download/keymaster_download_jobs.h"
#include "keymaster/keymaster.h"
#include "log/log.h"

namespace kelv::pipeline {

keys_refresh_download_group::keys_refresh_download_group(
    std::shared_ptr<kelv::downloader::Downloader> downloader,
    std::weak_ptr<pipeline_download_context> context, std::weak_ptr<keymaster> keys,
    std::chrono::nanoseconds wait)
    : download_group(std::move(downloader)),
      context(std::move(context)),
      keys(std::move(keys)),
      wait(wait) {}

bool keys_refresh_download_group::refresh_keys(const std::string& build_id) {
  reset_updatable_groups();
  {
    std::lock_guard guard(processing_lock);
    if (!processing && prepare_last_modified_jobs(build_id)) {
      // The flags are set before the start and under the lock: a completion on a worker has to
      // wait for the lock and then finds them set.
      processing = true;
      content_batch_started = false;
      start_download();
      return true;
    }
  }
  KELV_LOG_ERROR("Cannot refresh_keys - Group is already processing keys download");
  return false;
}

bool keys_refresh_download_group::redownload_keys() {
  {
    std::lock_guard guard(processing_lock);
    if (!processing && prepare_content_jobs()) {
      processing = true;
      // Marks the only batch as already used, so its completion ends the work instead of queuing a
      // second one.
      content_batch_started = true;
      start_download();
      return true;
    }
  }
  KELV_LOG_ERROR("Cannot redownload_keys - Group is already processing keys download");
  return false;
}

bool keys_refresh_download_group::prepare_last_modified_jobs(const std::string& build_id) {
  // Held outside the lock: the engine's last reference may go here, and its destructor takes the
  // engine's lock.
  const auto engine = context.lock();
  std::lock_guard guard(groups_lock);
  // Jobs of a pass given up at the deadline may still run although processing is false; they block
  // a new pass here.
  if (has_running_job_of_type<keymaster_last_modified_job>()) return false;
  const auto owner = keys.lock();
  if (!engine || !owner) return false;
  // The checker keeps this callback, so it holds the group weakly and does not prolong its life.
  std::weak_ptr<keys_refresh_download_group> self =
      std::static_pointer_cast<keys_refresh_download_group>(shared_from_this());
  owner->check_available_keys(build_id, shared_from_this(), engine,
                              [self](const access_group_def& group) {
                                if (const auto refresh = self.lock()) {
                                  refresh->add_updatable_groups(group);
                                }
                              });
  return true;
}

bool keys_refresh_download_group::prepare_content_jobs() {
  const auto engine = context.lock();
  std::lock_guard guard(groups_lock);
  if (updatable_groups.empty()) {
    KELV_LOG_DEBUG("keys_refresh_download_group: No new groups to fetch keys");
    return false;
  }
  if (has_running_job_of_type<keymaster_content_job>()) return false;
  const auto owner = keys.lock();
  if (!engine || !owner) return false;
  std::weak_ptr<keys_refresh_download_group> self =
      std::static_pointer_cast<keys_refresh_download_group>(shared_from_this());
  // The list is passed by reference while groups_lock is held. A callback that clears it has to
  // wait for the lock, so the list cannot change while jobs are being queued from it.
  owner->get_available_keys(updatable_groups, shared_from_this(), engine,
                            [self](const access_group_def&) {
                              KELV_LOG_DEBUG("keys_refresh_download_group: keys downloaded");
                              // One accepted document ends the need for every listed group.
                              if (const auto refresh = self.lock())
                                refresh->reset_updatable_groups();
                            });
  return true;
}

void keys_refresh_download_group::add_updatable_groups(const access_group_def& group) {
  std::lock_guard guard(groups_lock);
  updatable_groups.push_back(group);
}

void keys_refresh_download_group::reset_updatable_groups() {
  std::lock_guard guard(groups_lock);
  updatable_groups.clear();
}

std::size_t keys_refresh_download_group::updatable_groups_size() {
  std::lock_guard guard(groups_lock);
  return updatable_groups.size();
}

void keys_refresh_download_group::on_download_complete() {
  bool start = false;
  {
    std::lock_guard guard(processing_lock);
    // Only the work under way goes on: a pass given up by a timed-out wait starts nothing, and
    // one batch of content jobs is the most a call runs.
    if (processing && !content_batch_started) {
      content_batch_started = true;
      // After the time checks an empty list gives false here, and the work ends below without a
      // second batch.
      start = prepare_content_jobs();
    }
    if (!start) {
      processing = false;
      processing_changed.notify_all();
    }
  }
  if (start) start_download();
}

bool keys_refresh_download_group::wait_for_keys_processing() {
  std::unique_lock guard(processing_lock);
  KELV_LOG_DEBUG("keys_refresh_download_group: waiting for keys processing");
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // The predicate covers work that ended before the wait began as well as spurious wake-ups.
  processing_changed.wait_until(guard, deadline, [this] { return !processing; });
  if (processing) {
    KELV_LOG_ERROR("keys_refresh_download_group: keys processing timeout");
    // A late completion of the abandoned pass then finds processing false and starts no content
    // batch.
    processing = false;
    return false;
  }
  KELV_LOG_DEBUG("keys_refresh_download_group: waiting finished");
  return true;
}

bool keys_refresh_download_group::is_processing_keys() {
  std::lock_guard guard(processing_lock);
  return processing;
}

}  // namespace kelv::pipeline
