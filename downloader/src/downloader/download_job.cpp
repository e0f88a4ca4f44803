/*
 * Carries one download from its URL to its final result, first through an accelerated URL when the
 * configuration yields one, then through the plain URL with retries. The public executeDownload
 * drives the private one, which makes one query per URL and loops over attempts, asking
 * retryStrategy whether to go on and cooldownRetry to wait. While an attempt runs, the query feeds
 * bytes back through writeData, and m_dataWritten records how far the destination has got, so a
 * later attempt can resume there. The destination has to be set up before the run, because
 * writeData takes nothing without one. At the end come the last progress report, the closing of
 * the file and then complete.
 */
#include "downloader/download_job.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <limits>
#include <thread>

#include "downloader/download_query.h"
#include "downloader/downloader_config.h"
#include "downloader/log_text.h"
#include "filesystem/extras.h"
#include "filesystem/operations.h"
#include "log/log.h"
#include "timer/timer.h"

namespace kelv::downloader {

using utils::threading::ReaderLockGuard;
using utils::threading::WriterLockGuard;

DownloadJob::DownloadJob(const DownloadJobConfig& config) : m_config(config) {}

DownloadJob::~DownloadJob() {
  // The descriptor is closed before the unlink. An empty path means there is no file to remove,
  // and ENOENT is the normal case of an owner that has already moved the file away.
  m_file.reset();
  if (m_tempfilePath.empty()) return;
  if (::unlink(m_tempfilePath.c_str()) != 0 && errno != ENOENT) {
    KELV_LOG_ERROR("Downloader: Failed to remove temporary download file '%s'. Error code %d.\n",
                   m_tempfilePath.c_str(), errno);
  }
}

void DownloadJob::setUrl(const std::string& url) {
  WriterLockGuard guard(m_lock);
  m_url = url;
}

std::string DownloadJob::getUrl() {
  ReaderLockGuard guard(m_lock);
  return m_url;
}

void DownloadJob::setHeaders(std::unordered_map<std::string, std::string> headers) {
  WriterLockGuard guard(m_lock);
  m_headers = std::move(headers);
}

std::unordered_map<std::string, std::string> DownloadJob::getHeaders() {
  ReaderLockGuard guard(m_lock);
  return m_headers;
}

void DownloadJob::abortTransfer() {
  WriterLockGuard guard(m_lock);
  m_aborted = true;
}

bool DownloadJob::isTransferAborted() {
  ReaderLockGuard guard(m_lock);
  return m_aborted;
}

void DownloadJob::setExpectedTotal(std::uint64_t total) {
  WriterLockGuard guard(m_lock);
  m_expectedTotal = total;
}

std::uint64_t DownloadJob::getExpectedTotal() {
  ReaderLockGuard guard(m_lock);
  return m_expectedTotal;
}

void DownloadJob::setTempfilePath(const std::string& path) {
  WriterLockGuard guard(m_lock);
  m_tempfilePath = path;
}

std::string DownloadJob::getTempfilePath() {
  ReaderLockGuard guard(m_lock);
  return m_tempfilePath;
}

void DownloadJob::setDownloadTotal(std::uint64_t total) {
  WriterLockGuard guard(m_lock);
  if (!m_originalTotalKnown) {
    m_originalDownloadTotal = total;
    m_originalTotalKnown = true;
  }
  m_downloadTotal = total;
}

std::uint64_t DownloadJob::getDownloadTotal() {
  ReaderLockGuard guard(m_lock);
  return m_downloadTotal;
}

void DownloadJob::setOriginalDownloadTotal(std::uint64_t total) {
  WriterLockGuard guard(m_lock);
  m_originalDownloadTotal = total;
}

std::uint64_t DownloadJob::getOriginalDownloadTotal() {
  ReaderLockGuard guard(m_lock);
  return m_originalDownloadTotal;
}

void DownloadJob::setDownloadNowAndTotal(std::uint64_t now, std::uint64_t total) {
  WriterLockGuard guard(m_lock);
  m_downloadNow = now;
  if (total != 0) m_downloadTotal = total;
}

// The scaling keeps progress in proportion when the total changes after the original was fixed.
// With an original total of 1000, a current total of 500 and 400 bytes received, now becomes 500 /
// 1000 * 400 = 200. An original total of 0 would divide by zero, so the raw count is given then.
void DownloadJob::getDownloadNowAndTotal(std::uint64_t& now, std::uint64_t& total) {
  ReaderLockGuard guard(m_lock);
  total = m_downloadTotal != 0 ? m_downloadTotal : m_expectedTotal;
  if (m_originalDownloadTotal == 0) {
    now = m_downloadNow;
  } else {
    const float scaled = static_cast<float>(total) / static_cast<float>(m_originalDownloadTotal) *
                         static_cast<float>(m_downloadNow);
    now = static_cast<std::uint64_t>(scaled);
  }
}

std::int64_t DownloadJob::writtenDataSize() {
  ReaderLockGuard guard(m_lock);
  return m_dataWritten;
}

void DownloadJob::openFile(bool truncate) {
  m_destination = Destination::File;
  if (m_file) {
    // ftruncate leaves the file offset where it was, so without the lseek the next write would
    // land past the end and leave a gap of zeros. If either call fails the descriptor is dropped,
    // and writeData then takes no bytes.
    if (truncate && (::ftruncate(m_file.get(), 0) != 0 || ::lseek(m_file.get(), 0, SEEK_SET) < 0)) {
      m_file.reset();
    }
    return;
  }
  const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (truncate ? O_TRUNC : 0);
  if (!m_tempfilePath.empty()) {
    m_file.reset(::open(m_tempfilePath.c_str(), flags, 0600));
    return;
  }
  try {
    const auto folder = kelv::filesystem::temp_directory_path();
    for (int tries = 0; tries < 8 && !m_file; ++tries) {
      const std::string path =
          (folder / kelv::filesystem::unique_path("%%%%-%%%%-%%%%-%%%%")).string();
      // O_EXCL makes the open fail if the name already exists, so a generated name never reuses
      // another file. Only that collision is worth a new name, up to eight tries; other errors end
      // the loop. The path is stored only after a successful open, so the destructor cannot unlink
      // a file this job did not create.
      m_file.reset(::open(path.c_str(), flags | O_EXCL, 0600));
      if (m_file)
        m_tempfilePath = path;
      else if (errno != EEXIST)
        break;
    }
  } catch (const std::exception& e) {
    KELV_LOG_ERROR("Downloader: No temporary download file: %s\n", e.what());
  }
}

void DownloadJob::setupFileDestination() {
  WriterLockGuard guard(m_lock);
  if (m_file && m_destination == Destination::File) return;  // opened by resumeFile
  openFile(true);
}

bool DownloadJob::resumeFile() {
  WriterLockGuard guard(m_lock);
  if (m_tempfilePath.empty()) return false;
  // The open flags include O_CREAT, so a missing file at the set path is created and the resume
  // simply starts at byte 0.
  openFile(false);
  // Seeking to the end both measures the file and places the next write after its bytes: a file of
  // 1500 bytes sets m_dataWritten to 1500 and writing goes on from there.
  const off_t end = m_file ? ::lseek(m_file.get(), 0, SEEK_END) : -1;
  if (end < 0) {
    m_file.reset();
    m_destination = Destination::None;
    return false;
  }
  m_dataWritten = end;
  return true;
}

void DownloadJob::setupStringDestination() {
  WriterLockGuard guard(m_lock);
  m_destination = Destination::Memory;
}

std::size_t DownloadJob::writeData(const char* data, std::size_t size) {
  WriterLockGuard guard(m_lock);
  std::size_t taken = 0;
  if (m_destination == Destination::Memory) {
    const auto held = static_cast<std::uint64_t>(m_dataWritten);
    // Only what still fits is taken: with 4 bytes left below kMemoryLimit and 10 offered, 4 are
    // stored and 4 is returned. The short count is how the caller learns that the destination is
    // full.
    const std::size_t room =
        held >= kMemoryLimit ? 0 : static_cast<std::size_t>(kMemoryLimit - held);
    taken = static_cast<std::size_t>(
        m_memoryBuffer.sputn(data, static_cast<std::streamsize>(std::min(size, room))));
  } else if (m_destination == Destination::File && m_file) {
    while (taken < size) {
      const ssize_t n = ::write(m_file.get(), data + taken, size - taken);
      // A write interrupted by a signal is repeated, and a partial write continues from the first
      // byte not yet taken. Other failures end the loop with the bytes taken so far.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      taken += static_cast<std::size_t>(n);
    }
  }
  m_dataWritten += static_cast<std::int64_t>(taken);
  return taken;
}

void DownloadJob::closeFileContent() {
  WriterLockGuard guard(m_lock);
  if (!m_file) return;
  // Ownership is released before the close, so the descriptor cannot be closed a second time even
  // when close reports an error. Such an error is logged and does not change the download's
  // result.
  const int fd = m_file.release();
  if (::close(fd) != 0) {
    KELV_LOG_ERROR("Downloader: Closing the temporary download file failed with %d\n", errno);
  }
}

// Contents and offset must drop together. If m_dataWritten stayed at 300 over an emptied file, the
// next transfer would resume at byte 300 and the start of the data would be missing.
void DownloadJob::emptyDestination() {
  if (m_tempfilePath.empty()) {
    m_memoryBuffer.str(std::string());
  } else {
    openFile(true);
  }
  m_dataWritten = 0;
}

void DownloadJob::resetDataWritten() {
  WriterLockGuard guard(m_lock);
  KELV_LOG_INFO("Downloader: Resetting data_written due to failed accelerated download.\n");
  emptyDestination();
}

void DownloadJob::restartFromZero() {
  WriterLockGuard guard(m_lock);
  KELV_LOG_INFO("Downloader: The server ignored the range request; starting again at byte 0.\n");
  emptyDestination();
}

std::unique_ptr<utils::timer::Periodic> DownloadJob::setupPeriodicProgressReport() {
  // The timer callback holds a weak reference, so a pending report does not keep the job alive.
  std::weak_ptr<DownloadJob> weak = weak_from_this();
  if (weak.expired()) throw std::bad_weak_ptr();
  return utils::timer::Periodic::CreatePeriodicWithInterval(
      m_config.progressReportInterval,
      [weak] {
        if (auto job = weak.lock()) job->onProgress();
      },
      "Download Job Progress Reporting", true);
}

std::pair<bool, ResultCode> DownloadJob::retryStrategy(ResultCode result) {
  // A full destination and a refused redirect end the same way on every attempt; an abort is the
  // owner's.
  if (result == ResultCode::WriteError || result == ResultCode::Aborted ||
      result == ResultCode::RedirectRefused) {
    return {false, result};
  }
  if (m_config.maxRetries == 0xFFFFFFFFu) return {true, result};
  // m_retryCount grows by one in each cooldownRetry. With maxRetries 3, the counts 0, 1 and 2
  // allow another attempt and 3 does not, which makes four attempts in all; MaxRetriesReached then
  // replaces the last error.
  if (static_cast<std::int32_t>(m_config.maxRetries) <=
      static_cast<std::int32_t>(static_cast<std::uint32_t>(m_retryCount))) {
    KELV_LOG_WARN("Downloader: Maximum number of retries reached. Retries disabled.\n");
    return {false, ResultCode::MaxRetriesReached};
  }
  return {true, result};
}

void DownloadJob::cooldownRetry(int result) {
  const auto& cooldowns = m_config.retryCooldowns;
  std::uint32_t steps = 0;
  if (!cooldowns.empty()) {
    // With cooldowns {5, 10, 30} the first retry waits 5 steps, the second 10 and every later one
    // 30. An empty list gives 0 steps, so the loop below is skipped and the retry follows at once.
    const std::size_t last = cooldowns.size() - 1;
    steps = cooldowns[m_retryCount < last ? static_cast<std::size_t>(m_retryCount) : last];
  }
  // The step is capped at the longest span that nanoseconds can hold, so that converting it for
  // the sleep cannot overflow.
  const auto longest =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds::max());
  const auto step = std::min(m_config.countdownStep, longest);
  for (std::uint32_t value = steps; value >= 1; --value) {
    setRetryCountdown(result, value);
    if (step >= std::chrono::milliseconds(1)) std::this_thread::sleep_for(step);
  }
  setRetryCountdown(0, 0);
  ++m_retryCount;
}

std::pair<ResultCode, long> DownloadJob::executeDownload(
    const std::string& url, const std::string& proxyUrl,
    const std::shared_ptr<DownloadQueryFactory>& factory, bool withRetries) {
  ResultCode result = ResultCode::InitFailed;
  long httpCode = 0;
  auto self = shared_from_this();
  std::shared_ptr<DownloadQuery> query = factory->createQuery(url, proxyUrl, m_headers);
  if (query) {
    if (!isTransferAborted()) {
      for (;;) {
        {
          auto timer = setupPeriodicProgressReport();
          result = query->executeDownload(self);
        }
        if (!withRetries || result == ResultCode::Success) break;
        const auto [retry, decided] = retryStrategy(result);
        if (!retry) {
          result = decided;
          break;
        }
        cooldownRetry(static_cast<int>(result));
        // abortTransfer may have been called during the cool-down; without this check another
        // attempt would start.
        if (isTransferAborted()) break;
      }
    }
    const QueryResult last = query->getQueryResult();
    httpCode = last.httpCode;
    WriterLockGuard guard(m_lock);
    const auto received = static_cast<std::uint64_t>(last.bytesDownloaded);
    // If setDownloadTotal was never called, the byte count of the last transfer becomes the
    // original total.
    if (!m_originalTotalKnown) {
      m_originalDownloadTotal = received;
      m_originalTotalKnown = true;
    }
    m_downloadTotal = received;
  }
  KELV_LOG_INFO(
      "Downloader: Download finished with HTTP response code %d and result code %d, url : %s\n",
      static_cast<int>(httpCode), static_cast<int>(result), loggableUrl(url).c_str());
  return {result, httpCode};
}

ResultCode DownloadJob::executeDownload(const std::shared_ptr<DownloadQueryFactory>& factory,
                                        const std::shared_ptr<ProxyManager>& proxyManager,
                                        const DownloaderConfig& downloaderConfig) {
  if (!factory) return ResultCode::InitFailed;
  const std::string proxyUrl = proxyManager ? proxyManager->getProxyUrl(m_url) : std::string();
  KELV_LOG_INFO("Downloader: Initiating download for url: '%s', proxy url: '%s'\n",
                loggableUrl(m_url).c_str(), loggableUrl(proxyUrl).c_str());
  std::pair<ResultCode, long> outcome{ResultCode::InitFailed, 0};
  bool done = false;
  if (auto accelerated = downloaderConfig.createAcceleratedUrl(m_url)) {
    // The accelerated URL gets a single attempt, since the plain URL is its fallback, and so uses
    // up none of the retries.
    outcome = executeDownload(*accelerated, proxyUrl, factory, false);
    const bool goodStatus = outcome.second == 200 || outcome.second == 206;
    // A status other than 200 or 206 discards what was stored. A transfer that broke off after 300
    // bytes with status 206 keeps them, and the plain URL carries on from byte 300.
    if (!goodStatus) resetDataWritten();
    done = outcome.first == ResultCode::Success && goodStatus;
  }
  if (!done) outcome = executeDownload(m_url, proxyUrl, factory, true);
  ResultCode result = outcome.first;
  // The status is examined after the retries have ended and overrides their result, so a run that
  // ended in MaxRetriesReached with status 404 is reported as NotFound.
  if (outcome.second == 403) result = ResultCode::Forbidden;
  if (outcome.second == 404) result = ResultCode::NotFound;
  onProgress();
  // The file is closed before onComplete runs, so the hook can move or read it without the job
  // still holding it open.
  closeFileContent();
  complete(result);
  return result;
}

void DownloadJob::complete(ResultCode result) {
  ++m_completions;
  onComplete(result);
}

}  // namespace kelv::downloader
