#pragma once
// Runs jobs on the main thread: any thread hands a Job to `processAsync`, which queues it and
// posts a run of the queue to the main run loop; the caller may wait until the job has finished.
//
//   auto job = std::make_shared<kelv::platform::Job>([] { return doOnMainThread(); });
//   kelv::platform::Dispatcher::getInstance()->processAsync(job, true);   // from a worker
//   if (job->isSucceeded()) ...
//
// The jobs run whenever the main loop runs: under `start` (which runs it until `stop`), or under
// the application's own loop. A caller on the main thread that asks to wait would wait for
// itself; there the queue is run in place instead (order kept) and an error is logged.
//
// One process-wide instance, made by the first createInstance/getInstance and kept until
// destroyInstance; getInstance's pointer stays valid until then.

#include <atomic>
#include <cstddef>
#include <memory>

#include "dispatcher/job.h"
#include "dispatcher/system_dispatcher.h"

namespace kelv::platform {

class Dispatcher : public std::enable_shared_from_this<Dispatcher> {
 public:
  static void createInstance();
  static Dispatcher* getInstance();
  static bool instanceExists();
  static void destroyInstance();

  virtual ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Runs the main loop on the calling (main) thread until `stop` or until the loop is stopped by
  // someone else; false at once when already running.
  bool start();
  // Ends `start`'s run, first canceling the queued jobs when asked; false when not running.
  bool stop(bool cancelJobs);
  void cancelJobs();
  // Queues `job` for the main thread and returns it; with `wait`, returns once it has run or has
  // been canceled. An empty pointer returns an empty pointer.
  std::shared_ptr<Job> processAsync(std::shared_ptr<Job> job, bool wait);
  bool isRunning() const;
  void executeJobs();
  // The number of queued jobs.
  std::size_t size() const;

 private:
  Dispatcher();

  std::shared_ptr<SystemDispatcher> system_;
  std::atomic<bool> running_{false};
};

}  // namespace kelv::platform
