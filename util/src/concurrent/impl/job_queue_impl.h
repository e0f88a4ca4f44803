#pragma once
// The job queue behind JobQueue, also the base of the dispatch queue. Lock order: the state lock
// before the executor's lock; the crash-record lock is never held with the state lock.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "concurrent/job_queue.h"

namespace kelv::concurrent::impl {

class ExecutorBase;

class JobQueueImpl {
 public:
  using Statistics = JobQueue::Statistics;

  JobQueueImpl(JobQueue::StartupState state, JobQueue::ExecutorBackend backend);
  virtual ~JobQueueImpl();
  JobQueueImpl(const JobQueueImpl&) = delete;
  JobQueueImpl& operator=(const JobQueueImpl&) = delete;

  static void setDefaultExecutorBackend(JobQueue::ExecutorBackend backend);
  JobQueue::ExecutorBackend executorBackend() const { return m_backend; }
  void setThreadNamePrefix(const char* prefix);

  void activate();
  void start();
  void stop();
  void flush();
  void deactivate();

  void enqueueJobOrThrow(std::unique_ptr<Job> job);
  bool enqueueJob(std::unique_ptr<Job> job);

  void onExceptions(const JobQueue::ExceptionHandler& handler);
  void reportExceptions();

  Statistics snapStatistics(bool reset);
  unsigned long limit(JobQueue::LimitType type) const;
  void setLimit(JobQueue::LimitType type, unsigned long value);

  // Called by the executors on their threads, with no lock of the queue held. Never throws.
  void executeJob(std::unique_ptr<Job> job, bool cancelled) noexcept;
  void recordJobStarted(std::uint64_t id, bool cancelled);
  void recordCrashedJob(std::unique_ptr<CrashInfo> record);
  void recordJobFinished(std::uint64_t id);

  // Slots for jobs waiting in a dispatch queue's delay list; they count against MaxEnqueuedJobs.
  void reserveDelayedJob();
  void releaseDelayedJob();
  // Hands a job that holds a reserved slot to the executor (or to the held jobs during a flush)
  // and frees the slot in the same step, without the limit test: a due job never fails to move.
  void enqueueReservedJob(std::unique_ptr<Job> job);
  // True when nothing is held, waiting or running and no flush is in progress.
  bool isIdle();

  void callExceptionHandler(std::deque<std::unique_ptr<CrashInfo>>&& records);

 private:
  void handToExecutorLocked(std::unique_ptr<Job> job);
  std::uint64_t waitingLocked();

  static std::atomic<int> s_executorBackend;

  std::atomic<bool> m_activated{false};
  std::atomic<bool> m_started{false};
  std::mutex m_stateLock;
  std::atomic<bool> m_flushing{false};
  std::atomic<std::uint64_t> m_reserved{0};
  std::deque<std::unique_ptr<Job>> m_heldJobs;
  JobQueue::ExecutorBackend m_backend = JobQueue::Pool;
  std::unique_ptr<ExecutorBase> m_executor;

  std::mutex m_crashRecordLock;
  std::deque<std::unique_ptr<CrashInfo>> m_crashRecords;
  JobQueue::ExceptionHandler m_handler;
  std::atomic<bool> m_hasHandler{false};  // read by executeJob without the state lock

  std::atomic<std::uint64_t> m_executingNow{0};
  std::atomic<std::uint64_t> m_enqueuedTotal{0};
  std::atomic<std::uint64_t> m_startedTotal{0};
  std::atomic<std::uint64_t> m_cancelledTotal{0};
  std::atomic<std::uint64_t> m_crashedTotal{0};

  std::atomic<std::uint64_t> m_maxEnqueuedJobs{100000};
  std::atomic<std::uint64_t> m_maxCrashRecords{100};
  std::atomic<std::uint64_t> m_maxConcurrent{10};
};

}  // namespace kelv::concurrent::impl
