#pragma once
// The periodic update check: keeps the periodic-check settings (check or not, the interval, the
// time the next check is due, automatic download), stores them through the pipeline storage after
// every change, and runs a repeating timer thread ("(Periodic Timer) Update Check") that wakes at
// least once a minute and calls the update callback when the stored due time has passed.
//
//   periodic_update_timer timer(86400, false);
//   timer.set_storage(storage);                 // loads "periodic_check.json"
//   timer.set_update_callback([&] { ... });     // runs on the timer's thread
//   timer.start_timer();
//   ...
//   timer.stop();                               // joins the thread
//
// Due times are Unix times in whole seconds; a check is due once the stored time is strictly in
// the past. Whenever a check is found due, or the stored time is missing or unreadable, the next
// due time becomes now plus the interval.
//
// Threads: every operation may be called from any thread; the timer's own reader/writer lock
// guards the settings, and the timer never holds it while it calls the update callback.
// start_timer and stop are serialised by a separate mutex and never hold the settings lock while
// they wait for the timer thread. stop() first raises the stop request (stop_requested()), so an
// update callback that waits for a lock held by the caller of stop() can see it and give up.
//
// Failures: nothing throws but allocation failures and thread creation (std::system_error from
// start_timer). A failing store is logged by the storage; the settings stay as set in memory.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "kelv/common_protocol/updates.pb.h"
#include "utils/threading.h"

namespace utils::timer {
class Periodic;
}

namespace kelv::pipeline {

class pipeline_storage;

class periodic_update_timer : public utils::threading::RWLock {
 public:
  using PeriodicCheck = kelv::protocol::updates::PeriodicCheck;

  // `interval` in seconds; with `interval_from_config` a stored non-zero interval wins over it.
  periodic_update_timer(std::uint32_t interval, bool interval_from_config);
  ~periodic_update_timer() override;

  // The default settings (check periodically, download automatically, the interval), stored.
  void reset_configuration();
  // Loads the stored settings from `storage` and keeps it for every later store.
  void set_storage(const std::shared_ptr<pipeline_storage>& storage);
  void set_update_callback(std::function<void()> callback);
  void set_configuration(const PeriodicCheck& configuration);
  void set_automatic_download(bool enabled);
  PeriodicCheck get_configuration();
  bool periodic_check_enabled() const { return m_check_periodically.load(); }
  std::uint32_t get_real_interval() const { return m_interval.load(); }

  // Whether the stored due time has passed; sets a new one when it is missing or unreadable.
  bool is_update_check_due();
  // The next check is due one interval from now.
  void schedule_next_check();
  // Starts the timer thread (tick: the interval, at most 60 s) when checks are enabled.
  void start_timer();
  // Stops and joins the timer thread; the timer can be started again.
  void stop();
  // True from the start of stop() until the next start_timer().
  bool stop_requested() const { return m_stop_requested.load(); }
  // How long one second of the tick lasts (1 s; tests shorten it). Takes effect when the timer
  // thread is first made.
  void set_tick_unit(std::chrono::milliseconds unit) { m_tick_unit = unit; }

 private:
  // Callers hold the settings lock as writer.
  void _reset_configuration();
  void _save_configuration();
  void _save_next_update_check_timestamp();
  std::optional<std::int64_t> _get_next_check_due_timestamp();
  void _publish();

  void on_timer_expiry();

  bool m_interval_from_config;
  std::atomic<std::uint32_t> m_interval;
  std::atomic<bool> m_check_periodically{false};
  std::atomic<bool> m_stop_requested{false};
  std::atomic<std::chrono::milliseconds> m_tick_unit{std::chrono::seconds(1)};
  std::mutex m_run_mutex;  // start_timer, stop, destruction
  std::unique_ptr<utils::timer::Periodic> m_timer;
  PeriodicCheck m_configuration;
  std::shared_ptr<pipeline_storage> m_storage;
  std::function<void()> m_update_callback;
};

}  // namespace kelv::pipeline
