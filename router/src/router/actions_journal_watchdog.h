#pragma once
// The actions journal: code that starts an action records it with a path and a time limit and
// removes the record when the action ends (scoped_record does both). A routine on a thread of the
// watchdog's own looks at the journal every look_interval(); a record older than its limit is a
// hung action: unless a debugger is attached to the process, the watchdog writes a diagnostic
// dump, sends an error event to the crash reporter and asks the process restarter to have this
// process restarted, which ends the watch (without a restarter the record is dropped and the
// watch goes on).
//
// Everything depends on the feature flag "requests_journaling_enabled", read once at
// construction: off, every operation does nothing and add_record returns "".
//
// Threads: add_record and remove_record from any thread; start and stop from the host. The
// routine works on a copy of the journal, so recording never waits for a dump or a request.
// Destruction stops the routine and waits for it. Nothing throws but allocation.

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "utils/singleton.h"

namespace kelv::concurrent {
class JobQueue;
}

namespace kelv::router {

struct record {
  std::time_t start = 0;
  std::chrono::seconds limit{0};
  std::string path;
};

class actions_journal_watchdog : public kelv::util::singleton<actions_journal_watchdog> {
 public:
  static constexpr std::chrono::seconds record_expires{60};

  // Process-wide settings, meant for tests (which restore the defaults): the pause between two
  // looks (10 s), the clock records are stamped and judged with (the system clock in whole
  // seconds), the limit the router gives every request (record_expires) and the check whether a
  // debugger is attached (the calling process's tracer).
  static std::chrono::milliseconds look_interval();
  static void set_look_interval(std::chrono::milliseconds interval);
  static void set_clock(std::function<std::time_t()> clock);
  static std::chrono::seconds router_record_limit();
  static void set_router_record_limit(std::chrono::seconds limit);
  static void set_traced_check(std::function<bool()> traced);

  explicit actions_journal_watchdog(const std::string& name);
  ~actions_journal_watchdog() override;

  void perform_startup() override {}
  void perform_shutdown() override {}

  void start_watching();
  // Ends the routine at its next look at the stop flag and empties the journal.
  void stop_watching();

  // Records an action; its id, unique per record; "" when the watchdog is not enabled.
  std::string add_record(const std::string& path, const std::chrono::seconds& limit);
  void remove_record(const std::string& id);

  bool enabled() const { return m_enabled; }

  void watch_routine(bool cancelled);

 private:
  std::mutex m_records_lock;
  std::unordered_map<std::string, record> m_records;
  std::unique_ptr<kelv::concurrent::JobQueue> m_job_queue;
  std::condition_variable m_wake_up;
  std::mutex m_wake_up_lock;
  bool m_stop = false;
  bool m_enabled = false;
  std::string m_name;
};

// Records an action for its own lifetime while the watchdog singleton exists.
class scoped_record {
 public:
  scoped_record(const std::string& path, const std::chrono::seconds& limit);
  ~scoped_record();
  scoped_record(const scoped_record&) = delete;
  scoped_record& operator=(const scoped_record&) = delete;

  const std::string& id() const { return m_id; }

 private:
  std::string m_id;
};

}  // namespace kelv::router
