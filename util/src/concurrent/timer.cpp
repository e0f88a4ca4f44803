/*
 * Runs a callback once after a delay, on a thread that shares ownership of its timer state.
 * Stopping replaces the state with an idle copy under the timer's lock, then ends the old one, so
 * the timer can be started again at once. A state is used for one start only: it keeps its thread
 * object after firing, and a second start throws until a stop.
 */
#include "concurrent/timer.h"

#include <stdexcept>

namespace kelv::concurrent {

Timer::Timer() : m_impl(std::make_shared<TimerImpl>(nullptr)) {}

Timer::~Timer() { m_impl->finish(true); }

void Timer::setCallback(std::function<void()> callback) {
  std::lock_guard lock(m_lock);
  m_impl->setCallback(std::move(callback));
}

void Timer::start(const std::chrono::milliseconds& delay) {
  std::lock_guard lock(m_lock);
  m_impl->start(delay);
}

void Timer::stop() { stop(true); }

void Timer::stopWithoutWaiting() { stop(false); }

void Timer::stop(bool wait) {
  std::shared_ptr<TimerImpl> old;
  {
    std::lock_guard lock(m_lock);
    old = m_impl;
    m_impl = old->clone();
  }
  // Runs outside the lock, since a join may wait for a callback that itself uses this timer.
  old->finish(wait);
}

void Timer::TimerImpl::setCallback(std::function<void()> callback) {
  std::lock_guard lock(m_lock);
  m_callback = std::move(callback);
}

void Timer::TimerImpl::start(const std::chrono::milliseconds& delay) {
  if (m_thread) throw std::runtime_error("Timer already started");
  // Set before the thread exists; otherwise the new thread could read false and quit without
  // calling back.
  m_running = true;
  try {
    m_thread = std::make_unique<std::thread>(&TimerImpl::threadFunction, shared_from_this(), delay);
  } catch (...) {
    m_running = false;
    throw;
  }
}

std::shared_ptr<Timer::TimerImpl> Timer::TimerImpl::clone() {
  std::lock_guard lock(m_lock);
  return std::make_shared<TimerImpl>(m_callback);
}

void Timer::TimerImpl::finish(bool wait) {
  if (!m_thread) return;
  {
    // Changing the flag under the mutex keeps the notification from falling between the waiter's
    // test and its sleep.
    std::lock_guard lock(m_lock);
    m_running = false;
  }
  m_wakeUp.notify_all();
  if (!m_thread->joinable()) return;
  // A thread cannot join itself, so a callback that stops its own timer detaches it.
  if (!wait || m_thread->get_id() == std::this_thread::get_id()) {
    m_thread->detach();
  } else {
    m_thread->join();
  }
}

void Timer::TimerImpl::threadFunction(std::shared_ptr<TimerImpl> self,
                                      const std::chrono::milliseconds& delay) {
  self->timerLoop(delay);
}

void Timer::TimerImpl::timerLoop(const std::chrono::milliseconds& delay) {
  std::function<void()> callback;
  {
    std::unique_lock lock(m_lock);
    const auto deadline = std::chrono::steady_clock::now() + delay;
    m_wakeUp.wait_until(lock, deadline, [this] { return !m_running; });
    if (!m_running) return;
    // Copied at expiry, so a callback set during the wait is the one used, and it is called
    // without the lock.
    callback = m_callback;
  }
  if (callback) callback();
}

}  // namespace kelv::concurrent
