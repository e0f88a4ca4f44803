/*
 * Queues one download job per requested capsule, starts the queue, and turns the jobs' callbacks
 * into reports to the engine. The requested form decides the URL suffix and whether a named file
 * is used; when a form fails, a fallback hook queues the next one and starts the queue again.
 * Download progress is averaged into a rate and reported about once a second while a depot job
 * runs, and unpacking progress is reported only when none does. The rate fields are shared by the
 * hooks and guarded by `mutex`.
 */
#include "download/capsule_download_group.h"

#include <cmath>
#include <stdexcept>

#include "download/pipeline_download_context.h"
#include "log/log.h"

namespace kelv::pipeline {

namespace updates = kelv::protocol::updates;

const char* const capsule_download_group::s_compression_lzma_file_extension = "xz";

capsule_download_group::capsule_download_group(
    std::shared_ptr<kelv::downloader::Downloader> downloader,
    std::weak_ptr<pipeline_download_context> context)
    : download_group(std::move(downloader)), context(std::move(context)) {}

void capsule_download_group::download_compressed_depot_async(const DownloadContext& depot,
                                                             compression form) {
  add_compressed_job(depot, form, false);
}

void capsule_download_group::resume_compressed_depot_async(const DownloadContext& depot) {
  add_compressed_job(depot, compression::lzma, true);
}

// `resume` matters only for the LZMA form with a file path in the context; without a path the
// capsule is downloaded whole.
void capsule_download_group::add_compressed_job(const DownloadContext& depot, compression form,
                                                bool resume) {
  auto engine = context.lock();
  if (!engine) return;
  std::string suffix;
  if (form == compression::none) {
    KELV_LOG_INFO("Downloading depot '%s' of build_id '%s'...", depot.depot_name().c_str(),
                  depot.build_id().c_str());
  } else if (form == compression::lzma) {
    KELV_LOG_INFO("Downloading LZMA-compressed depot '%s' of build_id '%s'...",
                  depot.depot_name().c_str(), depot.build_id().c_str());
    suffix = std::string(".") + s_compression_lzma_file_extension;
  } else {
    KELV_LOG_ERROR("Invalid compression type : %d", static_cast<int>(form));
    // Thrown before a job exists, so an unknown form leaves the queue as it was.
    throw std::runtime_error("Invalid compression type");
  }
  auto job = std::make_shared<depot_download_job>(engine);
  job->set_compression(form);
  job->set_context(depot);
  job->setUrl(depot.url() + suffix);
  // The engine names the file a compressed capsule is kept in; the downloader picks one else.
  if (form == compression::lzma && !depot.downloaded_temp_file_path().empty()) {
    // The path is set before resuming, because resume_kept_download() takes no path and relies on
    // the one the job has.
    job->setTempfilePath(depot.downloaded_temp_file_path());
    if (resume) job->resume_kept_download();
  }
  job->setExpectedTotal(depot.size());
  add_file_job(job);
}

void capsule_download_group::download_differential_depot_async(const DownloadContext& depot,
                                                               cached_depository_type* cached) {
  // Owned from the first line on, so that the return for a missing engine still frees `cached`.
  std::unique_ptr<cached_depository_type> owned(cached);
  auto engine = context.lock();
  if (!engine) return;
  KELV_LOG_DEBUG("Downloading depot '%s' of build_id '%s'...", depot.depot_name().c_str(),
                 depot.build_id().c_str());
  auto job = std::make_shared<depot_download_job>(engine);
  std::string url = depot.url();
  // The suffix names the installed capsule the delta starts from: with mac "ab12" the job fetches
  // "<url>.delta-ab12". Without a cached depository the plain URL is used. The mac must be read
  // before release() empties `owned` and hands the object to the job.
  if (owned) url += ".delta-" + owned->depot.mac();
  job->set_cached_depository(owned.release());
  job->set_context(depot);
  job->setUrl(url);
  job->setExpectedTotal(depot.size());
  add_file_job(job);
}

std::size_t capsule_download_group::pending_capsule_jobs_count() {
  return pending_file_jobs_of_type<depot_download_job>();
}

void capsule_download_group::start_capsule_download() {
  const std::size_t pending = pending_capsule_jobs_count();
  KELV_LOG_INFO("Starting download of %d jobs", static_cast<int>(pending));
  if (pending == 0) return;
  if (pending >= 2) sort_pending_file_jobs<depot_download_job>();
  start_download();
}

void capsule_download_group::on_differential_depot_failure(const DownloadContext& depot) {
  // Held while queueing and starting. The two functions called here must not lock `mutex`
  // themselves, since it is not recursive. A resumed ".xz" that failed also arrives here and is
  // queued again without resuming.
  std::lock_guard guard(mutex);
  download_compressed_depot_async(depot, compression::lzma);
  start_capsule_download();
}

void capsule_download_group::on_compressed_depot_failure(const DownloadContext& depot) {
  std::lock_guard guard(mutex);
  download_compressed_depot_async(depot, compression::none);
  start_capsule_download();
}

void capsule_download_group::on_download_progress() {
  // Held outside the mutex: the engine's last reference may go here, and its destructor takes
  // the engine's lock.
  const auto engine = context.lock();
  std::lock_guard guard(mutex);
  // An aborted run reports nothing more.
  if (is_transfer_aborted() || !has_running_job_of_type<depot_download_job>()) return;
  std::uint64_t now = 0, total = 0;
  get_download_now_and_total(now, total);
  const auto t = std::chrono::system_clock::now();
  const float dt =
      static_cast<float>(
          std::chrono::duration_cast<std::chrono::milliseconds>(t - last_report_time).count()) /
      1000.0f;
  // With less than a millisecond gone, or the clock set back, no sample is taken, as dividing by
  // `dt` would give an infinite or negative rate. `last_download_now` then stays, so those bytes
  // count in the next sample.
  if (dt > 0) {
    // The counts are unsigned: if the sum has gone down, a plain subtraction would wrap to a huge
    // number.
    const float moved = now >= last_download_now ? static_cast<float>(now - last_download_now)
                                                 : static_cast<float>(last_download_now - now);
    // Mean of the old rate and the new sample, which smooths jumps: an old rate of 1000 and 3000
    // bytes in 0.5 s (6000 per second) give 3500.
    const float rate = (download_rate + moved / dt) * 0.5f;
    report_elapsed += dt;
    // Steps of 0.5 s add up to 1.0 on every second call, which then reports; the rate is updated
    // on the calls between as well.
    if (report_elapsed >= 1.0f) {
      report_elapsed = 0;
      if (engine) {
        // A run whose total is not known yet is at 0 %, not at a non-finite share.
        const float percent =
            total == 0 ? 0.0f : static_cast<float>(now) * 100.0f / static_cast<float>(total);
        KELV_LOG_DEBUG(
            "Reporting progress : percent: '%f' | rate: %f | now_sum: %d | now_total: %d",
            static_cast<double>(percent), static_cast<double>(rate), static_cast<int>(now),
            static_cast<int>(total));
        if (now != 0) {
          engine->set_progress(updates::Status_ProgressType_DOWNLOAD, percent, rate, now, total);
        }
      }
    }
    last_download_now = now;
    download_rate = rate;
  }
  last_report_time = t;
}

void capsule_download_group::on_download_complete() {
  if (uncompress_jobs_count() == 0) return;
  if (auto engine = context.lock()) engine->on_update_capsule_download();
}

void capsule_download_group::on_download_retry(int result, unsigned seconds_left) {
  const auto engine = context.lock();
  std::lock_guard guard(mutex);
  if (is_transfer_aborted()) return;
  const auto t = std::chrono::system_clock::now();
  if (engine) engine->set_retry_countdown(result, seconds_left);
  // The next rate sample starts here, so time spent before this retry report does not lower the
  // rate.
  last_report_time = t;
}

void capsule_download_group::on_uncompress_progress() {
  const auto engine = context.lock();
  std::lock_guard guard(mutex);
  // While a depot is still downloading, its progress is the one shown; reporting both would make
  // the engine's status jump between the two.
  if (is_transfer_aborted() || uncompress_jobs_count() == 0 ||
      has_running_job_of_type<depot_download_job>()) {
    return;
  }
  const auto t = std::chrono::system_clock::now();
  std::uint64_t now = 0, total = 0;
  get_uncompress_now_and_total(now, total);
  if (engine) {
    const float percent =
        total == 0 ? 0.0f : static_cast<float>(now) * 100.0f / static_cast<float>(total);
    // The rate is 0 because only downloads are measured. There is no one-second limit here: the
    // jobs themselves report in steps of more than 1 MiB.
    engine->set_progress(updates::Status_ProgressType_UNCOMPRESS, percent, 0, now, total);
  }
  last_report_time = t;
}

}  // namespace kelv::pipeline
