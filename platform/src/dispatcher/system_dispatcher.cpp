/*
 * Keeps a queue of jobs behind a mutex and drains it on the main run loop. Queuing a job does not
 * start it: runSystemLoop must then post a call of executeJobs, which runs while start keeps the
 * loop going.
 */
#include "dispatcher/system_dispatcher.h"

#include <utility>

#include "compat/corefoundation/run_loop.h"

namespace kelv::platform {

namespace cf = kelv::compat::cf;

SystemDispatcherBase::~SystemDispatcherBase() { cancelJobs(); }

void SystemDispatcherBase::processAsync(std::shared_ptr<Job> job) {
  if (!job) return;
  std::lock_guard lock(mutex_);
  queue_.push(std::move(job));
}

void SystemDispatcherBase::executeJobs() {
  std::size_t count;
  {
    std::lock_guard lock(mutex_);
    count = queue_.size();
  }
  for (; count > 0; --count) {
    std::shared_ptr<Job> job;
    {
      std::lock_guard lock(mutex_);
      // Jobs run unlocked, so one may queue more or drain the queue itself. With three queued, a
      // first job that calls executeJobs runs the other two; the outer call then finds nothing and
      // returns.
      if (queue_.empty()) return;
      job = std::move(queue_.front());
      queue_.pop();
    }
    job->execute();
  }
}

void SystemDispatcherBase::cancelJobs() {
  std::lock_guard lock(mutex_);
  while (!queue_.empty()) {
    queue_.front()->cancel();
    queue_.pop();
  }
}

std::size_t SystemDispatcherBase::size() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

bool SystemDispatcher::start() {
  auto source = cf::RunLoopSource::create([] {});
  if (!source) return false;
  auto main = cf::RunLoop::main();
  main->add_source(source, cf::kCommonModes);
  cf::RunLoop::current()->run();
  main->remove_source(source, cf::kCommonModes);
  source->invalidate();
  return true;
}

bool SystemDispatcher::stop() {
  cf::RunLoop::main()->stop();
  return true;
}

void SystemDispatcher::runSystemLoop() {
  // Empty unless a shared_ptr owns the dispatcher, in which case the posted run does nothing.
  std::weak_ptr<SystemDispatcherBase> weak = weak_from_this();
  auto main = cf::RunLoop::main();
  main->perform(
      [weak] {
        if (auto self = weak.lock()) self->executeJobs();
      },
      cf::kCommonModes);
  main->wake_up();
}

}  // namespace kelv::platform
