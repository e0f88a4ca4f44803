#pragma once
// The clock every run loop of the process measures timers and run time-outs with.
//
// By default it is the monotonic steady clock and loops sleep in real time until their next timer
// is due. A test (or the window toolkit's driver) installs a `ManualClock` instead: time then
// stands still until `advance` moves it, and every run loop is woken to look at its timers again,
// so nothing sleeps in real time while waiting for a timer.
//
// Install the clock before creating timers: a timer's fire date is a point on the clock that was
// installed when the timer was made.

#include <chrono>
#include <memory>
#include <mutex>

namespace kelv::compat::cf {

class RunLoopClock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;

  virtual ~RunLoopClock() = default;

  virtual time_point now() const = 0;

  // True when time moves on its own, so a loop may sleep until a deadline of this clock. A clock
  // that only moves when told must wake the loops itself (`wake_all_run_loops`).
  virtual bool is_real_time() const = 0;
};

// Time moves only through `advance` and `set`; both wake every run loop of the process.
class ManualClock : public RunLoopClock {
 public:
  explicit ManualClock(time_point start = time_point{});

  time_point now() const override;
  bool is_real_time() const override { return false; }

  void advance(duration by);
  void set(time_point to);

 private:
  mutable std::mutex mutex_;
  time_point now_;
};

// The clock in use; never null.
std::shared_ptr<RunLoopClock> run_loop_clock();

// Installs `clock` for every run loop of the process; null restores the steady clock. Wakes every
// loop so that a sleeping one measures again with the new clock.
void set_run_loop_clock(std::shared_ptr<RunLoopClock> clock);

}  // namespace kelv::compat::cf
