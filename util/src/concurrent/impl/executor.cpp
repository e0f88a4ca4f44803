/*
 * Runs queued jobs on threads in two ways. Each job arrives wrapped in a context whose execute()
 * hands it to JobQueueImpl::executeJob(), so this code decides when and on which thread a job
 * runs, while the queue handles its counts and exceptions. Pool workers take jobs from m_waiting
 * themselves and also add or end threads until their number matches m_target. The async executor's
 * pump starts a std::async task per job, and a finished task reports its id so that another thread
 * can release its future. In both, flush() drains waiting jobs even after stop(), so an owner can
 * stop, flush as cancelled and then deactivate.
 */
#include "concurrent/impl/executor.h"

#include <system_error>

#include "concurrent/impl/job_queue_impl.h"
#include "concurrent/logger.h"

namespace kelv::concurrent::impl {

void ExecutorBase::setThreadNamePrefix(const char* prefix) {
  std::lock_guard lock(m_lock);
  if (prefix != nullptr) {
    m_prefix = std::string(prefix);
  } else {
    m_prefix.reset();
  }
  // Threads rename themselves by comparing this counter with the version they last applied. A null
  // prefix raises it too, but nameThreadLocked() then leaves their current name in place.
  ++m_prefixVersion;
}

void ExecutorBase::nameThreadLocked(const std::string& suffix) {
  if (m_prefix) utils::setThreadName((*m_prefix + suffix).c_str());
}

void PoolJobContext::execute() {
  if (!m_job) {
    s_logger->logMessage(LogLevel::Error,
                         "PoolJobContext: execute job failed due to missing job. \n");
    return;
  }
  // Moving the job out means a context runs it at most once. The cancelled flag is read here, so
  // marking a context has no effect once its job has started.
  m_queue.executeJob(std::move(m_job), m_cancelled);
}

void AsyncJobContext::execute() {
  if (!m_job) {
    s_logger->logMessage(LogLevel::Error,
                         "AsyncJobContext: execute job failed due to missing job. \n");
    return;
  }
  m_queue.executeJob(std::move(m_job), m_cancelled);
}

// ---- pool ------------------------------------------------------------------------------------

ExecutorPool::~ExecutorPool() {
  // The owner deactivates first; doing it again here only guards against joining live workers.
  deactivate();
  stop();
  // Joining under the lock cannot deadlock: deactivate() returned with a thread count of 0, and a
  // worker lowers that count in its last locked section.
  std::lock_guard lock(m_lock);
  for (auto& thread : m_threads) {
    if (thread.joinable()) {
      thread.join();
    } else {
      s_logger->logMessage(LogLevel::Error, "PoolJobContext: workerThread is not joinable. \n");
    }
  }
}

void ExecutorPool::wakeIdleWorkersLocked() {
  for (IdleWorker* idle : m_idleWorkers) {
    // The condition lives on the worker's stack, so it is notified under the lock: the worker
    // cannot leave its wait and destroy it before the lock is free.
    idle->woken = true;
    idle->wake.notify_one();
  }
  m_idleWorkers.clear();
}

void ExecutorPool::wakeEveryoneLocked() {
  wakeIdleWorkersLocked();
  m_stateChanged.notify_all();
}

// Starts one thread, which brings up the others. With a size of 3, the first worker finds 1 < 3
// and starts the second, then finds 2 < 3 and starts the third before it can go idle.
void ExecutorPool::activate() {
  std::unique_lock lock(m_lock);
  if (m_target != 0) return;
  m_target = m_maxConcurrent;
  adjustThreadPoolLocked();
  m_stateChanged.wait(lock, [this] { return m_threadCount == m_target; });
}

void ExecutorPool::adjustThreadPoolLocked() {
  if (m_threadCount >= m_target) return;
  ++m_threadCount;
  wakeEveryoneLocked();
  try {
    m_threads.emplace_back([this] { workerThread(); });
  } catch (...) {
    --m_threadCount;
    wakeEveryoneLocked();
    throw;
  }
}

void ExecutorPool::workerThread() {
  s_threadWatcher->enterThread();
  std::unique_lock lock(m_lock);
  // One behind the current version, so that the first pass through the loop names the thread.
  std::uint64_t seenVersion = m_prefixVersion - 1;
  std::string suffix = "-";
  suffix += std::to_string(m_nextWorkerIndex++);
  if (m_threadCount <= m_target) {
    for (;;) {
      if (m_threadCount < m_target) {
        try {
          adjustThreadPoolLocked();
        } catch (const std::system_error&) {
          // The pool stays smaller; the next change of size tries again.
        }
      }
      if (m_prefixVersion != seenVersion) {
        seenVersion = m_prefixVersion;
        nameThreadLocked(suffix);
      }
      if (m_target != 0) {
        // A surplus (thread count above target) wakes idle workers too, so that a shrunk pool
        // never runs more jobs at once than its new size.
        IdleWorker idle;
        while (m_threadCount == m_target && !canTakeJobLocked() && m_prefixVersion == seenVersion) {
          // Whoever wakes this worker takes it off the idle stack first.
          idle.woken = false;
          m_idleWorkers.push_back(&idle);
          idle.wake.wait(lock, [&] { return idle.woken; });
        }
      }
      // A new name comes first: no job may run under the old one once the prefix has changed.
      if (m_prefixVersion != seenVersion) continue;
      // Just the surplus leaves, as the count is lowered before the lock is released. Going from 4
      // to 2, one worker sees 4 > 2 and leaves, the next sees 3 > 2 and leaves, and a third sees 2
      // and stays.
      if (m_threadCount > m_target) break;
      if (canTakeJobLocked()) {
        auto context = std::move(m_waiting.front());
        m_waiting.pop_front();
        // Raised in the same locked section as the pop; otherwise flush() could see an empty queue
        // and nothing executing while this job was about to run.
        ++m_executing;
        lock.unlock();
        context->execute();
        context.reset();
        lock.lock();
        --m_executing;
        // Only flush() waits for a job to finish; the workers do not.
        m_stateChanged.notify_all();
      }
    }
  }
  --m_threadCount;
  wakeEveryoneLocked();
  lock.unlock();
  s_threadWatcher->exitThread();
}

void ExecutorPool::start() {
  std::lock_guard lock(m_lock);
  m_running = true;
  wakeIdleWorkersLocked();
}

void ExecutorPool::stop() {
  std::lock_guard lock(m_lock);
  // Running jobs go on and waiting ones stay queued. This does not wait for either.
  m_running = false;
}

void ExecutorPool::flush(bool cancel) {
  std::unique_lock lock(m_lock);
  if (cancel) {
    for (auto& context : m_waiting) context->markAsCancelled();
  }
  // Workers take jobs while a flush runs even when the pool is stopped; counting flushes rather
  // than toggling the running flag keeps a concurrent stop() or second flush from stranding jobs.
  ++m_flushes;
  wakeIdleWorkersLocked();
  m_stateChanged.wait(lock, [this] { return m_waiting.empty() && m_executing == 0; });
  --m_flushes;
  m_stateChanged.notify_all();
}

// Ends the workers without draining m_waiting, so waiting jobs must be flushed first. Jobs already
// running finish, since their workers leave only afterwards.
void ExecutorPool::deactivate() {
  std::unique_lock lock(m_lock);
  m_target = 0;
  m_running = false;
  wakeEveryoneLocked();
  m_stateChanged.wait(lock, [this] { return m_threadCount == 0; });
}

void ExecutorPool::enqueueJob(std::unique_ptr<Job> job) {
  auto context = std::make_unique<PoolJobContext>(m_queue, std::move(job));
  std::lock_guard lock(m_lock);
  // A worker woken while the pool is stopped finds no job it may take and goes idle again.
  m_waiting.push_back(std::move(context));
  // One job, one worker: the one that went idle last, so that a trickle of jobs keeps running on
  // the same few threads. A worker that finishes its job takes the next one before it sleeps.
  if (!m_idleWorkers.empty()) {
    IdleWorker* idle = m_idleWorkers.back();
    m_idleWorkers.pop_back();
    idle->woken = true;
    idle->wake.notify_one();
  }
}

std::uint64_t ExecutorPool::queuedJobsNow() {
  std::lock_guard lock(m_lock);
  return m_waiting.size();
}

void ExecutorPool::setMaxConcurrent(unsigned long n) {
  if (n == 0) return;
  std::lock_guard lock(m_lock);
  // Before activation the size is only remembered for activate(). On an active pool, growth starts
  // one thread here and the workers add the rest.
  m_maxConcurrent = n;
  if (m_target == 0) return;
  m_target = n;
  wakeEveryoneLocked();
  adjustThreadPoolLocked();
}

void ExecutorPool::setThreadNamePrefix(const char* prefix) {
  ExecutorBase::setThreadNamePrefix(prefix);
  std::lock_guard lock(m_lock);
  wakeIdleWorkersLocked();
}

// ---- async -----------------------------------------------------------------------------------

ExecutorAsync::~ExecutorAsync() { stop(); }

void ExecutorAsync::start() {
  std::lock_guard lock(m_lock);
  if (m_active) return;
  m_active = true;
  m_pumping = true;
  // stop() moves the pump thread out of m_pump, so a later start() finds it not joinable and
  // creates a new one.
  if (!m_pump.joinable()) m_pump = std::thread([this] { pumpThread(); });
  m_wakeUp.notify_all();
}

void ExecutorAsync::pumpThread() {
  s_threadWatcher->enterThread();
  std::unique_lock lock(m_lock);
  std::uint64_t seenVersion = m_prefixVersion - 1;
  for (;;) {
    if (!m_active) break;
    reapJobFuturesLocked();
    if (m_pumping && tryToRunJobLocked()) continue;
    if (m_prefixVersion != seenVersion) {
      seenVersion = m_prefixVersion;
      nameThreadLocked("-pump");
    }
    // No predicate is needed: after any wake-up, even a spurious one, the loop checks everything
    // again from the top.
    m_wakeUp.wait(lock);
  }
  lock.unlock();
  s_threadWatcher->exitThread();
}

bool ExecutorAsync::tryToRunJobLocked() {
  if (m_waiting.empty() || m_executing >= m_maxConcurrent) return false;
  std::shared_ptr<AsyncJobContext> context = m_waiting.front();
  const std::uint64_t id = context->jobId();
  // The new task blocks on m_lock in taskBody() until the caller releases it, so its future is in
  // m_runningTasks before it can report itself finished. If std::async throws, nothing has changed
  // yet and the job is still first in the queue.
  std::future<void> task =
      std::async(std::launch::async, [this, context]() mutable { taskBody(std::move(context)); });
  ++m_executing;
  m_runningTasks[id] = std::move(task);
  m_wakeUp.notify_all();
  m_waiting.pop_front();
  return true;
}

void ExecutorAsync::taskBody(std::shared_ptr<AsyncJobContext> context) {
  s_threadWatcher->enterThread();
  const std::uint64_t id = context->jobId();
  {
    std::lock_guard lock(m_lock);
    std::string suffix = "-";
    suffix += std::to_string(id);
    suffix += '-';
    suffix += context->jobTag();
    nameThreadLocked(suffix);
  }
  context->execute();
  {
    std::lock_guard lock(m_lock);
    // The task cannot erase its own future, because destroying a future from std::async waits for
    // the task to end. It leaves its id for reapJobFuturesLocked(), and its slot in m_executing
    // stays taken until then.
    m_finishedIds.push_back(id);
    m_wakeUp.notify_all();
  }
  s_threadWatcher->exitThread();
  context.reset();
}

void ExecutorAsync::reapJobFuturesLocked() {
  while (!m_finishedIds.empty()) {
    const std::uint64_t id = m_finishedIds.front();
    m_finishedIds.pop_front();
    --m_executing;
    if (auto it = m_runningTasks.find(id); it != m_runningTasks.end()) {
      // A short wait even under the lock: the task reported its id in its last locked section and
      // has only its exit steps left.
      it->second.wait();
      m_runningTasks.erase(it);
    }
  }
}

void ExecutorAsync::stop() {
  std::thread pump;
  {
    std::unique_lock lock(m_lock);
    m_active = false;
    m_pumping = false;
    m_wakeUp.notify_all();
    // Taken out here but joined after the lock is released, because the pump needs the lock to see
    // that m_active is false.
    pump = std::move(m_pump);
    reapJobFuturesLocked();
    while (!m_runningTasks.empty()) {
      m_wakeUp.wait(lock);
      reapJobFuturesLocked();
    }
  }
  if (pump.joinable()) pump.join();
}

void ExecutorAsync::flush(bool cancel) {
  std::unique_lock lock(m_lock);
  if (cancel) {
    for (auto& context : m_waiting) context->markAsCancelled();
  }
  if (m_active) {
    // The flushing thread starts the jobs itself, which also works when no pump exists. The pump
    // is held back from starting jobs meanwhile, though it may still reap finished ones.
    m_pumping = false;
    m_wakeUp.notify_all();
  }
  while (!m_waiting.empty()) {
    if (tryToRunJobLocked()) continue;
    reapJobFuturesLocked();
    while (!m_waiting.empty() && m_executing >= m_maxConcurrent) {
      m_wakeUp.wait(lock);
      reapJobFuturesLocked();
    }
  }
  reapJobFuturesLocked();
  while (!m_runningTasks.empty()) {
    m_wakeUp.wait(lock);
    reapJobFuturesLocked();
  }
  if (m_active) {
    m_pumping = true;
    m_wakeUp.notify_all();
  }
}

void ExecutorAsync::enqueueJob(std::unique_ptr<Job> job) {
  auto context = std::make_shared<AsyncJobContext>(m_queue, std::move(job));
  std::lock_guard lock(m_lock);
  m_waiting.push_back(std::move(context));
  if (m_pumping) m_wakeUp.notify_all();
}

std::uint64_t ExecutorAsync::queuedJobsNow() {
  std::lock_guard lock(m_lock);
  return m_waiting.size();
}

void ExecutorAsync::setMaxConcurrent(unsigned long n) {
  std::lock_guard lock(m_lock);
  // Lowering the limit interrupts nothing. Going from 4 to 2 with four tasks running, the next job
  // starts once three have been reaped, as 1 < 2.
  m_maxConcurrent = n;
  if (m_pumping) m_wakeUp.notify_all();
}

void ExecutorAsync::setThreadNamePrefix(const char* prefix) {
  ExecutorBase::setThreadNamePrefix(prefix);
  std::lock_guard lock(m_lock);
  m_wakeUp.notify_all();
}

}  // namespace kelv::concurrent::impl
