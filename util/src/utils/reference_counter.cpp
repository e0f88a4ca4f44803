/*
 * Counts users under a mutex and wakes the waiting threads at each change of the count. A holder
 * ties one count to an object's lifetime, incrementing in its constructor and decrementing in its
 * destructor.
 */
#include "utils/reference_counter.h"

#include <stdexcept>

namespace kelv::util {

void reference_counter::increment() {
  std::lock_guard lock(m_mutex);
  ++m_count;
  m_condition.notify_all();
}

void reference_counter::decrement() {
  std::lock_guard lock(m_mutex);
  // The count is unsigned, so going below zero would wrap to a huge number and leave waiters
  // blocked.
  if (_is_zero()) throw std::out_of_range("Attempt to decrement past zero.");
  --m_count;
  m_condition.notify_all();
}

void reference_counter::wait_for_zero() {
  std::unique_lock lock(m_mutex);
  m_condition.wait(lock, [this] { return _is_zero(); });
}

bool reference_counter::wait_for_zero(const std::chrono::milliseconds& limit) {
  std::unique_lock lock(m_mutex);
  if (_is_zero()) return true;
  if (limit <= std::chrono::milliseconds::zero()) return false;
  // Without a predicate, a drop from 2 to 1 also ends the wait, hence the fresh look at the count.
  m_condition.wait_for(lock, limit);
  return _is_zero();
}

bool reference_counter::is_zero() {
  std::lock_guard lock(m_mutex);
  return _is_zero();
}

bool reference_counter::_is_zero() { return m_count == 0; }

std::shared_ptr<kelv::util::reference_holder> reference_counter::reference_holder() {
  // The qualification is needed because the member function's name hides the class here.
  return util::reference_holder::create_shared(*this);
}

reference_holder::reference_holder(reference_counter& counter) : m_counter(counter) {
  m_counter.increment();
}

reference_holder::~reference_holder() {
  // Fails only when someone decremented a count they never took; a destructor must not throw.
  try {
    m_counter.decrement();
  } catch (const std::out_of_range&) {
  }
}

std::shared_ptr<reference_holder> reference_holder::create_shared(reference_counter& counter) {
  return std::make_shared<reference_holder>(counter);
}

}  // namespace kelv::util
