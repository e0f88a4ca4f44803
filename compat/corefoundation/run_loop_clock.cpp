/*
 * Supplies the time that timers and run time-outs are measured with: one process-wide clock behind
 * a mutex, and a clock moved by hand. Each change is made under a lock, then followed by a wake of
 * all loops.
 */
#include "compat/corefoundation/run_loop_clock.h"

#include "compat/corefoundation/run_loop.h"

namespace kelv::compat::cf {
namespace {

class SteadyClock : public RunLoopClock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  bool is_real_time() const override { return true; }
};

std::mutex& clock_mutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<RunLoopClock>& installed_clock() {
  // Allocated once and never deleted, so a thread still running during static destruction can read
  // it.
  static auto* clock = new std::shared_ptr<RunLoopClock>(std::make_shared<SteadyClock>());
  return *clock;
}

}  // namespace

ManualClock::ManualClock(time_point start) : now_(start) {}

RunLoopClock::time_point ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

void ManualClock::advance(duration by) {
  {
    std::lock_guard lock(mutex_);
    now_ += by;
  }
  // Wakes only after the lock is gone, so loops reading now() don't block on mutex_.
  wake_all_run_loops();
}

void ManualClock::set(time_point to) {
  {
    std::lock_guard lock(mutex_);
    now_ = to;
  }
  wake_all_run_loops();
}

std::shared_ptr<RunLoopClock> run_loop_clock() {
  std::lock_guard lock(clock_mutex());
  return installed_clock();
}

void set_run_loop_clock(std::shared_ptr<RunLoopClock> clock) {
  {
    std::lock_guard lock(clock_mutex());
    installed_clock() = clock ? std::move(clock) : std::make_shared<SteadyClock>();
  }
  wake_all_run_loops();
}

}  // namespace kelv::compat::cf
