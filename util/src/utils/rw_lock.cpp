/*
 * Passes each request on to one std::shared_mutex, which the guards, as friends, lock in their
 * constructors and unlock in their destructors, so a guard pairs its modes itself while callers of
 * Release must repeat the flag they acquired with.
 */
#include "utils/rw_lock.h"

namespace kelv::util {

bool rw_lock::TryAcquire(bool shared) noexcept {
  return shared ? m_lock.try_lock_shared() : m_lock.try_lock();
}

void rw_lock::Acquire(bool shared) {
  if (shared) {
    m_lock.lock_shared();
  } else {
    m_lock.lock();
  }
}

void rw_lock::Release(bool shared) noexcept {
  if (shared) {
    m_lock.unlock_shared();
  } else {
    m_lock.unlock();
  }
}

reader_lock_guard::reader_lock_guard(rw_lock& lock) : m_lock(lock) { m_lock.m_lock.lock_shared(); }
reader_lock_guard::~reader_lock_guard() { m_lock.m_lock.unlock_shared(); }

writer_lock_guard::writer_lock_guard(rw_lock& lock) : m_lock(lock) { m_lock.m_lock.lock(); }
writer_lock_guard::~writer_lock_guard() { m_lock.m_lock.unlock(); }

}  // namespace kelv::util
