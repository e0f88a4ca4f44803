#pragma once
// One download: URL and request headers, the destination (a temporary file or memory), the retry
// policy with its cool-down countdown, the periodic progress report, the byte counters and the
// abort flag. Owners derive from DownloadJob, override the three hooks and hand the job to the
// downloader, which runs executeDownload once on a worker thread.
//
// Ownership: always owned through std::shared_ptr (the progress timer holds a weak reference); a
// job that is not makes executeDownload throw std::bad_weak_ptr. Destroying the job removes its
// temporary file (an owner that keeps the file moves it away first).
//
// Threads: the worker runs the transfer, the write and progress callbacks, the cool-downs,
// setRetryCountdown, the final onProgress and onComplete; the progress timer's thread calls
// onProgress every interval while an attempt runs; any owner thread may call abortTransfer and
// the getters. Accessors take the job's reader/writer lock. Set the URL and headers before handing
// the job over: the worker reads them without the lock.
//
// Files: a file made under its own name is created exclusively with mode 0600 in the caller's
// private temporary folder; a path the owner sets is opened without following a final link. A
// file that cannot be opened takes no bytes (the transfer ends with WriteError). A memory
// destination takes at most kMemoryLimit bytes, then WriteError. Nothing here throws for a failed
// transfer: results are ResultCode values.

#include <atomic>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <unordered_map>
#include <utility>

#include "compat/core/unique_fd.h"
#include "downloader/download_job_config.h"
#include "downloader/result_code.h"
#include "utils/object_oriented.h"
#include "utils/threading.h"

namespace utils::timer {
class Periodic;
}

namespace kelv::downloader {

class DownloadQueryFactory;
class ProxyManager;
struct DownloaderConfig;

class DownloadJob : public utils::object_oriented::SharedObject<DownloadJob> {
 public:
  // The most a memory destination takes.
  static constexpr std::uint64_t kMemoryLimit = 64ull * 1024 * 1024;

  explicit DownloadJob(const DownloadJobConfig& config);
  ~DownloadJob() override;

  // Hooks; the base versions do nothing.
  virtual void onProgress() {}
  virtual void onComplete(ResultCode result) { (void)result; }
  virtual void setRetryCountdown(int result, unsigned int stepsLeft) {
    (void)result;
    (void)stepsLeft;
  }

  void setUrl(const std::string& url);
  std::string getUrl();
  void setHeaders(std::unordered_map<std::string, std::string> headers);
  std::unordered_map<std::string, std::string> getHeaders();
  // Sets the abort flag; it is never cleared. A running transfer ends with Aborted.
  void abortTransfer();
  bool isTransferAborted();
  void setExpectedTotal(std::uint64_t total);
  std::uint64_t getExpectedTotal();
  void setTempfilePath(const std::string& path);
  std::string getTempfilePath();
  // The first call also fixes the original download total.
  void setDownloadTotal(std::uint64_t total);
  std::uint64_t getDownloadTotal();
  void setOriginalDownloadTotal(std::uint64_t total);
  std::uint64_t getOriginalDownloadTotal();
  // A total of 0 leaves the download total alone.
  void setDownloadNowAndTotal(std::uint64_t now, std::uint64_t total);
  // total: the download total, else the expected total; now: scaled to the original total.
  void getDownloadNowAndTotal(std::uint64_t& now, std::uint64_t& total);
  // Bytes in the destination since the last reset: the offset the next transfer resumes from.
  std::int64_t writtenDataSize();

  // Makes the temporary file the destination (a fresh name in the private temporary folder when no
  // path is set), emptied, unless resumeFile opened it.
  void setupFileDestination();
  // Opens the file at the path set, keeping its bytes: the transfer resumes after them, and a
  // server that answers with the whole body empties it first. Call before handing the job over.
  // False, and the file left alone, when no path is set or the file cannot be opened.
  bool resumeFile();
  void setupStringDestination();
  // Runs the download to its end: accelerated attempt, retries (none after WriteError, Aborted or
  // RedirectRefused), hooks. Returns the result also given to onComplete. Throws what a hook
  // throws, and std::bad_weak_ptr for a job not owned by a shared pointer.
  ResultCode executeDownload(const std::shared_ptr<DownloadQueryFactory>& factory,
                             const std::shared_ptr<ProxyManager>& proxyManager,
                             const DownloaderConfig& downloaderConfig);
  // Puts bytes into the destination; answers how many it took.
  std::size_t writeData(const char* data, std::size_t size);
  void closeFileContent();
  // Empties the destination after a failed accelerated attempt.
  void resetDataWritten();
  // Empties the destination because a server answered a resumed request with the whole body; the
  // transfer starts again at byte 0.
  void restartFromZero();
  // Calls onComplete(result), counting the call as it begins (a hook that throws still counts).
  void complete(ResultCode result);
  // How many times onComplete has been called through complete().
  std::uint64_t completions() const { return m_completions; }

 protected:
  // The bytes of a memory download; read it in onComplete.
  std::stringbuf m_memoryBuffer{std::ios::in | std::ios::out | std::ios::binary};

 private:
  enum class Destination { None, File, Memory };

  std::pair<ResultCode, long> executeDownload(const std::string& url, const std::string& proxyUrl,
                                              const std::shared_ptr<DownloadQueryFactory>& factory,
                                              bool withRetries);
  std::pair<bool, ResultCode> retryStrategy(ResultCode result);
  void cooldownRetry(int result);
  std::unique_ptr<utils::timer::Periodic> setupPeriodicProgressReport();
  // Under the writer lock.
  void openFile(bool truncate);
  void emptyDestination();

  utils::threading::RWLock m_lock;
  compat::unique_fd m_file;
  std::string m_url;
  std::unordered_map<std::string, std::string> m_headers;
  bool m_aborted = false;
  DownloadJobConfig m_config;
  std::string m_tempfilePath;
  Destination m_destination = Destination::None;
  std::int64_t m_dataWritten = 0;
  std::uint64_t m_downloadNow = 0;
  std::uint64_t m_downloadTotal = 0;
  std::uint64_t m_expectedTotal = 0;
  std::uint64_t m_retryCount = 0;
  bool m_originalTotalKnown = false;
  std::uint64_t m_originalDownloadTotal = 0;
  std::atomic<std::uint64_t> m_completions{0};
};

}  // namespace kelv::downloader
