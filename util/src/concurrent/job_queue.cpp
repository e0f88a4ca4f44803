/*
 * Forwards the public queue interface to the implementation object, which holds the state, locks
 * and limits. Plain functions are first wrapped in a job, so both enqueue styles take the same
 * path inside. The constructor and destructor are defined here because the public header only
 * forward-declares the implementation, and unique_ptr needs the complete type to destroy it.
 */
#include "concurrent/job_queue.h"

#include "concurrent/impl/job_queue_impl.h"

namespace kelv::concurrent {

JobQueue::JobQueue(StartupState state, ExecutorBackend backend)
    : m_impl(std::make_unique<impl::JobQueueImpl>(state, backend)) {}

// The implementation deactivates itself before it destroys its executor.
JobQueue::~JobQueue() = default;

void JobQueue::setDefaultExecutorBackend(ExecutorBackend backend) {
  impl::JobQueueImpl::setDefaultExecutorBackend(backend);
}

JobQueue::ExecutorBackend JobQueue::executorBackend() const { return m_impl->executorBackend(); }
void JobQueue::setThreadNamePrefix(const char* prefix) { m_impl->setThreadNamePrefix(prefix); }
void JobQueue::activate() { m_impl->activate(); }
void JobQueue::start() { m_impl->start(); }
void JobQueue::stop() { m_impl->stop(); }
void JobQueue::flush() { m_impl->flush(); }
void JobQueue::deactivate() { m_impl->deactivate(); }
void JobQueue::enqueueJobOrThrow(std::unique_ptr<Job> job) {
  m_impl->enqueueJobOrThrow(std::move(job));
}
// The job is taken by value, so the caller's pointer is empty afterwards even when the result is
// false.
bool JobQueue::enqueueJob(std::unique_ptr<Job> job) { return m_impl->enqueueJob(std::move(job)); }

void JobQueue::enqueueOrThrow(const std::function<void(bool)>& function, const std::string& tag) {
  m_impl->enqueueJobOrThrow(createJob<impl::LambdaJob>(function, tag));
}

// The job is built before the queue decides, so a refused call still uses up a job id.
bool JobQueue::enqueue(const std::function<void(bool)>& function, const std::string& tag) {
  return m_impl->enqueueJob(createJob<impl::LambdaJob>(function, tag));
}

void JobQueue::onExceptions(const ExceptionHandler& handler) { m_impl->onExceptions(handler); }
void JobQueue::reportExceptions() { m_impl->reportExceptions(); }
JobQueue::Statistics JobQueue::snapStatistics() { return m_impl->snapStatistics(false); }
JobQueue::Statistics JobQueue::resetAndSnapStatistics() { return m_impl->snapStatistics(true); }
unsigned long JobQueue::limit(LimitType type) const { return m_impl->limit(type); }
void JobQueue::setLimit(LimitType type, unsigned long value) { m_impl->setLimit(type, value); }

}  // namespace kelv::concurrent
