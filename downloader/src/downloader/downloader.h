#pragma once
// The downloader: the front of the download package. It runs DownloadJobs on a pool of at most
// four worker threads named "downloader-<n>", through libcurl and the system proxy.
//
//   auto downloader = kelv::downloader::Downloader::createDownloader(config, true);
//   downloader->downloadToFile(job);   // the result arrives in job->onComplete
//
// Ownership: held through std::shared_ptr; jobs are shared with their owners. Destroying the
// downloader aborts the transfers under way and waits for their workers.
//
// Completion: every job handed to downloadToFile or downloadToMemory (and accepted by the queue)
// gets exactly one onComplete, on a worker thread: its result when it ran, Aborted when it never
// ran (the downloader was stopped with abortRunning or destroyed first), Failed when its run
// threw before it completed. A hook that throws is logged and not called again.
//
// Threads: createDownloader, the download operations, start, stop and destruction belong to the
// owner's threads (any of them); never call them from a job's hook. What throws:
// createDownloader (std::runtime_error when libcurl cannot be initialised) and the download
// operations (kelv::concurrent::ConcurrentException when the queue refuses the job: its
// destination is prepared then, and no hook is called).

#include <memory>

#include "downloader/downloader_config.h"

namespace kelv::downloader {

class DownloadJob;

class Downloader {
 public:
  virtual ~Downloader() = default;

  // Nothing for a null job; else makes the job's temporary file its destination and queues it.
  virtual void downloadToFile(std::shared_ptr<DownloadJob> job) = 0;
  // Nothing for a null job; else makes memory the job's destination and queues it.
  virtual void downloadToMemory(std::shared_ptr<DownloadJob> job) = 0;
  // Accepts running jobs again and starts the queue; a started queue logs an error and stays.
  virtual void start() = 0;
  // Optionally aborts the running transfers (and refuses further ones until start), then stops
  // the queue: queued jobs wait for start.
  virtual void stop(bool abortRunning) = 0;

  // A downloader over libcurl and the system proxy. With startNow false it queues jobs but runs
  // none before start(). The configuration's allowed hosts are where redirects may lead.
  static std::shared_ptr<Downloader> createDownloader(const DownloaderConfig& config,
                                                      bool startNow);
};

}  // namespace kelv::downloader
