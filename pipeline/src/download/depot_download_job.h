#pragma once
// One depot capsule download: the capsule lands in a temporary file and is handed to the engine's
// depot road (pipeline_download_context::process_capsule) in the form it was fetched in, ".xz",
// a delta against the installed version (".delta-<mac>") or plain. A form that fails, in its
// download or on the road, is reported to the capsule group, which fetches the next form
// (differential, then compressed, then plain); when no form is left the depot goes back to
// REQUESTED and the engine's status becomes UPDATER_ERROR. A download fails a form at once when
// the server answers 404 or 403 or redirects where the downloader may not go (RedirectRefused:
// code 11); other transfer failures are retried by the downloader's policy below. A resumed ".xz"
// download that fails removes its file and, like a delta, is followed by the whole ".xz" form into
// the same path.
//
//   auto job = std::make_shared<depot_download_job>(engine);   // engine: pipeline_download_context
//   job->set_compression(compression::lzma);                   // or set_cached_depository(...)
//   job->set_context(context);
//   group->add_file_job(job);
//
// Ownership: owned through std::shared_ptr by its group (and the downloader while it runs); holds
// the engine weakly and owns the cached version a delta patches. Files: the file the job ends with
// is its downloader temporary file, or the last file the road made of it, and goes with the job.
//
// Threads: the downloader calls the hooks on its workers; the hand-over to the road runs on the
// worker that completed the download. The job's own lock guards its fields only and is never held
// while the engine or the group is called. Nothing throws out of the hooks.

#include <cstdint>
#include <istream>
#include <memory>
#include <string>

#include "download/download_group.h"
#include "kelv/common_protocol/updates.pb.h"

namespace kelv::pipeline {

// The form of a non-differential capsule.
enum class compression : std::int32_t { none = 0, lzma = 1 };

// The installed version of a depot that a delta patches: a stream on its cached capsule and the
// installed build's record of the depot. An open stream keeps the depot cache from pruning.
struct cached_depository_type {
  std::unique_ptr<std::istream> stream;
  kelv::protocol::updates::Depot depot;
};

// The policy of depot downloads: cool-downs of 10, 20 and 60 steps, retries without end (none
// after a refused redirect, a write error or an abort), progress every 500 ms; the step is
// download_countdown_step().
kelv::downloader::DownloadJobConfig depot_download_config();

class depot_download_job : public pipeline_download_job {
 public:
  using DownloadContext = kelv::protocol::updates::Depot_DownloadContext;
  using ProgressType = kelv::protocol::updates::Status_ProgressType;

  explicit depot_download_job(const std::shared_ptr<pipeline_download_context>& engine);
  ~depot_download_job() override;

  void set_compression(compression form);
  void set_context(const DownloadContext& context);
  // Takes ownership.
  void set_cached_depository(cached_depository_type* cached);
  // Keeps the bytes the temporary file holds and resumes after them (DownloadJob::resumeFile);
  // call after setTempfilePath, before the job is handed over.
  void resume_kept_download();

  DownloadContext get_context() override;
  compression get_compression();
  ProgressType get_progress_type();
  int get_retry_error_message();
  unsigned get_retry_countdown();
  bool is_download_complete();
  bool is_differential();
  bool is_resumed();

  void set_compression_now(std::uint64_t now);
  void set_compression_total(std::uint64_t total);
  void set_progress_type(ProgressType type);
  void set_retry_error_message(int result);
  void set_retry_countdown(unsigned seconds);

  void get_uncompress_now_and_total(std::uint64_t& now, std::uint64_t& total) override;
  bool needs_uncompress() override;
  void start_uncompress() override;
  void on_download_complete(kelv::downloader::ResultCode result) override;
  void on_download_progress() override;
  void on_download_retry(int result, unsigned seconds_left) override;

  // Back to REQUESTED (from DOWNLOADED or VERIFYING) and the cache entry of the context's mac
  // removed.
  void delete_cache();
  void on_differential_depot_failure();
  void on_compressed_depot_failure();

 private:
  void on_download_failure(int result);
  // The depot leaves the run: back to REQUESTED, the error raised, the run's other transfers
  // aborted.
  void fail_depot(const std::shared_ptr<pipeline_download_context>& engine, int code,
                  const std::string& message);
  // Counts restored bytes and reports each MiB; the restore itself stops at the depot's size.
  void on_unpack_progress(std::uint64_t count);
  std::shared_ptr<pipeline_download_context> context_engine();
  // A resumed job's file goes before the whole form reuses its path: removed, and no longer the
  // job's.
  void drop_resumed_file();

  utils::threading::RWLock m_depot_lock;
  compression m_compression = compression::none;
  ProgressType m_progress_type = kelv::protocol::updates::Status_ProgressType_DOWNLOAD;
  std::uint64_t m_compression_now = 0;
  std::uint64_t m_compression_total = 0;
  int m_retry_error_message = 0;
  unsigned m_retry_countdown = 0;
  bool m_download_complete = false;
  bool m_resumed = false;
  DownloadContext m_depot_context;
  std::unique_ptr<cached_depository_type> m_cached_depository;
};

}  // namespace kelv::pipeline
