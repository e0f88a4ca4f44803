#pragma once
// Executors: run the jobs a JobQueueImpl hands them, on threads they own.
//
// ExecutorPool keeps as many workers as the queue's MaxConcurrent, named "<prefix>-<index>" with
// indexes counted per pool from 0 and never reused. ExecutorAsync runs a pump thread
// ("<prefix>-pump") that starts each job on a thread of its own ("<prefix>-<job id>-<job tag>"),
// at most MaxConcurrent at once. All state is guarded by the executor's lock, which is never
// held while a job runs. Each idle worker of the pool sleeps on a condition of its own: a queued
// job wakes the one that went idle last, a finished job none (only flush() waits for that);
// changes of size, name, running or flushing state wake them all. The pump and the async executor's
// waits share one condition, and every change wakes all of them.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "concurrent/job.h"

namespace kelv::concurrent::impl {

class JobQueueImpl;

class ExecutorBase {
 public:
  explicit ExecutorBase(JobQueueImpl& queue) : m_queue(queue) {}
  virtual ~ExecutorBase() = default;
  ExecutorBase(const ExecutorBase&) = delete;
  ExecutorBase& operator=(const ExecutorBase&) = delete;

  virtual void activate() = 0;
  virtual void start() = 0;
  virtual void flush(bool cancel) = 0;
  virtual void stop() = 0;
  virtual void deactivate() = 0;
  virtual void enqueueJob(std::unique_ptr<Job> job) = 0;
  virtual std::uint64_t queuedJobsNow() = 0;
  virtual std::uint64_t executingJobsNow() = 0;
  virtual void setMaxConcurrent(unsigned long n) = 0;
  virtual void setThreadNamePrefix(const char* prefix);

 protected:
  // Names the calling thread "<prefix><suffix>" when a prefix is set. Lock held.
  void nameThreadLocked(const std::string& suffix);

  JobQueueImpl& m_queue;
  std::mutex m_lock;
  std::optional<std::string> m_prefix;
  std::atomic<std::uint64_t> m_prefixVersion{1};
};

class PoolJobContext {
 public:
  PoolJobContext(JobQueueImpl& queue, std::unique_ptr<Job> job)
      : m_queue(queue), m_job(std::move(job)) {}
  virtual ~PoolJobContext() = default;
  void markAsCancelled() { m_cancelled = true; }
  void execute();

 private:
  JobQueueImpl& m_queue;
  std::unique_ptr<Job> m_job;
  std::atomic<bool> m_cancelled{false};
};

class ExecutorPool : public virtual ExecutorBase {
 public:
  explicit ExecutorPool(JobQueueImpl& queue) : ExecutorBase(queue) {}
  ~ExecutorPool() override;

  void activate() override;
  void start() override;
  void flush(bool cancel) override;
  void stop() override;
  void deactivate() override;
  void enqueueJob(std::unique_ptr<Job> job) override;
  std::uint64_t queuedJobsNow() override;
  std::uint64_t executingJobsNow() override { return m_executing; }
  void setMaxConcurrent(unsigned long n) override;
  void setThreadNamePrefix(const char* prefix) override;

 private:
  void adjustThreadPoolLocked();
  void wakeIdleWorkersLocked();
  void wakeEveryoneLocked();
  void workerThread();
  bool canTakeJobLocked() const { return (m_running || m_flushes > 0) && !m_waiting.empty(); }

  std::atomic<bool> m_running{false};
  std::deque<std::unique_ptr<PoolJobContext>> m_waiting;
  std::atomic<std::uint64_t> m_executing{0};
  std::uint64_t m_maxConcurrent = 1;
  std::atomic<std::uint64_t> m_target{0};
  std::atomic<std::uint64_t> m_threadCount{0};
  // An idle worker waits on a condition of its own, for a job it can take or a change of size or
  // name. It lives on the worker's stack and is listed in m_idleWorkers (most recently idle last)
  // only while the worker waits; a waker unlists it and notifies under the lock.
  struct IdleWorker {
    std::condition_variable wake;
    bool woken = false;
  };
  std::vector<IdleWorker*> m_idleWorkers;
  // activate(), flush() and deactivate() wait here, for the thread count or for jobs to finish.
  std::condition_variable m_stateChanged;
  std::deque<std::thread> m_threads;
  std::atomic<std::uint64_t> m_nextWorkerIndex{0};
  unsigned m_flushes = 0;  // flushes in progress; workers take jobs while one runs
};

class AsyncJobContext {
 public:
  AsyncJobContext(JobQueueImpl& queue, std::unique_ptr<Job> job)
      : m_queue(queue), m_jobId(job->id), m_jobTag(job->tag), m_job(std::move(job)) {}
  virtual ~AsyncJobContext() = default;
  std::uint64_t jobId() const { return m_jobId; }
  std::string jobTag() const { return m_jobTag; }
  void markAsCancelled() { m_cancelled = true; }
  void execute();

 private:
  JobQueueImpl& m_queue;
  std::uint64_t m_jobId;
  std::string m_jobTag;
  std::unique_ptr<Job> m_job;
  std::atomic<bool> m_cancelled{false};
};

class ExecutorAsync : public virtual ExecutorBase {
 public:
  explicit ExecutorAsync(JobQueueImpl& queue) : ExecutorBase(queue) {}
  ~ExecutorAsync() override;

  void activate() override {}
  void start() override;
  void flush(bool cancel) override;
  void stop() override;
  void deactivate() override {}
  void enqueueJob(std::unique_ptr<Job> job) override;
  std::uint64_t queuedJobsNow() override;
  std::uint64_t executingJobsNow() override { return m_executing; }
  void setMaxConcurrent(unsigned long n) override;
  void setThreadNamePrefix(const char* prefix) override;

 private:
  void pumpThread();
  bool tryToRunJobLocked();
  void reapJobFuturesLocked();
  void taskBody(std::shared_ptr<AsyncJobContext> context);

  // Shared so that a job keeps its place when its thread cannot be created.
  std::deque<std::shared_ptr<AsyncJobContext>> m_waiting;
  std::atomic<std::uint64_t> m_executing{0};
  std::atomic<std::uint64_t> m_maxConcurrent{1};
  std::unordered_map<std::uint64_t, std::future<void>> m_runningTasks;
  std::deque<std::uint64_t> m_finishedIds;
  std::thread m_pump;
  std::atomic<bool> m_active{false};
  std::atomic<bool> m_pumping{false};
  std::condition_variable m_wakeUp;
};

}  // namespace kelv::concurrent::impl
