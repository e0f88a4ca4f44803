#include "concurrent/dp_queue.h"

#include <algorithm>
#include <thread>

#include "concurrent/impl/dp_queue_impl.h"
#include "concurrent/logger.h"

namespace kelv::concurrent {

namespace {

bool dueLater(const std::unique_ptr<DelayedJob>& a, const std::unique_ptr<DelayedJob>& b) {
  return *a < *b;
}

std::unique_ptr<DelayedJob> popEarliest(std::vector<std::unique_ptr<DelayedJob>>& heap) {
  std::pop_heap(heap.begin(), heap.end(), dueLater);
  auto job = std::move(heap.back());
  heap.pop_back();
  return job;
}

// The queue whose job this thread is running, if any.
thread_local const DpQueueImpl* t_runningQueue = nullptr;

// Marks the thread as running one of the queue's jobs for the function's duration.
std::function<void(bool)> markedAsRunning(const DpQueueImpl* queue,
                                          std::function<void(bool)> function) {
  return [queue, function = std::move(function)](bool cancelled) {
    const DpQueueImpl* outer = t_runningQueue;
    t_runningQueue = queue;
    struct Restore {
      const DpQueueImpl* outer;
      ~Restore() { t_runningQueue = outer; }
    } restore{outer};
    function(cancelled);
  };
}

}  // namespace

// The timer's threads reach the queue only through the gate, and only while the queue exists.
// Timer threads may be detached (stops made under the delay lock never wait for them); the
// destructor closes the gate first, waiting for a callback in progress, so no late callback
// touches a dying queue and the queue is never destroyed on a timer thread.
struct DpQueueImpl::TimerGate {
  std::mutex lock;
  DpQueueImpl* queue = nullptr;
};

DpQueueImpl::DpQueueImpl()
    : JobQueueImpl(JobQueue::Created, JobQueue::Pool), m_gate(std::make_shared<TimerGate>()) {}

std::shared_ptr<DpQueueImpl> DpQueueImpl::create(const std::string& name, int threads) {
  std::shared_ptr<DpQueueImpl> queue(new DpQueueImpl());
  queue->setThreadNamePrefix(name.c_str());
  const int workers = threads == 0 ? 1 : std::min(threads, 8);
  queue->setLimit(JobQueue::MaxConcurrent, static_cast<unsigned long>(static_cast<long>(workers)));
  queue->activate();
  queue->start();
  {
    std::lock_guard lock(queue->m_gate->lock);
    queue->m_gate->queue = queue.get();
  }
  queue->m_timer.setCallback([gate = queue->m_gate] {
    std::lock_guard lock(gate->lock);
    if (gate->queue != nullptr) gate->queue->checkWaitingJobsInDelayQueue();
  });
  return queue;
}

DpQueueImpl::~DpQueueImpl() {
  {
    std::lock_guard lock(m_gate->lock);
    m_gate->queue = nullptr;
  }
  m_timer.stop();
  _deactivateDelayQueue();
  deactivate();
}

void DpQueueImpl::_deactivateDelayQueue() {
  std::vector<std::unique_ptr<DelayedJob>> pending;
  {
    std::lock_guard lock(m_delayLock);
    while (!m_delayList.empty()) pending.push_back(popEarliest(m_delayList));
  }
  // Run as the queue runs any job: counted, and a throw becomes a crash record instead of
  // leaving the destructor.
  for (auto& job : pending) executeJob(std::move(job), true);
}

void DpQueueImpl::async(const std::function<void(bool)>& function) {
  enqueueJobOrThrow(createJob<impl::LambdaJob>(markedAsRunning(this, function), std::string()));
}

std::string DpQueueImpl::asyncAfter(const std::chrono::milliseconds& delay,
                                    const std::function<void(bool)>& function,
                                    const std::string& tag) {
  std::lock_guard lock(m_delayLock);
  reserveDelayedJob();
  const auto due = std::chrono::steady_clock::now() + delay;
  const bool restart = m_delayList.empty() || due < m_delayList.front()->due;
  // Never wait for a timer thread here: its callback may be waiting for this very lock.
  if (restart) m_timer.stopWithoutWaiting();
  auto job = std::make_unique<DelayedJob>(tag, due, markedAsRunning(this, function));
  std::string result = job->tag;
  m_delayList.push_back(std::move(job));
  std::push_heap(m_delayList.begin(), m_delayList.end(), dueLater);
  if (restart) m_timer.start(delay);
  return result;
}

void DpQueueImpl::checkWaitingJobsInDelayQueue() {
  std::lock_guard lock(m_delayLock);
  const auto now = std::chrono::steady_clock::now();
  while (!m_delayList.empty() && now >= m_delayList.front()->due) {
    auto job = popEarliest(m_delayList);
    // The slot the job held passes to the queued job in one step: moving cannot hit the limit.
    enqueueReservedJob(createJob<impl::LambdaJob>(std::move(job->function), job->tag));
  }
  m_timer.stopWithoutWaiting();
  if (!m_delayList.empty()) {
    m_timer.start(
        std::chrono::duration_cast<std::chrono::milliseconds>(m_delayList.front()->due - now));
  }
  m_idleSignal.notify_all();
}

void DpQueueImpl::flushJobs() {
  std::lock_guard serial(m_flushJobsLock);
  // Neither the wait nor the flush holds the delay lock, so jobs may schedule and withdraw
  // delayed work meanwhile; what they add is waited for by the next round.
  for (;;) {
    {
      std::unique_lock lock(m_delayLock);
      m_idleSignal.wait(lock, [this] { return m_delayList.empty(); });
    }
    flush();
    std::lock_guard lock(m_delayLock);
    if (m_delayList.empty() && isIdle()) return;
  }
}

bool DpQueueImpl::removeDelayedJob(const std::string& tag) {
  std::vector<std::unique_ptr<DelayedJob>> dropped;
  {
    std::lock_guard lock(m_delayLock);
    auto kept =
        std::partition(m_delayList.begin(), m_delayList.end(),
                       [&](const std::unique_ptr<DelayedJob>& job) { return job->tag != tag; });
    for (auto it = kept; it != m_delayList.end(); ++it) {
      dropped.push_back(std::move(*it));
      releaseDelayedJob();
    }
    m_delayList.erase(kept, m_delayList.end());
    std::make_heap(m_delayList.begin(), m_delayList.end(), dueLater);
    if (m_delayList.empty()) m_idleSignal.notify_all();
  }
  // Destroyed outside the lock: a function's captures may call back into the queue.
  return !dropped.empty();
}

JobQueue::Statistics DpQueueImpl::getDpQueueStatistics() { return snapStatistics(false); }

std::size_t DpQueueImpl::getNumberOfDelayedJobs() {
  std::lock_guard lock(m_delayLock);
  return m_delayList.size();
}

DpQueue::DpQueue(const std::string& name, int threads)
    : m_impl(DpQueueImpl::create(name, threads)) {}

DpQueue::~DpQueue() {
  // A job may drop the last reference to its own queue (it took the background queue just as
  // dpShutdown let go of it). Stopping the queue waits for its jobs, this one included, so the
  // queue is taken down on a thread of its own once the job has returned.
  if (t_runningQueue != nullptr && t_runningQueue == m_impl.get()) {
    std::thread([impl = std::move(m_impl)]() mutable { impl.reset(); }).detach();
  }
}

void DpQueue::async(const std::function<void(bool)>& function) { m_impl->async(function); }

std::string DpQueue::asyncAfter(const std::chrono::milliseconds& delay,
                                const std::function<void(bool)>& function, const std::string& tag) {
  return m_impl->asyncAfter(delay, function, tag);
}

void DpQueue::waitForIdle() { m_impl->flushJobs(); }
bool DpQueue::removeDelayedJob(const std::string& tag) { return m_impl->removeDelayedJob(tag); }
JobQueue::Statistics DpQueue::getDpQueueStatistics() { return m_impl->getDpQueueStatistics(); }
std::size_t DpQueue::getNumberOfDelayedJobs() { return m_impl->getNumberOfDelayedJobs(); }

// ---- the background queue ----------------------------------------------------------------

std::shared_ptr<DpQueue> s_backgroundQueue;
std::mutex s_backgroundQueueMutex;

namespace {
// Serialises dpShutdown calls; held while the queue flushes, unlike s_backgroundQueueMutex, so
// that jobs can still reach the queue through the free functions meanwhile.
std::mutex s_shutdownMutex;
}  // namespace

void dpInitialize() {
  std::lock_guard lock(s_backgroundQueueMutex);
  if (!s_backgroundQueue) s_backgroundQueue = std::make_shared<DpQueue>("background", 8);
}

void dpShutdown(bool flush) {
  std::lock_guard serial(s_shutdownMutex);
  std::shared_ptr<DpQueue> queue = dpBackgroundQueue();
  if (!queue) {
    impl::s_logger->logMessage(impl::LogLevel::Error,
                               "dpShutdown : No background queue to reset. \n");
    return;
  }
  if (flush) queue->waitForIdle();
  {
    std::lock_guard lock(s_backgroundQueueMutex);
    if (s_backgroundQueue == queue) s_backgroundQueue.reset();
  }
  // Normally the last holder: the queue is destroyed here, before dpShutdown returns.
  queue.reset();
}

std::shared_ptr<DpQueue> dpBackgroundQueue() {
  std::lock_guard lock(s_backgroundQueueMutex);
  return s_backgroundQueue;
}

void dpAsync(const std::function<void(bool)>& function) { dpAsync(dpBackgroundQueue(), function); }

void dpAsync(std::shared_ptr<DpQueue> queue, const std::function<void(bool)>& function) {
  if (!queue) {
    impl::s_logger->logMessage(impl::LogLevel::Error,
                               "dpAsync: enqueue job failed due to missing queue. \n");
    return;
  }
  queue->async(function);
}

bool dpRemoveDelayedJob(const std::string& tag) {
  auto queue = dpBackgroundQueue();
  return queue ? queue->removeDelayedJob(tag) : false;
}

}  // namespace kelv::concurrent
