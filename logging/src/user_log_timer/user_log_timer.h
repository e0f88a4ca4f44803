#pragma once
// The timed user-logging countdown: a named single-shot timer that also tells how many whole
// seconds have passed since it was last started.
//
// The expiry callback runs on the timer's own thread, named "(Single Shot Timer) " followed by
// the name. All operations may be called from any thread, the callback's own included; Stop and
// Restart from another thread wait for a callback in progress to return, so they must not be
// called while holding a lock that the callback may take.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace utils::timer {
class Timer;
}

namespace kelv::logging {

class UserLogTimer {
 public:
  static constexpr const char* kTimerName = "UserLogTimer";

  UserLogTimer(std::function<void()> callback, const std::string& name);
  ~UserLogTimer();
  UserLogTimer(const UserLogTimer&) = delete;
  UserLogTimer& operator=(const UserLogTimer&) = delete;

  // Starts a countdown of `seconds` unless one is running (also while its callback runs); 0 runs
  // out at once.
  void Start(std::uint64_t seconds);
  // Ends a running countdown without calling the callback.
  void Stop();
  // A fresh countdown with a fresh start time.
  void Restart(std::uint64_t seconds);
  // Whole seconds since the running countdown started; 0 when none runs.
  std::uint64_t ElapsedSeconds();
  // True when the last countdown ran out (its callback returned) and was neither stopped nor
  // started again since.
  bool HasRunOut();
  // The length of the last countdown started.
  std::uint64_t IntervalSeconds();

 private:
  std::function<void()> m_callback;
  std::shared_ptr<utils::timer::Timer> m_timer;
  std::chrono::steady_clock::time_point m_start{};
  std::string m_name;
  std::uint64_t m_seconds = 0;
  bool m_stopped = false;
  std::mutex m_mutex;  // guards the fields above; never held while waiting for the timer thread
};

}  // namespace kelv::logging
