/*
 * Gathers the results of the two stages of an update check and hands each stage's result to the
 * engine when its downloads end. Preparing a stage's main document clears the old result and
 * queues jobs; the callbacks then fill the result under the group's mutex, and completion passes
 * on a copy. The details stage can also extend a run already under way, when the offered build
 * belongs to an access group not queried yet.
 */
#include "download/check_download_groups.h"

#include <utility>

#include "download/keymaster_download_jobs.h"
#include "keymaster/keymaster.h"

namespace kelv::pipeline {

// ---- check_download_group ----

check_download_group::check_download_group(std::shared_ptr<kelv::downloader::Downloader> downloader,
                                           std::weak_ptr<pipeline_download_context> context)
    : download_group(std::move(downloader)), context(std::move(context)) {}

bool check_download_group::prepare_check_jobs(const std::string& url, const std::string& build_id,
                                              const std::shared_ptr<keymaster>& keys,
                                              const request_headers& headers) {
  const auto engine = context.lock();
  std::lock_guard guard(mutex);
  // Both refusals come before the reset, so a call that returns false leaves the results of the
  // earlier run untouched.
  if (has_running_job_of_type<short_json_download_job>()) return false;
  if (!engine) return false;
  reset_locked();
  if (keys) {
    // The callback holds the group weakly, so a job that keeps it does not keep its own group
    // alive; once the group is gone the callback does nothing.
    std::weak_ptr<check_download_group> self =
        std::static_pointer_cast<check_download_group>(shared_from_this());
    // `mutex` is held here and on_group_last_modified() locks it, so the keymaster must not run
    // the callback before this call returns.
    keys->check_available_keys(build_id, shared_from_this(), engine,
                               [self](const access_group_def& group) {
                                 if (const auto group_of = self.lock()) {
                                   group_of->on_group_last_modified(group);
                                 }
                               });
  }
  add_memory_job(std::make_shared<short_json_download_job>(engine, url, headers));
  return true;
}

void check_download_group::reset_locked() {
  // The base is named explicitly: a plain reset() would dispatch to the override below, which
  // locks the mutex already held here.
  download_group::reset();
  result = {};
}

void check_download_group::reset() {
  std::lock_guard guard(mutex);
  reset_locked();
}

void check_download_group::on_next_build_id(const std::string& build_id) {
  std::lock_guard guard(mutex);
  result.next_build_id = build_id;
}

void check_download_group::on_group_last_modified(const access_group_def& group) {
  std::lock_guard guard(mutex);
  // Nothing is merged: a group reported twice is listed twice.
  result.updated_groups.push_back(group);
}

update_check_result check_download_group::get_result() {
  std::lock_guard guard(mutex);
  return result;
}

void check_download_group::on_download_complete() {
  // The engine is called without the group's mutex: it calls the prepare operations under its
  // own lock.
  const update_check_result copy = get_result();
  if (const auto engine = context.lock()) engine->on_update_check_result(copy);
}

// ---- details_download_group ----

details_download_group::details_download_group(
    std::shared_ptr<kelv::downloader::Downloader> downloader,
    std::weak_ptr<pipeline_download_context> context, std::weak_ptr<keymaster> keys)
    : download_group(std::move(downloader)), context(std::move(context)), keys(std::move(keys)) {}

bool details_download_group::prepare_build_details(const std::string& url,
                                                   const request_headers& headers) {
  // The engine is held outside the mutex: its last reference may go on this thread, and its
  // destructor takes the engine's own lock.
  const auto engine = context.lock();
  std::lock_guard guard(mutex);
  if (has_running_job_of_type<long_json_download_job>()) return false;
  if (!engine) return false;
  reset_locked();
  add_memory_job(std::make_shared<long_json_download_job>(engine, url, headers));
  return true;
}

// Adds to the current run without a reset. It belongs after prepare_build_details(), whose reset
// clears `queried_groups`; in the other order the offered build's group could be fetched a second
// time.
bool details_download_group::prepare_groups_details(const std::vector<access_group_def>& groups) {
  const auto engine = context.lock();
  std::lock_guard guard(mutex);
  if (has_running_job_of_type<keymaster_content_job>()) return false;
  return _add_groups_jobs(engine, groups);
}

// The caller passes the engine in, having locked it before the mutex, so that a last reference is
// dropped only after the mutex is released.
bool details_download_group::_add_groups_jobs(
    const std::shared_ptr<pipeline_download_context>& engine,
    const std::vector<access_group_def>& groups) {
  const auto owner = keys.lock();
  if (!engine || !owner) return false;
  std::weak_ptr<details_download_group> self =
      std::static_pointer_cast<details_download_group>(shared_from_this());
  // The callback locks the group's mutex, which is held during this call, so it has to run later.
  // It ignores which group delivered: one delivery is enough to set the mark.
  owner->get_available_keys(groups, shared_from_this(), engine, [self](const access_group_def&) {
    if (const auto group = self.lock()) {
      std::lock_guard guard(group->mutex);
      group->details.has_new_keys = true;
    }
  });
  // Recorded only once the keymaster has taken the request, so a refused call does not make a
  // group look queried.
  for (const auto& group : groups) queried_groups.insert(group.uuid);
  return true;
}

void details_download_group::on_next_depository(const update_details& next) {
  const auto engine = context.lock();
  std::lock_guard guard(mutex);
  details.depository = next.depository;
  details.access_group = next.access_group;
  // A content job of this run may have delivered keys already: the mark is kept.
  details.has_new_keys = details.has_new_keys || next.has_new_keys;
  const std::string& build_id = details.depository.build_id();
  if (const auto owner = keys.lock()) {
    owner->set_application_group_uuid(build_id, details.access_group);
  }
  // With g1 and g2 queried, a build of g1 needs nothing more, while a build of g3 gets its own
  // content job.
  if (details.access_group.empty() || queried_groups.count(details.access_group) != 0) return;
  // The run has already started, so the added jobs need a start of their own. `mutex` is still
  // held: start_download() must not run on_download_complete() on this thread, as get_details()
  // would lock it again.
  if (_add_groups_jobs(engine, {{details.access_group, build_id}})) start_download();
}

void details_download_group::reset_locked() {
  download_group::reset();
  details = {};
  queried_groups.clear();
}

void details_download_group::reset() {
  std::lock_guard guard(mutex);
  reset_locked();
}

update_details details_download_group::get_details() {
  std::lock_guard guard(mutex);
  return details;
}

details_result details_download_group::get_offline_depository_details(const std::string& text) {
  const auto engine = context.lock();
  std::lock_guard guard(mutex);
  if (!engine) return utils::error_handling::Error{"No pipeline", 0};
  // The job serves only as a parser and is not added to the group, so no completion hook follows
  // from it.
  return std::make_shared<offline_json_job>(engine)->process_offline_json(text);
}

void details_download_group::on_download_complete() {
  // Success is not checked: the engine gets what was gathered since the last reset, with default
  // values where nothing arrived.
  const update_details copy = get_details();
  if (const auto engine = context.lock()) engine->on_update_details_result(copy);
}

}  // namespace kelv::pipeline
