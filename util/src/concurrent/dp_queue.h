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
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "concurrent/job_queue.h"

namespace kelv::concurrent {

class DpQueueImpl;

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
