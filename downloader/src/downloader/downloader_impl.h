#pragma once
// The downloader over a job queue: DownloaderImpl queues one RunJob per download on a pool of at
// most four workers named "downloader-<n>"; the running set aborts the transfers under way.
// Contract of the operations: downloader.h. Destroying a DownloaderImpl aborts the running
// transfers, runs every queued job once as cancelled (its download job completes Aborted) and
// waits for the workers; it lets no exception out.

#include <cstddef>
#include <memory>

#include "concurrent/job.h"
#include "concurrent/job_queue.h"
#include "downloader/downloader.h"
#include "downloader/downloader_config.h"
#include "downloader/result_code.h"

namespace kelv::downloader {

class DownloaderRunningJobs;
class DownloadQueryFactory;
class ProxyManager;

class DownloaderImpl : public Downloader, public std::enable_shared_from_this<DownloaderImpl> {
 public:
  static constexpr unsigned long kMaxConcurrentDownloads = 4;
  static constexpr const char* kThreadNamePrefix = "downloader";

  DownloaderImpl(const DownloaderConfig& config, std::shared_ptr<DownloadQueryFactory> factory,
                 std::shared_ptr<ProxyManager> proxyManager, bool startNow);
  ~DownloaderImpl() override;
  DownloaderImpl(const DownloaderImpl&) = delete;
  DownloaderImpl& operator=(const DownloaderImpl&) = delete;

  void downloadToFile(std::shared_ptr<DownloadJob> job) override;
  void downloadToMemory(std::shared_ptr<DownloadJob> job) override;
  void start() override;
  void stop(bool abortRunning) override;
  std::size_t runningJobsCount();

 private:
  void enqueue(std::shared_ptr<DownloadJob> job);

  DownloaderConfig m_config;
  kelv::concurrent::JobQueue m_queue;
  std::shared_ptr<DownloaderRunningJobs> m_runningJobs;
  std::shared_ptr<DownloadQueryFactory> m_queryFactory;
  std::shared_ptr<ProxyManager> m_proxyManager;
};

// The queue job that runs one download. Its download job completes exactly once: with the
// download's result, Aborted when it does not run (cancelled, running set gone or closed), Failed
// when the run throws before the job completed. Leaves the running set when destroyed.
class RunJob : public kelv::concurrent::Job {
 public:
  RunJob(std::shared_ptr<DownloadJob> job, DownloaderConfig config,
         std::shared_ptr<DownloadQueryFactory> queryFactory,
         std::shared_ptr<ProxyManager> proxyManager,
         std::weak_ptr<DownloaderRunningJobs> runningJobs);
  ~RunJob() override;

  void execute(bool cancelled) override;

 private:
  // Completes the job with `result`; a hook that throws is logged.
  void completeJob(ResultCode result);

  std::shared_ptr<DownloadJob> m_job;
  DownloaderConfig m_config;
  std::shared_ptr<DownloadQueryFactory> m_queryFactory;
  std::shared_ptr<ProxyManager> m_proxyManager;
  std::weak_ptr<DownloaderRunningJobs> m_runningJobs;
};

}  // namespace kelv::downloader
