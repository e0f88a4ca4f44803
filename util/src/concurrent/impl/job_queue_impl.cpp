/*
 * Keeps a job queue's state, limits and statistics, and leaves the running of jobs to an executor.
 * Under m_stateLock an accepted job goes to the executor, or to m_heldJobs during a flush; the
 * executor later calls executeJob() on one of its threads. Exceptions that jobs throw are stored
 * as crash records if a handler is set, and reportExceptions() delivers them. Delayed jobs reserve
 * a place in the queue limit before they are enqueued. A queue must be activated before it accepts
 * ordinary jobs and started before it runs them, except that flush() also runs them on a queue
 * that is not started.
 */
#include "concurrent/impl/job_queue_impl.h"

#include <limits>
#include <stdexcept>

#include "concurrent/impl/executor.h"

namespace kelv::concurrent::impl {

std::atomic<int> JobQueueImpl::s_executorBackend{JobQueue::Pool};

JobQueueImpl::JobQueueImpl(JobQueue::StartupState state, JobQueue::ExecutorBackend backend) {
  // Default is resolved once, here, so a later setDefaultExecutorBackend() affects only queues
  // constructed after it.
  int resolved =
      backend == JobQueue::Default ? s_executorBackend.load() : static_cast<int>(backend);
  if (resolved < 0 || resolved > JobQueue::Async) {
    throw std::invalid_argument("JobQueue constructor: Invalid `executorBackend` argument!");
  }
  if (resolved == JobQueue::Async) {
    m_executor = std::make_unique<ExecutorAsync>(*this);
    m_backend = JobQueue::Async;
  } else {
    m_executor = std::make_unique<ExecutorPool>(*this);
    m_backend = JobQueue::Pool;
  }
  // Must come before activate(): the pool starts as many workers as it has been told, and its own
  // initial value is 1.
  m_executor->setMaxConcurrent(m_maxConcurrent);
  switch (state) {
    case JobQueue::Created:
      break;
    case JobQueue::Activated:
      activate();
      break;
    case JobQueue::Started:
      activate();
      start();
      break;
    default:
      throw std::invalid_argument("JobQueue constructor: Invalid `startupState` argument!");
  }
}

JobQueueImpl::~JobQueueImpl() {
  deactivate();
  // The executor's threads refer to this object, so it is destroyed here, while the other members
  // still exist.
  m_executor.reset();
}

void JobQueueImpl::setDefaultExecutorBackend(JobQueue::ExecutorBackend backend) {
  const int value = static_cast<int>(backend);
  if (value < 0 || value > JobQueue::Async) {
    throw std::invalid_argument("Invalid Executor Backend argument!");
  }
  s_executorBackend = value;
}

void JobQueueImpl::setThreadNamePrefix(const char* prefix) {
  m_executor->setThreadNamePrefix(prefix);
}

void JobQueueImpl::activate() {
  std::lock_guard lock(m_stateLock);
  if (m_activated) {
    throw ConcurrentException("Not allowed to `activate()` a JobQueue that is already activated.");
  }
  m_executor->activate();
  // Set only after the executor is up, so that a failed activation leaves the queue not activated.
  m_activated = true;
}

void JobQueueImpl::start() {
  std::lock_guard lock(m_stateLock);
  if (!m_activated) {
    throw ConcurrentException("Not allowed to 'start()' a JobQueue that is not activated.");
  }
  if (m_started) {
    throw ConcurrentException("Not allowed to 'start()' a JobQueue that is already started.");
  }
  m_started = true;
  m_executor->start();
}

void JobQueueImpl::stop() {
  std::lock_guard lock(m_stateLock);
  if (!m_activated) {
    throw ConcurrentException("Not allowed to 'stop()' a JobQueue that is not activated.");
  }
  if (!m_started) {
    throw ConcurrentException("Not allowed to 'stop()' a JobQueue that is not started.");
  }
  // m_activated stays true, so jobs are still accepted and wait for the next start() or flush().
  m_started = false;
  m_executor->stop();
}

void JobQueueImpl::flush() {
  {
    std::lock_guard lock(m_stateLock);
    if (!m_activated) {
      throw ConcurrentException("Not allowed to 'flush()' a JobQueue that is not activated.");
    }
    if (m_flushing) {
      throw ConcurrentException("Not allowed to 'flush()' a JobQueue that is being flushed.");
    }
    // From here new jobs are held back, so the flush can end even if the jobs it runs keep adding
    // work. Those held jobs may still be waiting when flush() returns.
    m_flushing = true;
  }
  // Jobs accepted meanwhile were held; they go to the executor once the flush has ended.
  auto handOverHeldJobs = [this] {
    // Clearing the flag and handing over the held jobs under one lock keeps the order: a newly
    // enqueued job cannot overtake them.
    std::lock_guard lock(m_stateLock);
    m_flushing = false;
    while (!m_heldJobs.empty()) {
      m_executor->enqueueJob(std::move(m_heldJobs.front()));
      m_heldJobs.pop_front();
    }
  };
  try {
    m_executor->flush(false);
  } catch (...) {
    // Without this, a failed flush would leave m_flushing set and the held jobs stuck.
    handOverHeldJobs();
    throw;
  }
  handOverHeldJobs();
}

void JobQueueImpl::deactivate() {
  {
    std::lock_guard lock(m_stateLock);
    // New ordinary jobs are refused from here on. The lock is released before the executor calls,
    // because the jobs they wait for may call queue methods that take it.
    m_activated = false;
    m_started = false;
  }
  m_executor->stop();
  // Runs what is still waiting with cancelled set. It needs live workers, so it precedes the
  // executor's deactivate(); crash records are reported last to include those from cancelled jobs.
  m_executor->flush(true);
  m_executor->deactivate();
  reportExceptions();
}

std::uint64_t JobQueueImpl::waitingLocked() {
  // Takes the executor's lock inside m_stateLock. That order must hold everywhere; executors call
  // back into the queue only with their own lock released.
  return m_heldJobs.size() + m_executor->queuedJobsNow();
}

void JobQueueImpl::handToExecutorLocked(std::unique_ptr<Job> job) {
  if (m_flushing) {
    m_heldJobs.push_back(std::move(job));
  } else {
    m_executor->enqueueJob(std::move(job));
  }
  // Held jobs are counted here as well, so flush() passes them on without counting them again.
  ++m_enqueuedTotal;
}

void JobQueueImpl::enqueueJobOrThrow(std::unique_ptr<Job> job) {
  std::lock_guard lock(m_stateLock);
  if (!m_activated) {
    throw ConcurrentException("Not allowed to `enqueue()` on a JobQueue that is not activated.");
  }
  // Running jobs do not count towards the limit, but reserved delayed ones do. With a limit of 10,
  // 6 waiting and 4 reserved, the next job is refused.
  if (m_maxEnqueuedJobs <= waitingLocked() + m_reserved) {
    throw ConcurrentException("Failed to enqueue job, as enqueuedJobs list exceeded its limit.");
  }
  handToExecutorLocked(std::move(job));
}

// On false the job has already been destroyed without being executed. Exceptions other than
// ConcurrentException still reach the caller.
bool JobQueueImpl::enqueueJob(std::unique_ptr<Job> job) {
  try {
    enqueueJobOrThrow(std::move(job));
    return true;
  } catch (const ConcurrentException&) {
    return false;  // already logged by the exception itself
  }
}

// Each successful reservation must be ended by one call of either releaseDelayedJob() or
// enqueueReservedJob().
void JobQueueImpl::reserveDelayedJob() {
  std::lock_guard lock(m_stateLock);
  if (m_maxEnqueuedJobs <= waitingLocked() + m_reserved) {
    throw ConcurrentException(
        "Number of enqueuedJobs exceeded its limit - Failed to reserve a slot for delay job.");
  }
  ++m_reserved;
}

void JobQueueImpl::releaseDelayedJob() {
  std::lock_guard lock(m_stateLock);
  if (m_reserved == 0) {
    throw ConcurrentException(
        "Attempting to release a delayed job when the count is already zero.");
  }
  --m_reserved;
}

void JobQueueImpl::enqueueReservedJob(std::unique_ptr<Job> job) {
  std::lock_guard lock(m_stateLock);
  if (m_reserved == 0) {
    throw ConcurrentException(
        "Attempting to release a delayed job when the count is already zero.");
  }
  // The limit needs no new check, as a reserved slot just becomes a waiting one: 7 waiting and 3
  // reserved turn into 8 and 2, still 10.
  --m_reserved;
  handToExecutorLocked(std::move(job));
}

bool JobQueueImpl::isIdle() {
  std::lock_guard lock(m_stateLock);
  // The waiting count must be read before the executing count. Executors raise the latter in the
  // locked section that removes a job from the queue; read the other way round, a job starting in
  // between could be missed.
  return !m_flushing && waitingLocked() == 0 && m_executor->executingJobsNow() == 0;
}

void JobQueueImpl::onExceptions(const JobQueue::ExceptionHandler& handler) {
  std::lock_guard lock(m_stateLock);
  m_handler = handler;
  // Lets executeJob() test for a handler without taking m_stateLock. An empty handler turns
  // recording off.
  m_hasHandler = static_cast<bool>(m_handler);
}

void JobQueueImpl::reportExceptions() {
  std::deque<std::unique_ptr<CrashInfo>> records;
  {
    std::lock_guard lock(m_crashRecordLock);
    // Swapped out so that jobs can go on recording crashes while the handler runs.
    records.swap(m_crashRecords);
  }
  callExceptionHandler(std::move(records));
}

void JobQueueImpl::callExceptionHandler(std::deque<std::unique_ptr<CrashInfo>>&& records) {
  while (!records.empty()) {
    std::unique_ptr<CrashInfo> record = std::move(records.front());
    records.pop_front();
    try {
      std::rethrow_exception(record->exceptionPtr());
    } catch (const std::exception& exception) {
      // Held during the call so that onExceptions() cannot replace the handler meanwhile; the
      // handler must therefore not call methods that take this lock.
      std::lock_guard lock(m_stateLock);
      if (m_handler) m_handler(*record, exception);
    } catch (...) {
      // Not a std::exception: the handler cannot take it. The record is dropped (it stays
      // counted in crashedTotal) and delivery goes on with the next one.
    }
  }
}

void JobQueueImpl::recordJobStarted(std::uint64_t, bool cancelled) {
  ++m_startedTotal;
  if (cancelled) ++m_cancelledTotal;
  ++m_executingNow;
}

void JobQueueImpl::recordCrashedJob(std::unique_ptr<CrashInfo> record) {
  ++m_crashedTotal;
  std::lock_guard lock(m_crashRecordLock);
  // When the list is full the newest record is dropped, yet the crash stays counted: with a limit
  // of 2, three crashes leave 2 records and a total of 3.
  if (m_crashRecords.size() < m_maxCrashRecords) m_crashRecords.push_back(std::move(record));
}

void JobQueueImpl::recordJobFinished(std::uint64_t) { --m_executingNow; }

void JobQueueImpl::executeJob(std::unique_ptr<Job> job, bool cancelled) noexcept {
  const std::uint64_t id = job->id;
  std::string tag;
  try {
    // If copying the tag fails, the job still runs and a crash is recorded with an empty tag.
    tag = job->tag;
  } catch (...) {
  }
  recordJobStarted(id, cancelled);
  try {
    job->execute(cancelled);
    job.reset();
  } catch (...) {
    if (m_hasHandler) {
      try {
        // The record takes over the job, so a crashed job lives until its record is dropped.
        recordCrashedJob(std::make_unique<CrashInfo>(std::move(job), id, std::move(tag),
                                                     std::current_exception()));
      } catch (...) {
        // Out of memory for the record: the crash goes unrecorded rather than ending the thread.
      }
    }
  }
  // Destroys a job that crashed without being recorded, before it is counted as finished.
  job.reset();
  recordJobFinished(id);
}

JobQueue::Statistics JobQueueImpl::snapStatistics(bool reset) {
  Statistics statistics;
  {
    std::lock_guard lock(m_crashRecordLock);
    statistics.crashRecordsNow = m_crashRecords.size();
  }
  std::lock_guard lock(m_stateLock);
  statistics.queuedNow = waitingLocked();
  statistics.executingNow = m_executingNow;
  statistics.enqueuedTotal = m_enqueuedTotal;
  statistics.startedTotal = m_startedTotal;
  statistics.cancelledTotal = m_cancelledTotal;
  statistics.crashedTotal = m_crashedTotal;
  // Only the totals restart; the "now" values describe the present state and are left alone.
  if (reset) {
    m_enqueuedTotal = 0;
    m_startedTotal = 0;
    m_cancelledTotal = 0;
    m_crashedTotal = 0;
  }
  return statistics;
}

unsigned long JobQueueImpl::limit(JobQueue::LimitType type) const {
  switch (type) {
    case JobQueue::MaxEnqueuedJobs:
      return m_maxEnqueuedJobs;
    case JobQueue::MaxCrashRecords:
      return m_maxCrashRecords;
    case JobQueue::MaxConcurrent:
      return m_maxConcurrent;
  }
  throw ConcurrentException("Invoked 'limit()' with unknown limit type!");
}

void JobQueueImpl::setLimit(JobQueue::LimitType type, unsigned long value) {
  constexpr unsigned long kMax32 = std::numeric_limits<std::uint32_t>::max();
  switch (type) {
    case JobQueue::MaxEnqueuedJobs:
      if (value >= 1 && value <= kMax32) {
        // Lowering this drops no waiting job. With 20 waiting and a new limit of 5, jobs are
        // refused until waiting and reserved ones together fall to 4.
        m_maxEnqueuedJobs = value;
        return;
      }
      break;
    case JobQueue::MaxCrashRecords:
      if (value <= kMax32) {
        m_maxCrashRecords = value;
        return;
      }
      break;
    case JobQueue::MaxConcurrent:
      if (value >= 1 && value <= 100) {
        m_maxConcurrent = value;
        m_executor->setMaxConcurrent(value);
        return;
      }
      break;
  }
  throw ConcurrentException("Invoked 'setLimit()' with unknown limit type or limit out of range!");
}

}  // namespace kelv::concurrent::impl
