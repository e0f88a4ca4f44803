/*
 * Wraps a std::shared_mutex with scoped guards, counts users under a mutex, and names threads
 * through the compat layer. A ReferenceHolder adds one count when built and gives it back when
 * destroyed; every change wakes the threads in WaitForZero, which test the count again under the
 * same mutex.
 */
#include "utils/threading.h"

#include <stdexcept>

#include "compat/core/thread_name.h"

namespace utils::threading {

bool RWLock::TryAcquire(bool shared) noexcept {
  return shared ? m_lock.try_lock_shared() : m_lock.try_lock();
}

void RWLock::Acquire(bool shared) noexcept {
  if (shared) {
    m_lock.lock_shared();
  } else {
    m_lock.lock();
  }
}

void RWLock::Release(bool shared) noexcept {
  if (shared) {
    m_lock.unlock_shared();
  } else {
    m_lock.unlock();
  }
}

ReaderLockGuard::ReaderLockGuard(RWLock& lock) noexcept : m_lock(lock) {
  m_lock.m_lock.lock_shared();
}
ReaderLockGuard::~ReaderLockGuard() { m_lock.m_lock.unlock_shared(); }

WriterLockGuard::WriterLockGuard(RWLock& lock) noexcept : m_lock(lock) { m_lock.m_lock.lock(); }
WriterLockGuard::~WriterLockGuard() { m_lock.m_lock.unlock(); }

void ReferenceCounter::Increment() {
  std::lock_guard lock(m_mutex);
  ++m_count;
  m_condition.notify_all();
}

void ReferenceCounter::Decrement() {
  std::lock_guard lock(m_mutex);
  // Tested before the subtraction because the unsigned count would wrap from 0 to its maximum.
  // IsZero() would lock m_mutex a second time here.
  if (IsZero_()) throw std::out_of_range("Attempt to decrement past zero.");
  --m_count;
  m_condition.notify_all();
}

void ReferenceCounter::WaitForZero() {
  std::unique_lock lock(m_mutex);
  // wait releases the mutex while sleeping, so counts can change, and the predicate sends a wakeup
  // at a nonzero count back to waiting.
  m_condition.wait(lock, [this] { return IsZero_(); });
}

bool ReferenceCounter::WaitForZero(const std::chrono::milliseconds& limit) {
  // One fixed deadline, so repeated wakeups do not start the limit afresh.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(m_mutex);
  for (;;) {
    if (IsZero_()) return true;
    // The mutex is held again after a timeout, so a count that reached zero right at the deadline
    // still returns true.
    if (m_condition.wait_until(lock, deadline) == std::cv_status::timeout) return IsZero_();
  }
}

bool ReferenceCounter::IsZero() {
  std::lock_guard lock(m_mutex);
  return IsZero_();
}

bool ReferenceCounter::IsZero_() const { return m_count == 0; }

std::shared_ptr<utils::threading::ReferenceHolder> ReferenceCounter::ReferenceHolder() {
  // The qualifier is needed because the plain name means this method inside the class.
  return threading::ReferenceHolder::CreateShared(*this);
}

ReferenceHolder::ReferenceHolder(ReferenceCounter& counter) : m_counter(counter) {
  m_counter.Increment();
}

ReferenceHolder::~ReferenceHolder() {
  // Fails only when someone decremented a count they never took; a destructor must not throw.
  try {
    m_counter.Decrement();
  } catch (const std::out_of_range&) {
  }
}

std::shared_ptr<ReferenceHolder> ReferenceHolder::CreateShared(ReferenceCounter& counter) {
  return std::make_shared<ReferenceHolder>(counter);
}

void SetThreadName(const std::string& name) {
  if (!kelv::compat::set_thread_name(name)) throw std::runtime_error("Failure setting thread name");
}

std::string GetThreadName() { return kelv::compat::thread_name(); }

}  // namespace utils::threading
