#pragma once
// One-shot timer of the concurrency layer: after `start(delay)` a thread of its own waits for the
// delay and calls the callback once. Every restart is `stop()` then `start()`; `stop()` swaps in
// a fresh, idle timer state, so the old thread (which holds its own state) can finish alone.
//
// `stop()` waits for the old thread unless called on it (then it detaches). `stopWithoutWaiting()`
// always detaches: for callers that hold a lock the callback may need. A detached thread whose
// wait has already ended may still call the callback once, late; callers that use it must
// tolerate that. Not related to utils::timer::Timer.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace kelv::concurrent {

class Timer {
 public:
  class TimerImpl;

  Timer();
  virtual ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  void setCallback(std::function<void()> callback);
  // Throws std::runtime_error "Timer already started" when the current state has a thread.
  void start(const std::chrono::milliseconds& delay);
  void stop();
  void stopWithoutWaiting();

 private:
  void stop(bool wait);

  std::shared_ptr<TimerImpl> m_impl;
  std::mutex m_lock;
};

class Timer::TimerImpl : public std::enable_shared_from_this<TimerImpl> {
 public:
  explicit TimerImpl(std::function<void()> callback) : m_callback(std::move(callback)) {}

  void setCallback(std::function<void()> callback);
  void start(const std::chrono::milliseconds& delay);
  // A new state with a copy of the callback, not running, without thread.
  std::shared_ptr<TimerImpl> clone();
  // Ends the wait and joins the thread, or detaches it when `wait` is false or when called on it.
  void finish(bool wait);

  static void threadFunction(std::shared_ptr<TimerImpl> self,
                             const std::chrono::milliseconds& delay);
  void timerLoop(const std::chrono::milliseconds& delay);

 private:
  std::unique_ptr<std::thread> m_thread;
  std::function<void()> m_callback;
  std::mutex m_lock;
  std::condition_variable m_wakeUp;
  std::atomic<bool> m_running{false};
};

}  // namespace kelv::concurrent
