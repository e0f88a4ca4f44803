/*
 * Connects callers on any thread to the queue in SystemDispatcher. processAsync queues a job, asks
 * for a run of the queue and may then block on the job itself. start and stop agree through
 * running_, while s_lock guards only the instance pointer and not the use of the object.
 */
#include "dispatcher/dispatcher.h"

#include <mutex>
#include <utility>

#include "compat/corefoundation/run_loop.h"
#include "log/log.h"

namespace kelv::platform {

namespace {
std::mutex s_lock;
Dispatcher* s_instance = nullptr;
}  // namespace

void Dispatcher::createInstance() {
  std::lock_guard lock(s_lock);
  if (!s_instance) s_instance = new Dispatcher();
}

Dispatcher* Dispatcher::getInstance() {
  std::lock_guard lock(s_lock);
  if (!s_instance) s_instance = new Dispatcher();
  return s_instance;
}

bool Dispatcher::instanceExists() {
  std::lock_guard lock(s_lock);
  return s_instance != nullptr;
}

void Dispatcher::destroyInstance() {
  std::lock_guard lock(s_lock);
  // The destructor runs with s_lock held, so nothing it reaches on this thread may call
  // getInstance, which would lock the same mutex again.
  delete s_instance;
  s_instance = nullptr;
}

Dispatcher::Dispatcher() : system_(std::make_shared<SystemDispatcher>()) {}

Dispatcher::~Dispatcher() {
  if (running_) {
    system_->cancelJobs();
    system_->stop();
  }
}

bool Dispatcher::start() {
  bool expected = false;
  if (!running_.compare_exchange_strong(expected, true)) return false;
  // Whatever ended the run (stop, orderly_shutdown, a failure to start), the loop no longer runs.
  struct ClearRunning {
    std::atomic<bool>& running;
    ~ClearRunning() { running = false; }
  } clear{running_};
  return system_->start();
}

bool Dispatcher::stop(bool cancel) {
  bool expected = true;
  // Of several concurrent stops one wins the exchange; the others return false without touching
  // the queue.
  if (!running_.compare_exchange_strong(expected, false)) return false;
  if (cancel) system_->cancelJobs();
  return system_->stop();
}

void Dispatcher::cancelJobs() { system_->cancelJobs(); }

std::shared_ptr<Job> Dispatcher::processAsync(std::shared_ptr<Job> job, bool wait) {
  if (!job) return nullptr;
  system_->processAsync(job);
  if (wait && kelv::compat::cf::RunLoop::is_main_thread()) {
    KELV_LOG_ERROR(
        "Dispatcher: waiting for a job on the main thread would never end; running the "
        "queue in place\n");
    system_->executeJobs();
    return job;
  }
  // The job is queued before the run is requested, so that run can find it.
  system_->runSystemLoop();
  if (wait) job->waitForJob(job);
  return job;
}

bool Dispatcher::isRunning() const { return running_; }

// Requests a run through the main loop, unlike system_->executeJobs, which processAsync uses to
// run the queue in place.
void Dispatcher::executeJobs() { system_->runSystemLoop(); }

std::size_t Dispatcher::size() const { return system_->size(); }

}  // namespace kelv::platform
