#pragma once
// Download groups: a set of downloads run together through the downloader and seen as one unit.
//
//   auto group = std::make_shared<my_group>(downloader);   // derives from download_group
//   group->add_memory_job(job);                             // job derives from download_group_job
//   group->start_download();
//   // on_download_complete() fires once every started job has completed, then
//   // on_uncompress_complete() once no job is left unpacking.
//
// Ownership: groups and jobs are always owned through std::shared_ptr (a job that is not throws
// std::bad_weak_ptr when it reports). A group holds its jobs strongly until they complete; a job
// holds its group weakly and drops its reports once the group is gone.
//
// Threads: reports arrive on the downloader's workers and progress timers; the public operations
// may be called from any thread. Lock order: a job's own lock, then the group lock, then the
// downloader's lock inside a job (a leaf). While it holds the group lock a group calls only the
// byte-count accessors of its jobs. The completion hooks run after the group lock is released.
//
// Failures: the constructor throws std::invalid_argument("Null downloader !") for an empty
// downloader; start_download lets the downloader's refusal through (the jobs before it are
// started). A hook of a job that throws in onComplete is logged and the completion still reaches
// the group, so the group always completes.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "downloader/download_job.h"
#include "downloader/download_job_config.h"
#include "error_code.h"
#include "utils/object_oriented.h"
#include "utils/threading.h"

namespace kelv::downloader {
class Downloader;
}
namespace kelv::protocol::updates {
class Depot_DownloadContext;
}

namespace kelv::pipeline {

class download_group;
class pipeline_download_context;

// The length of one retry-countdown step of the pipeline's download policies: 1000 ms unless a
// test shortens it. Read when a policy is built, that is when a job is created.
std::chrono::milliseconds download_countdown_step();
void set_download_countdown_step(std::chrono::milliseconds step);

// The policy of the update and details documents: cool-downs of 5, 10 and 20 steps, at most 3
// retries, progress every 500 ms.
kelv::downloader::DownloadJobConfig document_download_config();

class download_group_job : public kelv::downloader::DownloadJob {
 public:
  explicit download_group_job(const kelv::downloader::DownloadJobConfig& config);

  // The downloader's hooks, turned into reports to the group.
  void onProgress() override;
  void onComplete(kelv::downloader::ResultCode result) override;
  void setRetryCountdown(int result, unsigned seconds_left) override;

  // Bytes unpacked so far and the unpack total; the base has none. Called under the group lock:
  // an override must not call into a group.
  virtual void get_uncompress_now_and_total(std::uint64_t& now, std::uint64_t& total);
  virtual kelv::protocol::updates::Depot_DownloadContext get_context();
  virtual void on_download_progress() {}
  virtual void on_download_complete(kelv::downloader::ResultCode result) { (void)result; }
  virtual void on_download_retry(int result, unsigned seconds_left) {
    (void)result;
    (void)seconds_left;
  }
  virtual bool needs_uncompress() { return false; }
  virtual void start_uncompress() {}

  void report_download_progress();
  void report_download_complete(int result);
  void report_uncompress_progress();
  void report_uncompress_complete();
  void report_differential_depot_failure();
  void report_compressed_depot_failure();
  void report_download_retry();

  // Empty when the job is in no group or the group is gone.
  std::shared_ptr<download_group> get_download_group();
  // The (result, seconds) of the countdown under way; (0, 0) when none.
  std::pair<int, unsigned> get_download_retry_info() const;

 private:
  friend class download_group;
  void set_group(const std::weak_ptr<download_group>& group);
  std::shared_ptr<download_group_job> self();
  template <typename Report>
  void report(Report&& call);

  utils::threading::RWLock m_job_lock;
  std::weak_ptr<download_group> m_group;
  // The countdown pair, packed so that the group can read it under its own lock without taking
  // the job's: result in the high half, seconds in the low half.
  std::atomic<std::uint64_t> m_retry{0};
};

// A group job that also reports to the pipeline engine.
class pipeline_download_job : public download_group_job {
 public:
  pipeline_download_job(const std::shared_ptr<pipeline_download_context>& context,
                        kelv::downloader::DownloadJobConfig config);

  // The engine's set_error, when the engine is alive.
  void set_error(int code, const std::string& message);
  void set_error(ErrorCode code, const std::string& message) {
    set_error(code_value(code), message);
  }
  // The reporting handler's report_error with the tag "pipeline", when engine and handler live.
  // Outside text is never used as a format.
  void report_error(const std::string& source, const std::string& message);
  // Appends to the in-memory result buffer that a memory download fills.
  void set_message(const std::string& text);

 protected:
  std::weak_ptr<pipeline_download_context> context;
};

class download_group : public utils::object_oriented::SharedObject<download_group>,
                       public utils::threading::RWLock {
 public:
  explicit download_group(std::shared_ptr<kelv::downloader::Downloader> downloader);
  ~download_group() override;

  void add_file_job(const std::shared_ptr<download_group_job>& job);
  void add_memory_job(const std::shared_ptr<download_group_job>& job);
  // Hands every pending job to the downloader: file jobs first, then memory jobs, each in the
  // order added.
  void start_download();

  std::size_t download_jobs_count();
  std::size_t uncompress_jobs_count();

  // Drops every job (aborting the running transfers) and clears the counters and the worst
  // result.
  virtual void reset();
  // Aborts the running transfers and drops them; their completions are then ignored.
  void abort_transfer();
  bool is_transfer_aborted();

  // The largest failing result since the last reset; 200 when none.
  int get_worst_response_code();
  void get_download_now_and_total(std::uint64_t& now, std::uint64_t& total);
  void get_uncompress_now_and_total(std::uint64_t& now, std::uint64_t& total);
  // (result, seconds) of every running job inside a retry countdown.
  std::vector<std::pair<int, unsigned>> get_download_retries();

  void report_download_progress(const std::shared_ptr<download_group_job>& job);
  void report_download_complete(const std::shared_ptr<download_group_job>& job, int result);
  void report_uncompress_progress(const std::shared_ptr<download_group_job>& job);
  void report_uncompress_complete(const std::shared_ptr<download_group_job>& job);
  void report_differential_depot_failure(const std::shared_ptr<download_group_job>& job);
  void report_compressed_depot_failure(const std::shared_ptr<download_group_job>& job);
  void report_download_retry(const std::shared_ptr<download_group_job>& job);

  // Orders the pending file jobs by the size of their context, largest first; only two jobs of
  // type T are compared. Takes the group lock.
  template <typename T>
  void sort_pending_file_jobs();

 protected:
  virtual void on_download_progress() {}
  virtual void on_download_complete() {}
  virtual void on_download_retry(int result, unsigned seconds_left) {
    (void)result;
    (void)seconds_left;
  }
  virtual void on_uncompress_progress() {}
  virtual void on_uncompress_complete() {}
  virtual void on_differential_depot_failure(
      const kelv::protocol::updates::Depot_DownloadContext& context) {
    (void)context;
  }
  virtual void on_compressed_depot_failure(
      const kelv::protocol::updates::Depot_DownloadContext& context) {
    (void)context;
  }
  virtual void before_abort() {}
  virtual void after_abort() {}
  virtual void before_reset() {}
  virtual void after_reset() {}

  // Running jobs that are of type T; takes the group lock (reader).
  template <typename T>
  bool has_running_job_of_type();
  // Pending file jobs that are of type T; takes the group lock (reader).
  template <typename T>
  std::size_t pending_file_jobs_of_type();

  std::shared_ptr<kelv::downloader::Downloader> downloader;

 private:
  // Under the group lock (writer).
  void drop_jobs();
  // The size of a job's context, for ordering.
  static std::uint64_t context_size(download_group_job& job);

  bool aborted = false;
  std::int32_t worst_response_code = -1;
  std::vector<std::shared_ptr<download_group_job>> pending_memory_jobs;
  std::vector<std::shared_ptr<download_group_job>> pending_file_jobs;
  std::unordered_set<std::shared_ptr<download_group_job>> download_jobs;
  std::unordered_set<std::shared_ptr<download_group_job>> uncompress_jobs;
  std::uint64_t download_now = 0;
  std::uint64_t download_total = 0;
  std::uint64_t uncompress_now = 0;
  std::uint64_t uncompress_total = 0;
};

template <typename T>
void download_group::sort_pending_file_jobs() {
  utils::threading::WriterLockGuard guard(*this);
  std::stable_sort(pending_file_jobs.begin(), pending_file_jobs.end(),
                   [](const std::shared_ptr<download_group_job>& a,
                      const std::shared_ptr<download_group_job>& b) {
                     if (!dynamic_cast<T*>(a.get()) || !dynamic_cast<T*>(b.get())) return false;
                     return context_size(*a) > context_size(*b);
                   });
}

template <typename T>
bool download_group::has_running_job_of_type() {
  utils::threading::ReaderLockGuard guard(*this);
  for (const auto& job : download_jobs) {
    if (dynamic_cast<T*>(job.get())) return true;
  }
  return false;
}

template <typename T>
std::size_t download_group::pending_file_jobs_of_type() {
  utils::threading::ReaderLockGuard guard(*this);
  return static_cast<std::size_t>(std::count_if(
      pending_file_jobs.begin(), pending_file_jobs.end(),
      [](const std::shared_ptr<download_group_job>& job) { return dynamic_cast<T*>(job.get()); }));
}

}  // namespace kelv::pipeline
