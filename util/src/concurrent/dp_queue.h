#pragma once
// Dispatch queues: named job queues with a pool of at most 8 workers ("<name>-0" ...) that run
// functions at once (`async`) or after a delay (`asyncAfter`). A delayed function waits in a
// delay list under a tag, holding one slot of the queue's MaxEnqueuedJobs, and can be withdrawn
// by that tag until it is due; then it moves into the queue and runs on a worker.
//
// Functions get `cancelled` true when they are run only to end cleanly: destroying a queue calls
// every pending delayed function once with true on the destroying thread, earliest first, then
// runs the waiting jobs with true on the workers. Withdrawn functions never run.
//
// The process's shared "background" queue is made by dpInitialize and removed by dpShutdown;
// dpAsync, dpAsyncAfter and dpRemoveDelayedJob address it and log or return empty without it.
// Jobs may call any of these functions, on their own queue too, also during waitForIdle and
// dpShutdown.

#include <chrono>
#include <condition_variable>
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

class DpQueue : public std::enable_shared_from_this<DpQueue> {
 public:
  DpQueue(const std::string& name, int threads);
  ~DpQueue();
  DpQueue(const DpQueue&) = delete;
  DpQueue& operator=(const DpQueue&) = delete;

  void async(const std::function<void(bool)>& function);
  std::string asyncAfter(const std::chrono::milliseconds& delay,
                         const std::function<void(bool)>& function, const std::string& tag);
  void waitForIdle();
  bool removeDelayedJob(const std::string& tag);
  JobQueue::Statistics getDpQueueStatistics();
  std::size_t getNumberOfDelayedJobs();

 private:
  std::shared_ptr<DpQueueImpl> m_impl;
};

void dpInitialize();
// With flush, waits for every delayed and queued job first (jobs may still add work meanwhile;
// it runs before the return). Without, pending delayed functions are called with cancelled true
// and waiting jobs run cancelled, unless someone else still holds the queue.
void dpShutdown(bool flush);
std::shared_ptr<DpQueue> dpBackgroundQueue();
void dpAsync(const std::function<void(bool)>& function);
void dpAsync(std::shared_ptr<DpQueue> queue, const std::function<void(bool)>& function);
bool dpRemoveDelayedJob(const std::string& tag);

// Returns the tag, or "" (nothing scheduled) without a background queue.
template <class Duration>
std::string dpAsyncAfter(const Duration& delay, const std::function<void(bool)>& function,
                         const std::string& tag) {
  auto queue = dpBackgroundQueue();
  if (!queue) return {};
  return queue->asyncAfter(std::chrono::duration_cast<std::chrono::milliseconds>(delay), function,
                           tag);
}

}  // namespace kelv::concurrent
