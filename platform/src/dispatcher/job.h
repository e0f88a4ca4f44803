#pragma once
// A unit of work for the main-thread dispatcher (dispatcher.h), with its own states and a latch
// that releases every waiter once the job has run or has been canceled.
//
//   pending --execute--> running --> succeeded | failed
//   pending --cancel---> canceled
//
// Leaving pending is a compare-and-exchange, so of `execute` and `cancel` exactly one wins and a
// job runs at most once. A function that throws ends the job failed (the exception is logged at
// error level and not passed on), so its waiters always wake.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace kelv::platform {

class Job : public std::enable_shared_from_this<Job> {
 public:
  enum State : std::uint8_t { PENDING = 0, RUNNING = 1, SUCCEEDED = 2, FAILED = 3, CANCELED = 4 };

  // The function's result says success; an empty function fails.
  explicit Job(std::function<bool()> function);

  bool isPending() const;
  bool isRunning() const;
  bool isSucceeded() const;
  bool isFailed() const;
  bool isCanceled() const;
  State getState() const;

  // Runs the job when it is pending, on the calling thread; returns the state it ends in (or the
  // state found when it was no longer pending).
  State execute();
  // Pending to canceled, releasing the waiters; false when the job was no longer pending.
  bool cancel();
  // Blocks until this job has run or has been canceled, then tells whether `job` succeeded;
  // false at once for an empty pointer.
  bool waitForJob(std::shared_ptr<Job> job);

 private:
  void release();

  std::function<bool()> function_;
  std::atomic<State> state_{PENDING};
  std::mutex mutex_;
  std::condition_variable condition_;
  std::uint64_t count_ = 1;
};

}  // namespace kelv::platform
