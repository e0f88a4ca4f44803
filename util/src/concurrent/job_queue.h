#pragma once
// JobQueue: accepts jobs, enforces limits and hands them to the one executor it owns (a pool of
// worker threads, or one thread per job with the Async backend).
//
//   JobQueue queue(JobQueue::Started, JobQueue::Pool);
//   queue.setThreadNamePrefix("downloader");   // workers are downloader-0, downloader-1 ...
//   queue.enqueue([](bool cancelled) { ... }, "fetch");
//
// States: Created (constructed or deactivated) -> Activated (accepts jobs, runs none) -> Started
// (runs them). `deactivate` and the destructor run every waiting job once with cancelled true,
// wait for running jobs, end the threads and report crash records. Misuse and limits throw
// ConcurrentException (the `...Job`/`enqueue` forms return false instead); constructor arguments
// and setDefaultExecutorBackend throw std::invalid_argument. A job's exception never leaves its
// thread: with a handler installed it becomes a crash record, passed to the handler by
// `reportExceptions` on the calling thread. Any thread may call any operation; jobs may enqueue
// further jobs on their own queue.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "concurrent/job.h"

namespace kelv::concurrent {

namespace impl {
class JobQueueImpl;
}

class JobQueue {
 public:
  enum StartupState { Created = 0, Activated = 1, Started = 2 };
  enum ExecutorBackend { Default = 0, Pool = 1, Async = 2 };
  enum LimitType { MaxEnqueuedJobs = 1, MaxCrashRecords = 2, MaxConcurrent = 3 };

  struct Statistics {
    std::uint64_t queuedNow = 0;        // waiting (held during a flush + waiting in the executor)
    std::uint64_t executingNow = 0;     // running now
    std::uint64_t crashRecordsNow = 0;  // kept, not yet reported
    std::uint64_t enqueuedTotal = 0;    // accepted
    std::uint64_t startedTotal = 0;     // begun, cancelled ones included
    std::uint64_t cancelledTotal = 0;   // begun with cancelled true
    std::uint64_t crashedTotal = 0;     // threw while a handler was installed
  };

  using ExceptionHandler = std::function<void(const CrashInfo&, const std::exception&)>;

  JobQueue(StartupState state, ExecutorBackend backend);
  virtual ~JobQueue();
  JobQueue(const JobQueue&) = delete;
  JobQueue& operator=(const JobQueue&) = delete;

  // Affects only queues constructed afterwards.
  static void setDefaultExecutorBackend(ExecutorBackend backend);
  ExecutorBackend executorBackend() const;
  void setThreadNamePrefix(const char* prefix);

  void activate();
  void start();
  void stop();
  // Runs every waiting job (also when stopped) and returns when none waits or runs. Jobs
  // accepted meanwhile are held and handed over afterwards.
  void flush();
  void deactivate();

  void enqueueJobOrThrow(std::unique_ptr<Job> job);
  bool enqueueJob(std::unique_ptr<Job> job);
  void enqueueOrThrow(const std::function<void(bool)>& function, const std::string& tag);
  bool enqueue(const std::function<void(bool)>& function, const std::string& tag);

  // Installs or replaces the handler; an empty function removes it. The handler runs with the
  // queue's state lock held: it must not call the same queue and must not throw.
  void onExceptions(const ExceptionHandler& handler);
  void reportExceptions();

  Statistics snapStatistics();
  Statistics resetAndSnapStatistics();

  unsigned long limit(LimitType type) const;
  void setLimit(LimitType type, unsigned long value);

 private:
  std::unique_ptr<impl::JobQueueImpl> m_impl;
};

}  // namespace kelv::concurrent
