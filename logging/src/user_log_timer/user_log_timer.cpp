/*
 * Runs a named countdown by wrapping a single-shot timer and remembering its start time, its
 * length and whether it was stopped. Start makes a new timer object for each countdown, while Stop
 * marks and halts the current one but keeps it. The queries combine the timer's running state with
 * that mark to tell running, stopped and run out apart.
 */
#include "user_log_timer/user_log_timer.h"

#include <utility>

#include "timer/timer.h"

namespace kelv::logging {

UserLogTimer::UserLogTimer(std::function<void()> callback, const std::string& name)
    : m_callback(std::move(callback)), m_name(name) {}

UserLogTimer::~UserLogTimer() { Stop(); }

void UserLogTimer::Start(std::uint64_t seconds) {
  std::shared_ptr<utils::timer::Timer> discarded;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_timer && m_timer->IsRunning()) return;
    discarded = std::move(m_timer);
    std::function<void()> callback = m_callback ? m_callback : [] {};
    m_timer = utils::timer::SingleShotTimer::CreateSingleShotWithInterval(
        std::chrono::milliseconds(seconds * 1000), std::move(callback), m_name, true);
    m_start = std::chrono::steady_clock::now();
    m_seconds = seconds;
    m_stopped = false;
  }
  // The discarded countdown has ended; its thread is joined here, outside the lock.
  discarded.reset();
}

void UserLogTimer::Stop() {
  std::shared_ptr<utils::timer::Timer> timer;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_timer) return;
    m_stopped = true;
    // The copied pointer keeps the timer alive during the wait, even if another thread's Start
    // replaces m_timer meanwhile.
    timer = m_timer;
  }
  timer->Stop();
}

void UserLogTimer::Restart(std::uint64_t seconds) {
  // The two steps are not one atomic operation: if another thread starts a countdown in between,
  // the Start here finds it running and leaves it with its own length.
  Stop();
  Start(seconds);
}

std::uint64_t UserLogTimer::ElapsedSeconds() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_timer || m_stopped || !m_timer->IsRunning()) return 0;
  const auto elapsed = std::chrono::steady_clock::now() - m_start;
  // The division drops the fraction: 1.9 seconds, or 1900000000 ns, gives 1.
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 1000000000);
}

bool UserLogTimer::HasRunOut() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_timer && !m_stopped && !m_timer->IsRunning();
}

std::uint64_t UserLogTimer::IntervalSeconds() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_seconds;
}

}  // namespace kelv::logging
