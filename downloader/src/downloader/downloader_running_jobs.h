#pragma once
// The jobs whose transfer is under way, through which they are aborted. While not accepting, it
// refuses new jobs: stopping with abort closes it, start opens it again.
//
// Threads: every operation takes the set's mutex for its whole run; abortRunningJobs calls each
// job's abortTransfer with it held, so the set's mutex always comes before a job's own lock.
// Never call a job's hooks with it held.

#include <cstddef>
#include <memory>
#include <mutex>
#include <set>

namespace kelv::downloader {

class DownloadJob;

class DownloaderRunningJobs {
 public:
  std::size_t size();
  void acceptRunningJobs();
  // False while not accepting; a null job is accepted without being stored.
  bool addRunningJob(const std::shared_ptr<DownloadJob>& job);
  void removeRunningJob(const std::shared_ptr<DownloadJob>& job);
  // Stops accepting and aborts every job in the set.
  void abortRunningJobs();

 private:
  std::mutex m_mutex;
  bool m_accepting = true;
  std::set<std::shared_ptr<DownloadJob>> m_jobs;
};

}  // namespace kelv::downloader
