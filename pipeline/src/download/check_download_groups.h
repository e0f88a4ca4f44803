#pragma once
// The two download stages of an update check.
//
//   check_download_group    "update.json" of the channel and one "iat.json" per access group of
//                           the installed build; hands the engine an update_check_result.
//   details_download_group  "details.json" of the channel and the "content.json" of every access
//                           group that changed (and of the offered build's own group when it was
//                           not fetched yet); hands the engine an update_details.
//
//   check->prepare_check_jobs(urls::check_url(...), build_id, keys, headers);
//   check->start_download();   // on_update_check_result follows once every job has ended
//
// The engine creates both groups once and reuses them; each prepare_check_jobs and
// prepare_build_details resets its group. A group must be owned by a std::shared_ptr (handing it
// to the keymaster throws std::bad_weak_ptr otherwise).
//
// Threads: the prepare operations come from the engine's threads, the results and the completion
// hooks from the downloader's workers. Each group serialises its own operations with a mutex and
// calls the engine only after releasing it, so the engine may call the prepare operations under
// its own lock. Failed documents are reported by their jobs; the groups complete all the same.

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "download/download_group.h"
#include "download/json_download_jobs.h"
#include "download/pipeline_download_context.h"

namespace kelv::pipeline {

class keymaster;

class check_download_group : public download_group, public check_result_receiver {
 public:
  check_download_group(std::shared_ptr<kelv::downloader::Downloader> downloader,
                       std::weak_ptr<pipeline_download_context> context);

  // Queues the group timestamps of the build (through the keymaster, when given) and then the
  // update document. False while an update document is still being fetched, or without engine.
  bool prepare_check_jobs(const std::string& url, const std::string& build_id,
                          const std::shared_ptr<keymaster>& keys, const request_headers& headers);
  void reset() override;
  void on_next_build_id(const std::string& build_id) override;
  void on_group_last_modified(const access_group_def& group);
  update_check_result get_result();

 protected:
  void on_download_complete() override;

 private:
  void reset_locked();

  std::weak_ptr<pipeline_download_context> context;
  std::mutex mutex;
  update_check_result result;
};

class details_download_group : public download_group, public details_result_receiver {
 public:
  details_download_group(std::shared_ptr<kelv::downloader::Downloader> downloader,
                         std::weak_ptr<pipeline_download_context> context,
                         std::weak_ptr<keymaster> keys);

  // Queues the details document. False while one is still being fetched, or without engine.
  bool prepare_build_details(const std::string& url, const request_headers& headers);
  // Queues the content of the given groups. False while a content job runs, or without engine or
  // keymaster.
  bool prepare_groups_details(const std::vector<access_group_def>& groups);
  void on_next_depository(const update_details& next) override;
  void reset() override;
  update_details get_details();
  // Parses an offline document; downloads nothing and leaves the details as they are.
  details_result get_offline_depository_details(const std::string& text);

 protected:
  void on_download_complete() override;

 private:
  // With `mutex` held.
  bool _add_groups_jobs(const std::shared_ptr<pipeline_download_context>& engine,
                        const std::vector<access_group_def>& groups);
  void reset_locked();

  std::weak_ptr<pipeline_download_context> context;
  std::weak_ptr<keymaster> keys;
  std::unordered_set<std::string> queried_groups;
  std::mutex mutex;
  update_details details;
};

}  // namespace kelv::pipeline
