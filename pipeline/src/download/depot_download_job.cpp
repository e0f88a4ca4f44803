/*
 * Downloads one form of a depot's capsule and then, in a separate call, has the engine process the
 * file, moving the depot's state along. A successful download only marks the job complete;
 * start_uncompress() does the processing later. Failures in either phase follow the same ladder: a
 * resumed file is fetched whole, a delta gives way to the compressed form, the compressed form to
 * the plain one, and a plain failure stops the group with an error. `m_depot_lock` guards the
 * fields and is released before the engine or the group is called.
 */
#include "download/depot_download_job.h"

#include <stdexcept>

#include "capsule/capsule_restore.h"
#include "download/pipeline_download_context.h"
#include "log/log.h"
#include "utils/string.h"

namespace kelv::pipeline {

namespace updates = kelv::protocol::updates;
using kelv::downloader::ResultCode;
using utils::threading::ReaderLockGuard;
using utils::threading::WriterLockGuard;

namespace {

constexpr std::uint64_t kUnpackReportStep = 1048576;
constexpr char kNoPipeline[] = "onComplete: no pipeline";

const char* failure_text(int result) {
  switch (result) {
    case 1:
      return "Failed to download data";
    case 2:
      return "Failed to initialize the download";
    case 3:
      return "Failed to connect to CDN";
    case 4:
      return "Unexpected file size received";
    case 5:
      return "Failed to write data to disk";
    case 6:
      return "Connection timed out";
    case 8:
    case 9:
      return "Remote server reported file not found";
    case 11:
      return "Remote server redirected to a location that is not allowed";
    default:
      // Empty rather than null, because the result is turned into a std::string for fail_depot().
      return "";
  }
}

// Results after which the next form of the capsule is fetched. A refused redirect is an answer
// like 404 and 403: the server points where no retry of this form can lead.
bool falls_back(int result) {
  // Results 5 and 6 are left out: an unwritable disk or a timeout says nothing about this form of
  // the capsule, so they end in an error instead of a fallback.
  return result == 1 || result == 2 || result == 3 || result == 4 || result == 8 || result == 9 ||
         result == 11;
}

}  // namespace

kelv::downloader::DownloadJobConfig depot_download_config() {
  kelv::downloader::DownloadJobConfig config;
  config.retryCooldowns = {10, 20, 60};
  // The largest 32-bit unsigned value, in effect no limit on retries.
  config.maxRetries = 4294967295u;
  config.countdownStep = download_countdown_step();
  // Two of these intervals make up the one second after which the group reports progress.
  config.progressReportInterval = std::chrono::milliseconds(500);
  return config;
}

depot_download_job::depot_download_job(const std::shared_ptr<pipeline_download_context>& engine)
    : pipeline_download_job(engine, depot_download_config()) {}

depot_download_job::~depot_download_job() = default;

void depot_download_job::set_compression(compression form) {
  WriterLockGuard guard(m_depot_lock);
  m_compression = form;
}

void depot_download_job::set_context(const DownloadContext& context) {
  WriterLockGuard guard(m_depot_lock);
  m_depot_context = context;
}

void depot_download_job::set_cached_depository(cached_depository_type* cached) {
  WriterLockGuard guard(m_depot_lock);
  // The job owns the object from here on and frees one set earlier. Holding one is also what makes
  // the job differential; there is no separate flag.
  m_cached_depository.reset(cached);
}

void depot_download_job::resume_kept_download() {
  // Called before the lock is taken. If resuming is refused, `m_resumed` stays false and a later
  // failure is handled like that of an ordinary compressed download.
  const bool resumed = resumeFile();
  WriterLockGuard guard(m_depot_lock);
  m_resumed = resumed;
}

bool depot_download_job::is_resumed() {
  ReaderLockGuard guard(m_depot_lock);
  return m_resumed;
}

void depot_download_job::drop_resumed_file() {
  KELV_LOG_WARN("The resumed download of %s failed; it is downloaded whole",
                get_context().depot_name().c_str());
  // The file is removed before the path is cleared, since the job's path is the only name for it
  // here. An empty path then keeps later steps from pointing at the deleted file.
  remove_capsule_file(getTempfilePath());
  setTempfilePath("");
}

depot_download_job::DownloadContext depot_download_job::get_context() {
  ReaderLockGuard guard(m_depot_lock);
  return m_depot_context;
}

compression depot_download_job::get_compression() {
  ReaderLockGuard guard(m_depot_lock);
  return m_compression;
}

depot_download_job::ProgressType depot_download_job::get_progress_type() {
  ReaderLockGuard guard(m_depot_lock);
  return m_progress_type;
}

int depot_download_job::get_retry_error_message() {
  ReaderLockGuard guard(m_depot_lock);
  return m_retry_error_message;
}

unsigned depot_download_job::get_retry_countdown() {
  ReaderLockGuard guard(m_depot_lock);
  return m_retry_countdown;
}

bool depot_download_job::is_download_complete() {
  ReaderLockGuard guard(m_depot_lock);
  return m_download_complete;
}

bool depot_download_job::is_differential() {
  ReaderLockGuard guard(m_depot_lock);
  return m_cached_depository != nullptr;
}

void depot_download_job::set_compression_now(std::uint64_t now) {
  WriterLockGuard guard(m_depot_lock);
  m_compression_now = now;
}

void depot_download_job::set_compression_total(std::uint64_t total) {
  WriterLockGuard guard(m_depot_lock);
  m_compression_total = total;
}

void depot_download_job::set_progress_type(ProgressType type) {
  WriterLockGuard guard(m_depot_lock);
  m_progress_type = type;
}

void depot_download_job::set_retry_error_message(int result) {
  WriterLockGuard guard(m_depot_lock);
  m_retry_error_message = result;
}

void depot_download_job::set_retry_countdown(unsigned seconds) {
  WriterLockGuard guard(m_depot_lock);
  m_retry_countdown = seconds;
}

void depot_download_job::get_uncompress_now_and_total(std::uint64_t& now, std::uint64_t& total) {
  // Both values are read under one lock, so they belong to the same moment.
  ReaderLockGuard guard(m_depot_lock);
  now = m_compression_now;
  total = m_compression_total;
}

bool depot_download_job::needs_uncompress() {
  ReaderLockGuard guard(m_depot_lock);
  // True only after a successful download of a delta or ".xz" capsule; a plain one has nothing to
  // unpack.
  return m_download_complete && (m_cached_depository || m_compression == compression::lzma);
}

// Arriving data means the last retry worked, so its error is cleared.
void depot_download_job::on_download_progress() { set_retry_error_message(0); }

void depot_download_job::on_download_retry(int result, unsigned seconds_left) {
  {
    // The lock ends with this block: a getter called during the report below takes it too and
    // would otherwise wait on its own thread.
    WriterLockGuard guard(m_depot_lock);
    m_retry_error_message = result;
    m_retry_countdown = seconds_left;
  }
  report_download_progress();
}

void depot_download_job::on_download_complete(ResultCode code) {
  const auto context = get_context();
  const int result = static_cast<int>(code);
  KELV_LOG_INFO("finished downloading depot '%s' of build_id '%s' with status %d to file '%s'",
                context.depot_name().c_str(), context.build_id().c_str(), result,
                getTempfilePath().c_str());
  // On failure `m_download_complete` stays false, so needs_uncompress() does not count this job.
  if (code != ResultCode::Success) {
    on_download_failure(result);
    return;
  }
  {
    WriterLockGuard guard(m_depot_lock);
    m_download_complete = true;
  }
  if (auto engine = context_engine()) {
    engine->update_depot_state(context, updates::Depot_State_DOWNLOADING,
                               updates::Depot_State_DOWNLOADED);
  }
  KELV_LOG_TRACE("onComplete: Depot %s -> Update pipeline", context.depot_name().c_str());
}

std::shared_ptr<pipeline_download_context> depot_download_job::context_engine() {
  // Empty once the engine is gone; callers have to check before using it.
  return context.lock();
}

void depot_download_job::on_download_failure(int result) {
  const auto context = get_context();
  KELV_LOG_ERROR("Failed to download '%s' with code %d", context.depot_name().c_str(), result);
  auto engine = context_engine();
  if (!engine) {
    KELV_LOG_INFO("%s", kNoPipeline);
    return;
  }
  // Told before the fallbacks below, because drop_resumed_file() clears the path passed here.
  engine->capsule_download_failed(getTempfilePath());
  if (isTransferAborted()) {
    // Stopped by its owner: the depot waits for the next run; nothing is reported.
    engine->update_depot_state(context, updates::Depot_State_DOWNLOADING,
                               updates::Depot_State_REQUESTED);
    return;
  }
  const bool differential = is_differential();
  const bool compressed = get_compression() == compression::lzma;
  // Resumed is tested first: such a job is compressed as well and would otherwise skip to the
  // plain form. Reporting it as a differential failure makes the group queue the whole ".xz". With
  // result 8, a delta leads to ".xz", a whole ".xz" to the plain form and a plain capsule to
  // fail_depot(); with result 5 all of them go to fail_depot().
  if (falls_back(result) && is_resumed()) {
    drop_resumed_file();
    report_differential_depot_failure();
  } else if (falls_back(result) && differential) {
    report_differential_depot_failure();
  } else if (falls_back(result) && compressed) {
    report_compressed_depot_failure();
  } else {
    fail_depot(engine, result, failure_text(result));
  }
}

void depot_download_job::fail_depot(const std::shared_ptr<pipeline_download_context>& engine,
                                    int code, const std::string& message) {
  const auto context = get_context();
  // Back to REQUESTED, so that a later run can download the depot again.
  engine->update_depot_state(context, updates::Depot_State_DOWNLOADING,
                             updates::Depot_State_REQUESTED);
  engine->set_error(code, message);
  // Stops the whole group, not just this depot: without one capsule the others cannot complete the
  // build.
  if (auto group = get_download_group()) group->abort_transfer();
}

void depot_download_job::start_uncompress() {
  auto engine = context_engine();
  if (!engine) {
    KELV_LOG_INFO("%s", kNoPipeline);
    return;
  }
  const bool differential = is_differential();
  // A delta takes precedence, whatever compression is set on the job.
  const bool compressed = !differential && get_compression() == compression::lzma;
  const bool unpacks = needs_uncompress();
  downloaded_capsule capsule;
  capsule.context = get_context();
  // Works on a copy of the context that carries the path the file was really downloaded to.
  capsule.context.set_downloaded_temp_file_path(getTempfilePath());
  const std::string& name = capsule.context.depot_name();
  if (differential || compressed) {
    WriterLockGuard guard(m_depot_lock);
    m_compression_total = m_depot_context.size();
    m_progress_type = updates::Status_ProgressType_UNCOMPRESS;
    // Borrowed from the job, which keeps the ownership; null for an ".xz" capsule, which needs no
    // installed one.
    capsule.installed = m_cached_depository ? m_cached_depository->stream.get() : nullptr;
  }
  if (differential) {
    KELV_LOG_TRACE("onComplete: Depot %s -> Handle differential download", name.c_str());
    capsule.form = capsule_form::delta;
    // Captures the bare `this`, so the callback must not be used after the job is gone.
    capsule.progress = [this](std::uint64_t count) { on_unpack_progress(count); };
  } else if (compressed) {
    KELV_LOG_TRACE("onComplete: Depot %s -> Decompressing", name.c_str());
    capsule.form = capsule_form::xz;
    capsule.progress = [this](std::uint64_t count) { on_unpack_progress(count); };
  }
  try {
    // Runs for plain capsules too, with neither form nor progress set here. Failure is signalled
    // by an exception.
    engine->process_capsule(capsule);
    setTempfilePath(capsule.context.downloaded_temp_file_path());
  } catch (const std::exception& e) {
    // Read back on failure as well as on success, so that a path changed during processing is the
    // one drop_resumed_file() removes.
    setTempfilePath(capsule.context.downloaded_temp_file_path());
    KELV_LOG_ERROR("Depot onComplete: Depot %s (%s)", name.c_str(), e.what());
    // Comes before the fallbacks: the depot has to be REQUESTED again by the time the group queues
    // its next form.
    delete_cache();
    if (is_resumed()) {
      drop_resumed_file();
      report_differential_depot_failure();
    } else if (differential) {
      report_differential_depot_failure();
    } else if (compressed) {
      report_compressed_depot_failure();
    } else {
      KELV_LOG_DEBUG("Something went wrong when processing depot %s, marking it back as requested",
                     name.c_str());
      // A plain capsule has no further form to try, so the error is reported and the group
      // stopped.
      engine->set_error(ErrorCode::DepotVerification,
                        utils::string::Format("Depot %s failed verification", name.c_str()));
      if (auto group = get_download_group()) group->abort_transfer();
    }
  }
  // Reached after a failure too, so the end of unpacking is reported either way.
  if (unpacks) report_uncompress_complete();
}

void depot_download_job::delete_cache() {
  const auto context = get_context();
  auto engine = context_engine();
  if (!engine) {
    KELV_LOG_INFO("%s", kNoPipeline);
    return;
  }
  // Processing can fail before or during verification, so both starting states are tried: if the
  // depot is not moved from DOWNLOADED, the move from VERIFYING is attempted.
  if (!engine->update_depot_state(context, updates::Depot_State_DOWNLOADED,
                                  updates::Depot_State_REQUESTED)) {
    engine->update_depot_state(context, updates::Depot_State_VERIFYING,
                               updates::Depot_State_REQUESTED);
  }
  engine->cache_manager_remove(context.mac());
}

void depot_download_job::on_unpack_progress(std::uint64_t count) {
  bool report = false;
  {
    WriterLockGuard guard(m_depot_lock);
    // Limits reports to steps of more than 1 MiB. Starting from 0, a count of 1048576 is not
    // reported but 1048577 is, and the next one must exceed 2097153.
    if (count > m_compression_now + kUnpackReportStep) {
      m_compression_now = count;
      report = true;
    }
  }
  // Reported after the lock is released, as get_uncompress_now_and_total() needs it to read the
  // new count.
  if (report) report_uncompress_progress();
}

// This hook and the next only pass the failure on; the group decides which form follows.
void depot_download_job::on_differential_depot_failure() { report_differential_depot_failure(); }

void depot_download_job::on_compressed_depot_failure() { report_compressed_depot_failure(); }

}  // namespace kelv::pipeline
