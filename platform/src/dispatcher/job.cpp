/*
 * Moves a job once from pending to an end state and wakes its waiters. execute and cancel compete
 * to exchange state_, and the winner calls release, which brings count_ from one to zero. The end
 * state is stored before release, so a woken waiter reads the final result.
 */
#include "dispatcher/job.h"

#include <exception>
#include <utility>

#include "log/log.h"

namespace kelv::platform {

Job::Job(std::function<bool()> function) : function_(std::move(function)) {}

bool Job::isPending() const { return state_ == PENDING; }
bool Job::isRunning() const { return state_ == RUNNING; }
bool Job::isSucceeded() const { return state_ == SUCCEEDED; }
bool Job::isFailed() const { return state_ == FAILED; }
bool Job::isCanceled() const { return state_ == CANCELED; }
Job::State Job::getState() const { return state_; }

Job::State Job::execute() {
  State expected = PENDING;
  // A failed exchange writes the state it found into expected, so a canceled job returns CANCELED
  // here.
  if (!state_.compare_exchange_strong(expected, RUNNING)) return expected;

  State result = FAILED;
  try {
    if (function_ && function_()) result = SUCCEEDED;
  } catch (const std::exception& e) {
    KELV_LOG_ERROR("Dispatcher job failed with an exception: %s\n", e.what());
  } catch (...) {
    KELV_LOG_ERROR("Dispatcher job failed with an unknown exception\n");
  }
  state_ = result;
  release();
  return result;
}

bool Job::cancel() {
  State expected = PENDING;
  if (!state_.compare_exchange_strong(expected, CANCELED)) return false;
  release();
  return true;
}

bool Job::waitForJob(std::shared_ptr<Job> job) {
  if (!job) return false;
  {
    std::unique_lock lock(mutex_);
    // count_ stays at zero, so a caller arriving after the end returns at once.
    condition_.wait(lock, [this] { return count_ == 0; });
  }
  return job->isSucceeded();
}

void Job::release() {
  std::lock_guard lock(mutex_);
  if (count_ > 0) --count_;
  condition_.notify_all();
}

}  // namespace kelv::platform
