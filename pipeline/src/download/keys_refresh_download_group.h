#pragma once
// Key passes outside an update check: after an offline install it checks the new build's access
// groups and fetches the content of those that changed; when the keys file is missing it fetches
// the content of the listed groups directly. The caller can wait for the work to end.
//
//   refresh->refresh_keys(build_id);          // "iat.json" jobs, then one batch of content jobs
//   refresh->wait_for_keys_processing();       // true when the work ended within the wait
//
//   refresh->add_updatable_groups({uuid, build_id});
//   refresh->redownload_keys();                // one batch of content jobs for the list
//
// Each call runs at most one batch of content jobs; when no document of the batch is taken, the
// list stays for the next call. A group that is processing refuses further calls.
//
// Ownership: owned through std::shared_ptr (refresh_keys throws std::bad_weak_ptr otherwise).
// Threads: any thread for the operations; completions arrive on the downloader's workers. Lock
// order: the processing lock, then the groups lock, then the keymaster's.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "download/download_group.h"
#include "download/pipeline_download_context.h"

namespace kelv::pipeline {

class keymaster;

class keys_refresh_download_group : public download_group {
 public:
  keys_refresh_download_group(std::shared_ptr<kelv::downloader::Downloader> downloader,
                              std::weak_ptr<pipeline_download_context> context,
                              std::weak_ptr<keymaster> keys,
                              std::chrono::nanoseconds wait = std::chrono::seconds(3));

  bool refresh_keys(const std::string& build_id);
  bool redownload_keys();
  void add_updatable_groups(const access_group_def& group);
  void reset_updatable_groups();
  std::size_t updatable_groups_size();
  // Waits at most the constructor's wait; at the deadline the work is given up (its jobs may
  // still run) and the result is false.
  bool wait_for_keys_processing();
  bool is_processing_keys();

 protected:
  void on_download_complete() override;

 private:
  bool prepare_last_modified_jobs(const std::string& build_id);
  bool prepare_content_jobs();

  std::weak_ptr<pipeline_download_context> context;
  std::weak_ptr<keymaster> keys;
  const std::chrono::nanoseconds wait;
  std::mutex groups_lock;
  std::vector<access_group_def> updatable_groups;
  std::condition_variable processing_changed;
  std::mutex processing_lock;
  bool processing = false;
  // A batch of content jobs was started in the work under way.
  bool content_batch_started = false;
};

}  // namespace kelv::pipeline
