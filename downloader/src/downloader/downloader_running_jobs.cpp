/*
 * Keeps the jobs under way behind one mutex, with a flag that decides whether new ones may enter.
 * Aborting clears the flag and walks the set under the same lock, so a job is either already in
 * the set and aborted, or comes later and is refused.
 */
#include "downloader/downloader_running_jobs.h"

#include "downloader/download_job.h"
#include "log/log.h"

namespace kelv::downloader {

std::size_t DownloaderRunningJobs::size() {
  std::lock_guard lock(m_mutex);
  return m_jobs.size();
}

void DownloaderRunningJobs::acceptRunningJobs() {
  std::lock_guard lock(m_mutex);
  m_accepting = true;
}

bool DownloaderRunningJobs::addRunningJob(const std::shared_ptr<DownloadJob>& job) {
  std::lock_guard lock(m_mutex);
  if (!m_accepting) return false;
  if (job) m_jobs.insert(job);
  return true;
}

void DownloaderRunningJobs::removeRunningJob(const std::shared_ptr<DownloadJob>& job) {
  std::lock_guard lock(m_mutex);
  m_jobs.erase(job);
}

void DownloaderRunningJobs::abortRunningJobs() {
  std::lock_guard lock(m_mutex);
  m_accepting = false;
  // Aborted jobs stay in the set until removeRunningJob takes them out.
  for (const auto& job : m_jobs) job->abortTransfer();
  KELV_LOG_INFO("Downloader: Aborted all running download jobs.\n");
}

}  // namespace kelv::downloader
