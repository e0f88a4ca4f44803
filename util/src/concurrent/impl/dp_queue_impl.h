#pragma once
// The dispatch queue behind DpQueue: a job queue with a delay list and the timer that moves due
// jobs into it (see concurrent/dp_queue.h for what the queue promises).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "concurrent/impl/job_queue_impl.h"
#include "concurrent/job.h"
#include "concurrent/job_queue.h"
#include "concurrent/timer.h"

namespace kelv::concurrent {

class DelayedJob : public Job {
 public:
  DelayedJob(std::string tag, std::chrono::steady_clock::time_point due,
             std::function<void(bool)> function)
      : Job(std::move(tag)), due(due), function(std::move(function)) {}
  void execute(bool cancelled) override { function(cancelled); }
  // Orders a heap so that its top is the job due first.
  bool operator<(const DelayedJob& other) const { return due > other.due; }

  const std::chrono::steady_clock::time_point due;
  std::function<void(bool)> function;
};

class DpQueueImpl : public impl::JobQueueImpl {
 public:
  // Threads: 0 gives 1 worker, more than 8 give 8; a negative count throws ConcurrentException.
  static std::shared_ptr<DpQueueImpl> create(const std::string& name, int threads);
  ~DpQueueImpl() override;

  // Throws ConcurrentException at the MaxEnqueuedJobs limit.
  void async(const std::function<void(bool)>& function);
  // Returns the tag the job waits under ("?<id>?" for an empty tag). Throws ConcurrentException
  // when no slot is free; nothing is added then.
  std::string asyncAfter(const std::chrono::milliseconds& delay,
                         const std::function<void(bool)>& function, const std::string& tag);
  // Returns when no delayed job is left and nothing waits or runs. A job due in an hour keeps it
  // waiting for that hour.
  void flushJobs();
  // Withdraws every delayed job with this tag; false when there was none (also when it is due).
  bool removeDelayedJob(const std::string& tag);
  JobQueue::Statistics getDpQueueStatistics();
  std::size_t getNumberOfDelayedJobs();

  // The timer's callback: moves due jobs into the queue and re-arms the timer.
  void checkWaitingJobsInDelayQueue();

 private:
  struct TimerGate;
  DpQueueImpl();
  void _deactivateDelayQueue();

  Timer m_timer;
  std::vector<std::unique_ptr<DelayedJob>> m_delayList;  // a heap, earliest due on top
  std::mutex m_delayLock;
  std::condition_variable m_idleSignal;
  std::mutex m_flushJobsLock;  // one flushJobs at a time
  std::shared_ptr<TimerGate> m_gate;
};

}  // namespace kelv::concurrent
