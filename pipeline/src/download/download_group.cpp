/*
 * Runs a set of downloads as one unit, turning what the downloader tells each job into events for
 * the whole set. A job's downloader hooks call its own virtual hook, then report to the group
 * through a weak pointer. The group keeps a started job in download_jobs, moves it to
 * uncompress_jobs if it succeeded and needs unpacking, and drops it when the unpacking is reported
 * done. Which sets are empty decides when the completion hooks fire. Byte counts of finished jobs
 * are folded into the group's counters, while those of jobs still in a set are read live.
 */
#include "download/download_group.h"

#include <exception>
#include <stdexcept>

#include "download/pipeline_download_context.h"
#include "downloader/downloader.h"
#include "ireporting_handler.h"
#include "kelv/common_protocol/updates.pb.h"
#include "log/log.h"

namespace kelv::pipeline {

using kelv::downloader::ResultCode;
using utils::threading::ReaderLockGuard;
using utils::threading::WriterLockGuard;

namespace {

std::atomic<std::int64_t> g_countdown_step_ms{1000};

// pack(404, 10) gives 0x000001940000000A. The value 0 is the idle state, as its result half reads
// as 0.
std::uint64_t pack(int result, unsigned seconds) {
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(result)) << 32) | seconds;
}

// Going back through 32 bits restores a negative result: -1 is stored as 0xFFFFFFFF in the high
// half and comes out as -1.
std::pair<int, unsigned> unpack(std::uint64_t packed) {
  return {static_cast<int>(static_cast<std::uint32_t>(packed >> 32)),
          static_cast<unsigned>(packed & 0xFFFFFFFFu)};
}

}  // namespace

std::chrono::milliseconds download_countdown_step() {
  return std::chrono::milliseconds(g_countdown_step_ms.load());
}

void set_download_countdown_step(std::chrono::milliseconds step) {
  g_countdown_step_ms.store(step.count());
}

kelv::downloader::DownloadJobConfig document_download_config() {
  kelv::downloader::DownloadJobConfig config;
  config.retryCooldowns = {5, 10, 20};
  config.maxRetries = 3;
  config.countdownStep = download_countdown_step();
  config.progressReportInterval = std::chrono::milliseconds(500);
  return config;
}

// ---- download_group_job ----

download_group_job::download_group_job(const kelv::downloader::DownloadJobConfig& config)
    : DownloadJob(config) {}

void download_group_job::onProgress() {
  {
    WriterLockGuard guard(m_job_lock);
    // Progress means that bytes flow again, so the countdown ends here and get_download_retries()
    // stops listing the job.
    m_retry.store(0);
  }
  // Called outside the block above because report() takes m_job_lock again.
  on_download_progress();
  report_download_progress();
}

void download_group_job::onComplete(ResultCode result) {
  try {
    on_download_complete(result);
  } catch (const std::exception& e) {
    KELV_LOG_ERROR("Download job completion failed: %s. Job URL: '%s'\n", e.what(),
                   getUrl().c_str());
  } catch (...) {
    KELV_LOG_ERROR("Download job completion failed with an unknown exception. Job URL: '%s'\n",
                   getUrl().c_str());
  }
  // Must come before start_uncompress(): this report puts the job into uncompress_jobs. Were the
  // unpacking to finish first, report_uncompress_complete() would not find the job and would
  // ignore it, and the job would then stay in the set and hold back on_uncompress_complete().
  report_download_complete(static_cast<int>(result));
  if (result == ResultCode::Success) start_uncompress();
}

void download_group_job::setRetryCountdown(int result, unsigned seconds_left) {
  {
    WriterLockGuard guard(m_job_lock);
    // Stored before the report because the group is not handed the pair: report_download_retry()
    // reads it back from the job.
    m_retry.store(pack(result, seconds_left));
  }
  on_download_retry(result, seconds_left);
  report_download_retry();
}

void download_group_job::get_uncompress_now_and_total(std::uint64_t& now, std::uint64_t& total) {
  now = 0;
  total = 0;
}

kelv::protocol::updates::Depot_DownloadContext download_group_job::get_context() { return {}; }

// The downcast needs no runtime check, since the object behind shared_from_this() is this
// download_group_job itself.
std::shared_ptr<download_group_job> download_group_job::self() {
  return std::static_pointer_cast<download_group_job>(shared_from_this());
}

// Locking the weak pointer gives a strong copy that keeps the group alive until the call returns,
// even if its last outside owner lets go meanwhile.
template <typename Report>
void download_group_job::report(Report&& call) {
  // The group's hooks run from here: the job's lock is not held while they do, so that a hook may
  // take locks that are held while jobs are added.
  std::shared_ptr<download_group> group;
  {
    ReaderLockGuard guard(m_job_lock);
    group = m_group.lock();
  }
  if (group) call(*group, self());
}

void download_group_job::report_download_progress() {
  report([](download_group& g, const auto& job) { g.report_download_progress(job); });
}
void download_group_job::report_download_complete(int result) {
  report([result](download_group& g, const auto& job) { g.report_download_complete(job, result); });
}
void download_group_job::report_uncompress_progress() {
  report([](download_group& g, const auto& job) { g.report_uncompress_progress(job); });
}
void download_group_job::report_uncompress_complete() {
  report([](download_group& g, const auto& job) { g.report_uncompress_complete(job); });
}
void download_group_job::report_differential_depot_failure() {
  report([](download_group& g, const auto& job) { g.report_differential_depot_failure(job); });
}
void download_group_job::report_compressed_depot_failure() {
  report([](download_group& g, const auto& job) { g.report_compressed_depot_failure(job); });
}
void download_group_job::report_download_retry() {
  report([](download_group& g, const auto& job) { g.report_download_retry(job); });
}

std::shared_ptr<download_group> download_group_job::get_download_group() {
  ReaderLockGuard guard(m_job_lock);
  return m_group.lock();
}

std::pair<int, unsigned> download_group_job::get_download_retry_info() const {
  return unpack(m_retry.load());
}

void download_group_job::set_group(const std::weak_ptr<download_group>& group) {
  WriterLockGuard guard(m_job_lock);
  m_group = group;
}

// ---- pipeline_download_job ----

pipeline_download_job::pipeline_download_job(
    const std::shared_ptr<pipeline_download_context>& context,
    kelv::downloader::DownloadJobConfig config)
    : download_group_job(config), context(context) {}

void pipeline_download_job::set_error(int code, const std::string& message) {
  if (auto engine = context.lock()) engine->set_error(code, message);
}

void pipeline_download_job::report_error(const std::string& source, const std::string& message) {
  auto engine = context.lock();
  if (!engine) return;
  if (auto handler = engine->get_reporting_handler()) {
    handler->report_error("pipeline", "%s: %s", source.c_str(), message.c_str());
  }
}

void pipeline_download_job::set_message(const std::string& text) {
  // The length is passed explicitly, so zero bytes inside the text are kept.
  m_memoryBuffer.sputn(text.data(), static_cast<std::streamsize>(text.size()));
}

// ---- download_group ----

download_group::download_group(std::shared_ptr<kelv::downloader::Downloader> downloader)
    : downloader(std::move(downloader)) {
  // Tests the member through this->, because the plain name means the constructor's parameter,
  // which is empty after the move above.
  if (!this->downloader) throw std::invalid_argument("Null downloader !");
}

download_group::~download_group() = default;

void download_group::add_file_job(const std::shared_ptr<download_group_job>& job) {
  // The job's lock comes before the group lock: never take it under the group lock.
  job->set_group(weak_from_this());
  WriterLockGuard guard(*this);
  pending_file_jobs.push_back(job);
}

void download_group::add_memory_job(const std::shared_ptr<download_group_job>& job) {
  // The job's lock comes before the group lock: never take it under the group lock.
  job->set_group(weak_from_this());
  WriterLockGuard guard(*this);
  pending_memory_jobs.push_back(job);
}

void download_group::start_download() {
  // Every pending job was given this group when it was added: the job's lock is never taken here,
  // under the group lock.
  WriterLockGuard guard(*this);
  // A job leaves its pending list only once the downloader took it, so a refusal leaves the rest
  // pending.
  while (!pending_file_jobs.empty()) {
    auto job = pending_file_jobs.front();
    // The downloader may finish a job on a worker before the insert below. Its report then waits
    // for the group lock, held over both loops, and finds the job in download_jobs instead of
    // being ignored. For the same reason a quick first job cannot empty the set and fire
    // on_download_complete() while later ones are still being handed over.
    downloader->downloadToFile(job);
    download_jobs.insert(job);
    pending_file_jobs.erase(pending_file_jobs.begin());
  }
  while (!pending_memory_jobs.empty()) {
    auto job = pending_memory_jobs.front();
    downloader->downloadToMemory(job);
    download_jobs.insert(job);
    pending_memory_jobs.erase(pending_memory_jobs.begin());
  }
}

std::size_t download_group::download_jobs_count() {
  ReaderLockGuard guard(*this);
  return download_jobs.size();
}

std::size_t download_group::uncompress_jobs_count() {
  ReaderLockGuard guard(*this);
  return uncompress_jobs.size();
}

// Emptying the sets is what silences the dropped jobs: a late completion erases nothing and
// returns early. The pending lists are not touched.
void download_group::drop_jobs() {
  for (const auto& job : download_jobs) job->abortTransfer();
  download_jobs.clear();
  uncompress_jobs.clear();
}

void download_group::reset() {
  // The before and after hooks run without the group lock, so an override may call the group's
  // locking methods.
  before_reset();
  {
    WriterLockGuard guard(*this);
    drop_jobs();
    aborted = false;
    download_now = download_total = uncompress_now = uncompress_total = 0;
    worst_response_code = -1;
  }
  after_reset();
}

// Unlike reset(), keeps the byte counters and the worst result, and leaves the aborted flag set
// until the next reset().
void download_group::abort_transfer() {
  before_abort();
  {
    WriterLockGuard guard(*this);
    drop_jobs();
    aborted = true;
  }
  after_abort();
}

bool download_group::is_transfer_aborted() {
  ReaderLockGuard guard(*this);
  return aborted;
}

int download_group::get_worst_response_code() {
  ReaderLockGuard guard(*this);
  // -1 marks that no failure was recorded. After failures 403, 404 and 11 the answer is 404.
  return worst_response_code < 0 ? 200 : worst_response_code;
}

// Adds the live figures of running jobs to the bytes of completed ones. With 300 bytes completed
// and one job at 50 of 200, the result is 350 of 500.
void download_group::get_download_now_and_total(std::uint64_t& now, std::uint64_t& total) {
  ReaderLockGuard guard(*this);
  now = download_now;
  total = download_total;
  for (const auto& job : download_jobs) {
    std::uint64_t job_now = 0, job_total = 0;
    job->getDownloadNowAndTotal(job_now, job_total);
    now += job_now;
    total += job_total;
  }
}

// Covers finished unpacking and the jobs in uncompress_jobs. A job still downloading adds nothing
// yet, so the total can grow as downloads complete.
void download_group::get_uncompress_now_and_total(std::uint64_t& now, std::uint64_t& total) {
  ReaderLockGuard guard(*this);
  now = uncompress_now;
  total = uncompress_total;
  for (const auto& job : uncompress_jobs) {
    std::uint64_t job_now = 0, job_total = 0;
    job->get_uncompress_now_and_total(job_now, job_total);
    now += job_now;
    total += job_total;
  }
}

std::vector<std::pair<int, unsigned>> download_group::get_download_retries() {
  ReaderLockGuard guard(*this);
  std::vector<std::pair<int, unsigned>> retries;
  for (const auto& job : download_jobs) {
    const auto pair = job->get_download_retry_info();
    if (pair.first != 0) retries.push_back(pair);
  }
  return retries;
}

void download_group::report_download_progress(const std::shared_ptr<download_group_job>&) {
  on_download_progress();
}

void download_group::report_download_complete(const std::shared_ptr<download_group_job>& job,
                                              int result) {
  bool downloads_done = false;
  bool unpacking_done = false;
  {
    WriterLockGuard guard(*this);
    // Nothing to erase means that the job was dropped by a reset or abort, or has already
    // completed; counting it again would distort the totals and could fire the hooks twice.
    if (download_jobs.erase(job) == 0) return;
    std::uint64_t now = 0, total = 0;
    job->getDownloadNowAndTotal(now, total);
    download_now += now;
    // Adds the bytes received, not the expected total. A job that failed at 40 of 100 adds 40 to
    // both counters, so the group's figures still meet once no job is running.
    download_total += now;
    if (result == static_cast<int>(ResultCode::Success)) {
      // Done under the same lock as the erase above, so no other thread can see the job in neither
      // set and take the group for finished.
      if (job->needs_uncompress()) uncompress_jobs.insert(job);
    } else if (result > worst_response_code) {
      worst_response_code = result;
    }
    downloads_done = download_jobs.empty();
    // True when the last download leaves nothing to unpack. Otherwise on_uncompress_complete() is
    // left to report_uncompress_complete().
    unpacking_done = downloads_done && uncompress_jobs.empty();
  }
  if (downloads_done) on_download_complete();
  if (unpacking_done) on_uncompress_complete();
}

void download_group::report_uncompress_progress(const std::shared_ptr<download_group_job>&) {
  on_uncompress_progress();
}

void download_group::report_uncompress_complete(const std::shared_ptr<download_group_job>& job) {
  bool unpacking_done = false;
  {
    WriterLockGuard guard(*this);
    if (uncompress_jobs.erase(job) == 0) return;
    std::uint64_t now = 0, total = 0;
    job->get_uncompress_now_and_total(now, total);
    uncompress_now += now;
    uncompress_total += now;
    // A running download may still need unpacking, so both sets must be empty. If A is unpacked
    // while B downloads, the hook waits for B.
    unpacking_done = uncompress_jobs.empty() && download_jobs.empty();
  }
  if (unpacking_done) on_uncompress_complete();
}

// Passes on the job's context without looking at the sets or counters, so it also works for a job
// that has already left download_jobs.
void download_group::report_differential_depot_failure(
    const std::shared_ptr<download_group_job>& job) {
  on_differential_depot_failure(job->get_context());
}

void download_group::report_compressed_depot_failure(
    const std::shared_ptr<download_group_job>& job) {
  on_compressed_depot_failure(job->get_context());
}

void download_group::report_download_retry(const std::shared_ptr<download_group_job>& job) {
  // One atomic read, so result and seconds belong together. If progress cleared the pair in the
  // meantime, the hook receives (0, 0).
  const auto [result, seconds] = job->get_download_retry_info();
  on_download_retry(result, seconds);
}

// Defined here because the header only forward-declares the context type, while its sorting
// template needs the size.
std::uint64_t download_group::context_size(download_group_job& job) {
  return job.get_context().size();
}

}  // namespace kelv::pipeline
