#pragma once
// The platform part of the dispatcher: a first-in, first-out queue of jobs and the code that runs
// it on the main run loop (compat/corefoundation/run_loop.h).

#include <cstddef>
#include <memory>
#include <mutex>
#include <queue>

#include "dispatcher/job.h"

namespace kelv::platform {

class SystemDispatcherBase : public std::enable_shared_from_this<SystemDispatcherBase> {
 public:
  virtual ~SystemDispatcherBase();  // cancels what is still queued, so its waiters wake
  // Asks the loop that owns the queue to run `executeJobs` once more.
  virtual void runSystemLoop() = 0;

  // Appends a job; an empty pointer is ignored. Any thread.
  void processAsync(std::shared_ptr<Job> job);
  // Runs, in queue order on the calling thread, the jobs queued when the call began; jobs queued
  // meanwhile wait for the next call. Taken one at a time, so a nested call (a job that needs the
  // queue run in place) continues with the same jobs in the same order.
  void executeJobs();
  // Cancels and removes every queued job. Any thread.
  void cancelJobs();
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::queue<std::shared_ptr<Job>> queue_;
};

// Runs the queue on the main run loop, in its common modes, so jobs also run while the loop is in
// a modal or private-but-common mode.
class SystemDispatcher : public SystemDispatcherBase {
 public:
  // Runs the calling thread's loop (the main thread's, where it is called) until `stop`, keeping
  // it alive with a source that does nothing. False when that source could not be made.
  bool start();
  bool stop();
  // Posts one run of the queue to the main loop and wakes it. The post holds the dispatcher
  // weakly: a run that arrives after the dispatcher is gone does nothing.
  void runSystemLoop() override;
};

}  // namespace kelv::platform
