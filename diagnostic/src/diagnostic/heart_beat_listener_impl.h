#pragma once
// The heart-beat listener's machinery behind the facade (heart_beat_listener.h, which states the
// contract).
//
// Locks, in this order: the lifecycle mutex (start and stop, for their whole length, timer
// included), the measurement lock (start, stop, every sweep and on-demand check, given up only
// while an answer is awaited), the state mutex (sources, removed set, endpoints callback; held
// for short map work and for the endpoints callback's call), then each check's own mutex. The
// dead set belongs to whoever holds the measurement lock. The timer is never stopped or started
// from outside while the measurement lock is held: a sweep on the timer's thread may need it to
// leave its wait.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostic/heart_beat_listener.h"
#include "sentry/src/level.h"
#include "timer/timer.h"
#include "utils/reference_counter.h"

namespace kelv::concurrent {
class DpQueue;
}

namespace kelv::diagnostic {

// A timed mutex whose timed wait runs on the steady clock through a condition variable (the
// standard one's timed lock is a call that thread checkers do not follow).
class measurement_mutex {
 public:
  void lock();
  void unlock();
  bool try_lock();
  bool try_lock_for(std::chrono::milliseconds timeout);

 private:
  std::mutex m_mutex;
  std::condition_variable m_released;
  bool m_held = false;
};

class heart_beat_listener_impl {
 public:
  using measure_lock = std::unique_lock<measurement_mutex>;
  using sources_map = std::map<std::string, heart_beat_source_data>;
  using entry_filter = std::function<bool(const heart_beat_source_entry&)>;

  explicit heart_beat_listener_impl(std::string_view name);
  ~heart_beat_listener_impl();
  heart_beat_listener_impl(const heart_beat_listener_impl&) = delete;
  heart_beat_listener_impl& operator=(const heart_beat_listener_impl&) = delete;

  void start_listening();
  void stop_listening();
  bool measure_and_wait(const std::vector<heart_beat_source_entry>& entries,
                        const std::chrono::seconds& timeout);
  void add_source(const std::string& name, std::weak_ptr<heart_beat_source> source);
  void remove_source(const std::string& name);
  void set_source_meta(const std::string& name, const std::string& meta);
  void set_endpoints_callback(heart_beat_endpoints_callback callback);
  void clear_endpoints_callback(bool stop_running_check);
  void on_power_event();

  // The values of the moment; those of the flag "test_device_state" while it is on.
  static std::chrono::milliseconds get_initial_check_delay();
  static std::chrono::milliseconds get_check_period();
  static std::chrono::milliseconds get_answer_timeout();
  static kelv::crash_reporting::level_t get_deadlock_sentry_level();
  static kelv::crash_reporting::level_t get_recovery_sentry_level();
  static const char* get_heart_beat_sentry_category();

 private:
  // One scheduled sweep, on the timer's thread.
  void on_alarm();
  // Runs `function` under the measurement lock, if it can be had within `timeout` and the
  // listener is listening.
  bool measure_function_and_wait(const std::function<void(measure_lock&)>& function,
                                 std::chrono::milliseconds timeout);
  // The source, unless it is gone or was removed during the sweep in progress.
  std::shared_ptr<heart_beat_source> lock_source(const std::string& name,
                                                 const std::weak_ptr<heart_beat_source>& source);
  static sources_map make_sources_data_from_collection(
      const std::vector<heart_beat_source_entry>& entries, const entry_filter& filter);
  void _measure_sources_heart_beat(measure_lock& lock, const sources_map& sources,
                                   const std::function<bool()>& stop);
  void _measure_endpoints_heart_beat(measure_lock& lock, const entry_filter& filter);
  void _measure_source_heart_beat(const std::string& name, const heart_beat_source_data& data,
                                  measure_lock& lock);

  const std::string m_name;
  std::mutex m_lifecycle_mutex;
  std::mutex m_state_mutex;
  measurement_mutex m_measurement_lock;
  utils::timer::SingleShotTimer m_timer;
  heart_beat_endpoints_callback m_endpoints_callback;
  std::atomic<bool> m_listening{false};
  std::atomic<bool> m_endpoints_check_enabled{false};
  // How many checks hold the measurement lock (an on-demand one may run while a sweep waits).
  std::atomic<int> m_measuring{0};
  std::condition_variable_any m_wake_up;
  kelv::util::reference_counter m_in_flight;
  std::shared_ptr<kelv::concurrent::DpQueue> m_check_queue;
  sources_map m_sources;
  std::set<std::string> m_removed;
  std::set<std::string> m_dead;
};

}  // namespace kelv::diagnostic
