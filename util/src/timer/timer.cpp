#include "timer/timer.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <utility>

#include "log/log.h"
#include "utils/threading.h"

namespace utils::timer {

namespace {

using Clock = std::chrono::steady_clock;

std::int64_t ticks(Clock::time_point time) { return time.time_since_epoch().count(); }

}  // namespace

// The state of one run. A run's thread holds a shared pointer to it, so a Stop or restart can
// swap in a fresh state and leave the old one to its thread.
class Timer::impl : public std::enable_shared_from_this<impl> {
 public:
  impl(const std::chrono::milliseconds& interval, std::function<void()> callback, std::string name,
       bool singleShot)
      : m_interval(interval), m_callback(std::move(callback)), m_name(std::move(name)) {
    m_shots = singleShot ? 0 : -1;
  }

  std::shared_ptr<impl> Clone() {
    std::lock_guard lock(m_mutex);
    return std::make_shared<impl>(m_interval, m_callback, m_name, m_shots >= 0);
  }

  bool HasThread() const { return m_thread != nullptr; }
  bool OnOwnThread() const { return m_thread && m_thread->get_id() == std::this_thread::get_id(); }
  std::thread::id ThreadId() const { return m_thread ? m_thread->get_id() : std::thread::id(); }

  // From the callback: one more firing of a single-shot timer; a periodic one is unaffected.
  void AddShot() {
    int shots = m_shots;
    while (shots >= 0 && !m_shots.compare_exchange_weak(shots, shots + 1)) {
    }
  }

  // Starts a run on a state that has no thread yet.
  void Start(const std::chrono::milliseconds& interval) {
    if (m_shots >= 0) m_shots = 1;
    std::chrono::milliseconds current;
    {
      std::lock_guard lock(m_mutex);
      m_active = true;
      if (interval.count() != 0) m_interval = interval;
      current = m_interval;
    }
    m_nextDeadline = ticks(Clock::now() + current);
    // Running before the thread exists: a zero interval may end the run before this returns.
    m_running = true;
    try {
      m_thread = std::make_unique<std::thread>(&impl::ThreadMain, shared_from_this());
    } catch (...) {
      m_running = false;
      m_active = false;
      throw;
    }
  }

  // Ends the run: no further firing. Waits for the thread unless called on it.
  void Stop() {
    if (!m_thread) return;
    {
      std::lock_guard lock(m_mutex);
      m_active = false;
      if (m_shots >= 0) m_shots = 0;
    }
    m_condition.notify_all();
    if (!m_thread->joinable()) return;
    if (m_thread->get_id() == std::this_thread::get_id()) {
      m_thread->detach();
    } else {
      m_thread->join();
    }
  }

  void SetInterval(const std::chrono::milliseconds& interval) {
    std::lock_guard lock(m_mutex);
    m_interval = interval;
  }

  void SetSingleShot(bool singleShot) {
    if (singleShot && m_shots >= 0) return;
    m_shots = singleShot ? 0 : -1;
  }
  bool IsSingleShot() const { return m_shots >= 0; }
  bool IsRunning() const { return m_running; }

  std::chrono::milliseconds RemainingTime() const {
    if (!m_running) return std::chrono::milliseconds(0);
    const auto left = Clock::duration(m_nextDeadline - ticks(Clock::now()));
    return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(left),
                    std::chrono::milliseconds(0));
  }

 private:
  static void ThreadMain(std::shared_ptr<impl> self) { self->Loop(); }

  void Loop() {
    try {
      utils::threading::SetThreadName(m_name);
    } catch (const std::exception& e) {
      KELV_LOG_WARN("Timer \"%s\": the thread keeps its name: %s\n", m_name.c_str(), e.what());
    }
    for (;;) {
      std::chrono::milliseconds interval;
      {
        std::unique_lock lock(m_mutex);
        if (!m_active) break;
        interval = m_interval;
        m_condition.wait_until(lock, Clock::now() + interval, [this] { return !m_active; });
        if (!m_active) break;
      }
      if (m_callback) {
        m_nextDeadline = ticks(Clock::now() + interval);
        RunCallback();
      }
      int shots = m_shots;
      while (shots >= 1 && !m_shots.compare_exchange_weak(shots, shots - 1)) {
      }
      if (m_shots == 0) break;
    }
    m_running = false;
  }

  void RunCallback() {
    try {
      m_callback();
    } catch (const std::exception& e) {
      KELV_LOG_ERROR("Timer \"%s\": the callback threw: %s\n", m_name.c_str(), e.what());
    } catch (...) {
      KELV_LOG_ERROR("Timer \"%s\": the callback threw an exception of unknown type\n",
                     m_name.c_str());
    }
  }

  std::atomic<bool> m_running{false};
  std::atomic<std::int32_t> m_shots{-1};
  std::atomic<std::int64_t> m_nextDeadline{0};
  std::unique_ptr<std::thread> m_thread;
  std::chrono::milliseconds m_interval;  // guarded by m_mutex
  const std::function<void()> m_callback;
  const std::string m_name;
  std::mutex m_mutex;
  std::condition_variable m_condition;
  std::atomic<bool> m_active{false};
};

Timer::Timer(const std::chrono::milliseconds& interval, const std::function<void()>& callback,
             const std::string& name, bool autostart, bool singleShot)
    : m_impl(std::make_shared<impl>(interval, callback, name, singleShot)) {
  if (autostart) Start(std::chrono::milliseconds(0));
}

Timer::~Timer() {
  try {
    m_impl->Stop();
  } catch (...) {
    // join failed: nothing sensible is left to do in a destructor
  }
}

void Timer::Start(const std::chrono::milliseconds& interval) {
  std::unique_lock lock(m_mutex);
  if (m_impl->OnOwnThread()) {
    m_impl->AddShot();
    return;
  }
  const auto self = std::this_thread::get_id();
  for (;;) {
    if (std::find(m_endingThreads.begin(), m_endingThreads.end(), self) != m_endingThreads.end()) {
      // The callback of a run that a restart is ending: that restart starts the next run.
      return;
    }
    if (m_impl->HasThread()) {
      // Restart: a fresh state takes the old one's place; the old run is ended and waited for
      // without the timer's lock, so its callback can still call IsRunning or RemainingTime.
      // Exactly one firing is pending afterwards, however many were pending before.
      std::shared_ptr<impl> old = std::exchange(m_impl, m_impl->Clone());
      const std::thread::id ending = old->ThreadId();
      m_endingThreads.push_back(ending);
      lock.unlock();
      old->Stop();
      lock.lock();
      m_endingThreads.erase(std::find(m_endingThreads.begin(), m_endingThreads.end(), ending));
      m_runEnded.notify_all();
      continue;
    }
    if (!m_endingThreads.empty()) {
      // Another restart still waits for an old callback: no new run may overlap it.
      m_runEnded.wait(lock);
      continue;
    }
    m_impl->Start(interval);
    return;
  }
}

void Timer::Stop() {
  std::shared_ptr<impl> old;
  {
    std::lock_guard lock(m_mutex);
    old = std::exchange(m_impl, m_impl->Clone());
  }
  old->Stop();
}

void Timer::SetInterval(const std::chrono::milliseconds& interval) {
  std::lock_guard lock(m_mutex);
  m_impl->SetInterval(interval);
}

void Timer::SetSingleShot(bool singleShot) {
  std::lock_guard lock(m_mutex);
  if (m_impl->IsRunning())
    throw std::runtime_error("You cannot set the single shot property of a running timer!");
  m_impl->SetSingleShot(singleShot);
}

bool Timer::IsSingleShot() {
  std::lock_guard lock(m_mutex);
  return m_impl->IsSingleShot();
}

bool Timer::IsRunning() {
  std::lock_guard lock(m_mutex);
  return m_impl->IsRunning();
}

std::chrono::milliseconds Timer::RemainingTime() {
  std::lock_guard lock(m_mutex);
  return m_impl->RemainingTime();
}

SingleShotTimer::SingleShotTimer(const std::chrono::milliseconds& interval,
                                 std::function<void()> callback, const std::string& name,
                                 bool autostart)
    : Timer(interval, callback, "(Single Shot Timer) " + name, autostart, true) {}

SingleShotTimer::~SingleShotTimer() = default;

std::unique_ptr<SingleShotTimer> SingleShotTimer::CreateSingleShotWithInterval(
    const std::chrono::milliseconds& interval, std::function<void()> callback,
    const std::string& name, bool autostart) {
  return std::make_unique<SingleShotTimer>(interval, std::move(callback), name, autostart);
}

Periodic::Periodic(const std::chrono::milliseconds& interval, std::function<void()> callback,
                   const std::string& name, bool autostart)
    : Timer(interval, callback, "(Periodic Timer) " + name, autostart, false) {}

Periodic::~Periodic() = default;

std::unique_ptr<Periodic> Periodic::CreatePeriodicWithInterval(
    const std::chrono::milliseconds& interval, std::function<void()> callback,
    const std::string& name, bool autostart) {
  return std::make_unique<Periodic>(interval, std::move(callback), name, autostart);
}

}  // namespace utils::timer
