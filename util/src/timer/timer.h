#pragma once
// Named timers: a callback runs on a thread of the timer's own after an interval in
// milliseconds, once (single shot) or repeatedly (periodic, measured from the end of the
// previous callback). Every running timer owns one thread, named after the timer.
//
//   auto timer = utils::timer::Periodic::CreatePeriodicWithInterval(
//       std::chrono::seconds(1), [] { ... }, "Download Job Progress Reporting", true);
//
// Threads: the callback never runs on the caller's thread. Start and Stop from another thread
// wait for a callback in progress to return (without holding the timer's lock, so the callback
// may query its own timer meanwhile); the destructor waits too. From inside the callback, Stop
// does not wait and Start only adds one firing to a single-shot timer (its argument is ignored).
// A callback's exception is logged at error level and the timer carries on; a name the platform
// refuses leaves the thread's name as it was. Start throws std::system_error when no thread can
// be created; SetSingleShot throws std::runtime_error on a running timer.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace utils::timer {

class Timer {
 public:
  class impl;

  Timer(const std::chrono::milliseconds& interval, const std::function<void()>& callback,
        const std::string& name, bool autostart, bool singleShot);
  virtual ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Starts or restarts the timer; 0 keeps the stored interval, another value replaces it.
  void Start(const std::chrono::milliseconds& interval);
  // Replaces the stored interval without starting; also from inside the callback, where it sets
  // the wait before the firing that a Start there adds.
  void SetInterval(const std::chrono::milliseconds& interval);
  // No further callback once it returns (unless called from the callback itself). The timer can
  // be started again.
  void Stop();
  void SetSingleShot(bool singleShot);
  bool IsSingleShot();
  bool IsRunning();
  // Time until the next firing, 0 when not running.
  std::chrono::milliseconds RemainingTime();

 private:
  std::shared_ptr<impl> m_impl;
  std::mutex m_mutex;
  // Threads of runs that a restart is ending; see Start.
  std::vector<std::thread::id> m_endingThreads;
  std::condition_variable m_runEnded;
};

// Fires once per start. Its thread is named "(Single Shot Timer) " followed by the name.
class SingleShotTimer : public Timer {
 public:
  SingleShotTimer(const std::chrono::milliseconds& interval, std::function<void()> callback,
                  const std::string& name, bool autostart = false);
  ~SingleShotTimer() override;

  static std::unique_ptr<SingleShotTimer> CreateSingleShotWithInterval(
      const std::chrono::milliseconds& interval, std::function<void()> callback,
      const std::string& name, bool autostart);
};

// Fires every interval until stopped. Its thread is named "(Periodic Timer) " followed by the name.
class Periodic : public Timer {
 public:
  Periodic(const std::chrono::milliseconds& interval, std::function<void()> callback,
           const std::string& name, bool autostart = false);
  ~Periodic() override;

  static std::unique_ptr<Periodic> CreatePeriodicWithInterval(
      const std::chrono::milliseconds& interval, std::function<void()> callback,
      const std::string& name, bool autostart);
};

}  // namespace utils::timer
