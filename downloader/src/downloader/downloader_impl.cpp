/*
 * Runs downloads on a job queue: a download job gets its destination, is wrapped in a RunJob and
 * queued, and a worker later executes it. Before the transfer the RunJob enters its job in the
 * shared running set, through which stop with abort and the destructor reach the transfers under
 * way. When the set refuses the job, or a run ends without completing it, the RunJob completes the
 * job itself, so whoever waits for a result gets one.
 */
#include "downloader/downloader_impl.h"

#include <exception>
#include <string>
#include <utility>

#include "downloader/curl_download_query.h"
#include "downloader/download_job.h"
#include "downloader/downloader_running_jobs.h"
#include "downloader/log_text.h"
#include "log/log.h"

namespace kelv::downloader {

using kelv::concurrent::ConcurrentException;
using kelv::concurrent::JobQueue;

namespace {

// Rethrowing the pointer is what gives the exception its type back, so that a standard one can be
// logged with its text.
void logJobException(const std::shared_ptr<DownloadJob>& job, std::exception_ptr error) {
  const std::string url = loggableUrl(job->getUrl());
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& exception) {
    KELV_LOG_ERROR("Downloader: Downloader job exception: %s. Job URL: '%s'\n", exception.what(),
                   url.c_str());
  } catch (...) {
    KELV_LOG_ERROR("Downloader: Downloader job unknown exception. Job URL: '%s'\n", url.c_str());
  }
}

}  // namespace

std::shared_ptr<Downloader> Downloader::createDownloader(const DownloaderConfig& config,
                                                         bool startNow) {
  auto factory = std::make_shared<CurlDownloadQueryFactory>(config.allowedHosts);
  auto proxyManager = std::make_shared<SystemProxyManager>();
  return std::make_shared<DownloaderImpl>(config, std::move(factory), std::move(proxyManager),
                                          startNow);
}

DownloaderImpl::DownloaderImpl(const DownloaderConfig& config,
                               std::shared_ptr<DownloadQueryFactory> factory,
                               std::shared_ptr<ProxyManager> proxyManager, bool startNow)
    : m_config(config),
      m_queue(JobQueue::Created, JobQueue::Pool),
      m_runningJobs(std::make_shared<DownloaderRunningJobs>()),
      m_queryFactory(std::move(factory)),
      m_proxyManager(std::move(proxyManager)) {
  // Sized and named before the workers exist, so no worker runs a job under another name.
  m_queue.setLimit(JobQueue::MaxConcurrent, kMaxConcurrentDownloads);
  m_queue.setThreadNamePrefix(kThreadNamePrefix);
  m_queue.activate();
  // With startNow false, starting is left to start().
  if (startNow) m_queue.start();
}

DownloaderImpl::~DownloaderImpl() {
  try {
    // Closes the set and aborts its transfers before the queue is deactivated: the deactivation
    // waits for the workers, which would otherwise run their downloads to the end.
    m_runningJobs->abortRunningJobs();
    m_queue.deactivate();
  } catch (...) {
    // Nothing may leave a destructor; the queue's own destructor deactivates it again.
  }
}

void DownloaderImpl::downloadToFile(std::shared_ptr<DownloadJob> job) {
  if (!job) return;
  // The destination must be in place before the job is queued, as a worker may take it at once.
  job->setupFileDestination();
  enqueue(std::move(job));
}

void DownloaderImpl::downloadToMemory(std::shared_ptr<DownloadJob> job) {
  if (!job) return;
  job->setupStringDestination();
  enqueue(std::move(job));
}

void DownloaderImpl::enqueue(std::shared_ptr<DownloadJob> job) {
  m_queue.enqueueJobOrThrow(kelv::concurrent::createJob<RunJob>(
      std::move(job), m_config, m_queryFactory, m_proxyManager, m_runningJobs));
}

void DownloaderImpl::start() {
  KELV_LOG_INFO("Downloader: Starting the queue.\n");
  try {
    // The set opens before the queue starts; the other way round, a worker could take a job while
    // the set still refuses it, and the job would complete Aborted.
    m_runningJobs->acceptRunningJobs();
    m_queue.start();
  } catch (const ConcurrentException& exception) {
    KELV_LOG_ERROR("Downloader: Exception occurred while starting queue - %s.\n", exception.what());
  }
}

void DownloaderImpl::stop(bool abortRunning) {
  KELV_LOG_DEBUG("Downloader: Stopping the queue.\n");
  try {
    // Closed before the queue stops, so a job that a worker picks up between the two calls is
    // refused and completes Aborted. Without abortRunning the set stays open and nothing is
    // aborted here.
    if (abortRunning) m_runningJobs->abortRunningJobs();
    m_queue.stop();
  } catch (const ConcurrentException& exception) {
    KELV_LOG_ERROR("Downloader: Exception occurred while stopping queue - %s.\n", exception.what());
  }
}

std::size_t DownloaderImpl::runningJobsCount() { return m_runningJobs->size(); }

RunJob::RunJob(std::shared_ptr<DownloadJob> job, DownloaderConfig config,
               std::shared_ptr<DownloadQueryFactory> queryFactory,
               std::shared_ptr<ProxyManager> proxyManager,
               std::weak_ptr<DownloaderRunningJobs> runningJobs)
    : m_job(std::move(job)),
      m_config(std::move(config)),
      m_queryFactory(std::move(queryFactory)),
      m_proxyManager(std::move(proxyManager)),
      m_runningJobs(std::move(runningJobs)) {}

RunJob::~RunJob() {
  try {
    // The job stays in the set, and in runningJobsCount, until its RunJob is destroyed. Removing a
    // job that was never added changes nothing.
    if (auto running = m_runningJobs.lock()) running->removeRunningJob(m_job);
  } catch (...) {
  }
}

void RunJob::execute(bool cancelled) {
  if (!m_job) return;
  auto running = m_runningJobs.lock();
  if (cancelled || !running || !running->addRunningJob(m_job)) {
    // The strong reference is dropped before any hook or transfer runs, so this RunJob does not
    // keep the set alive through them.
    running.reset();
    completeJob(ResultCode::Aborted);
    return;
  }
  running.reset();
  // Compared with the count after the run rather than with zero, as the same download job may have
  // completed before: with 1 here, 1 afterwards means that this run has not completed it, and 2
  // means that it has.
  const std::uint64_t completionsBefore = m_job->completions();
  try {
    m_job->executeDownload(m_queryFactory, m_proxyManager, m_config);
  } catch (...) {
    logJobException(m_job, std::current_exception());
    // A run that threw inside onComplete has completed; any earlier throw has not.
    if (m_job->completions() == completionsBefore) completeJob(ResultCode::Failed);
    return;
  }
  // A run that never reached its hooks (no transfer could be set up) still completes once.
  if (m_job->completions() == completionsBefore) completeJob(ResultCode::InitFailed);
}

void RunJob::completeJob(ResultCode result) {
  try {
    m_job->complete(result);
  } catch (...) {
    logJobException(m_job, std::current_exception());
  }
}

}  // namespace kelv::downloader
