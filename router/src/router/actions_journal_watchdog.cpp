/*
 * Records actions in progress and looks through them periodically for any that has outlived its
 * limit. A scoped_record adds an entry when constructed and removes it when destroyed, while a
 * single job sleeps, copies the entries and checks their age. For an overdue one it writes a dump,
 * sends an event and asks for a process restart, unless the process is being traced. Three locks
 * split the state: one for the replaceable settings, one for the stop flag and one for the
 * records. With the feature flag off, watching and recording do nothing.
 */
#include "router/actions_journal_watchdog.h"

#include <unistd.h>

#include <atomic>
#include <exception>
#include <utility>
#include <vector>

#include "compat/libsystem/sysctl.h"
#include "concurrent/job_queue.h"
#include "diagnostic/process_restarter.h"
#include "dumps/sentry_dump.h"
#include "feature_flags/features.h"
#include "log/log.h"
#include "sentry/src/sentry.h"

namespace kelv::router {

namespace {

constexpr const char* k_reason = "purple_screen";

std::mutex g_settings_lock;
std::chrono::milliseconds g_look_interval{10000};
std::function<std::time_t()> g_clock;
std::chrono::seconds g_router_limit = actions_journal_watchdog::record_expires;
std::function<bool()> g_traced;

// Makes every record id unique: two actions of one path in one second keep their own records.
std::atomic<std::uint64_t> g_sequence{0};

// The hook is copied under the lock and called after it is released, so a slow hook does not block
// the setters and one that calls a setter does not deadlock on this non-recursive mutex.
std::time_t now() {
  std::function<std::time_t()> clock;
  {
    std::lock_guard<std::mutex> guard(g_settings_lock);
    clock = g_clock;
  }
  return clock ? clock() : std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
}

bool process_traced() {
  std::function<bool()> traced;
  {
    std::lock_guard<std::mutex> guard(g_settings_lock);
    traced = g_traced;
  }
  return traced ? traced() : kelv::compat::libsystem::process_is_traced(::getpid());
}

}  // namespace

std::chrono::milliseconds actions_journal_watchdog::look_interval() {
  std::lock_guard<std::mutex> guard(g_settings_lock);
  return g_look_interval;
}

// Takes effect from the next wait; one already under way keeps the deadline it computed.
void actions_journal_watchdog::set_look_interval(std::chrono::milliseconds interval) {
  std::lock_guard<std::mutex> guard(g_settings_lock);
  g_look_interval = interval;
}

// An empty function brings back the system clock.
void actions_journal_watchdog::set_clock(std::function<std::time_t()> clock) {
  std::lock_guard<std::mutex> guard(g_settings_lock);
  g_clock = std::move(clock);
}

std::chrono::seconds actions_journal_watchdog::router_record_limit() {
  std::lock_guard<std::mutex> guard(g_settings_lock);
  return g_router_limit;
}

void actions_journal_watchdog::set_router_record_limit(std::chrono::seconds limit) {
  std::lock_guard<std::mutex> guard(g_settings_lock);
  g_router_limit = limit;
}

void actions_journal_watchdog::set_traced_check(std::function<bool()> traced) {
  std::lock_guard<std::mutex> guard(g_settings_lock);
  g_traced = std::move(traced);
}

// The flag is read once here, so a later change of it does not affect this object. The queue is
// created either way but started just when enabled, with one job at a time so that two routines
// cannot run together.
actions_journal_watchdog::actions_journal_watchdog(const std::string& name)
    : m_job_queue(std::make_unique<kelv::concurrent::JobQueue>(
          kelv::concurrent::JobQueue::Created, kelv::concurrent::JobQueue::Default)),
      m_enabled(kelv::util::feature_flags::is_enabled("requests_journaling_enabled", false)),
      m_name(name) {
  m_records.max_load_factor(1.0f);
  if (!m_enabled) return;
  try {
    m_job_queue->setThreadNamePrefix("actions_journal_watchdog thread");
    m_job_queue->setLimit(kelv::concurrent::JobQueue::MaxConcurrent, 1);
    m_job_queue->activate();
    m_job_queue->start();
  } catch (const std::exception&) {
    KELV_LOG_ERROR("Failed to start job queue in actions_journal_watchdog");
  }
}

actions_journal_watchdog::~actions_journal_watchdog() {
  try {
    stop_watching();
  } catch (...) {
    std::terminate();
  }
  // Waits for the routine before the members it uses go.
  m_job_queue.reset();
}

void actions_journal_watchdog::start_watching() {
  if (!m_enabled) return;
  {
    std::lock_guard<std::mutex> guard(m_wake_up_lock);
    // Cleared before the job is queued; otherwise a restart after stop_watching would leave the
    // routine at its first check.
    m_stop = false;
  }
  if (!m_job_queue->enqueue([this](bool cancelled) { watch_routine(cancelled); }, "")) {
    KELV_LOG_WARN("Failed to start watching router's requests journal");
  }
}

void actions_journal_watchdog::stop_watching() {
  if (!m_enabled) return;
  {
    std::lock_guard<std::mutex> guard(m_wake_up_lock);
    if (!m_stop) {
      // Changed under the lock the routine holds while testing it, so the wake-up cannot fall
      // between that test and the sleep.
      m_stop = true;
      m_wake_up.notify_one();
    }
  }
  std::lock_guard<std::mutex> guard(m_records_lock);
  m_records.clear();
}

std::string actions_journal_watchdog::add_record(const std::string& path,
                                                 const std::chrono::seconds& limit) {
  if (!m_enabled) return {};
  const std::time_t start = now();
  // For "/a" at second 1700000000 with sequence number 5 the id is "/a1700000000#5". When
  // disabled, the empty id returned above tells scoped_record there is nothing to remove.
  std::string id = path + std::to_string(start) + "#" + std::to_string(++g_sequence);
  std::lock_guard<std::mutex> guard(m_records_lock);
  m_records[id] = record{start, limit, path};
  return id;
}

// An unknown id is ignored, which matters because the routine or stop_watching may have dropped
// the record before its scoped_record ends.
void actions_journal_watchdog::remove_record(const std::string& id) {
  if (!m_enabled) return;
  std::lock_guard<std::mutex> guard(m_records_lock);
  m_records.erase(id);
}

void actions_journal_watchdog::watch_routine(bool /*cancelled*/) {
  KELV_LOG_DEBUG("router_journal_watchdog::watch_routine started");
  // Held for the whole routine except while waiting, so stop_watching blocks until a pass in
  // progress is finished.
  std::unique_lock<std::mutex> wake_up(m_wake_up_lock);
  for (;;) {
    if (m_stop) break;
    const auto deadline = std::chrono::steady_clock::now() + look_interval();
    m_wake_up.wait_until(wake_up, deadline, [this] { return m_stop; });
    if (m_stop) break;

    const std::time_t current = now();
    std::vector<std::pair<std::string, record>> copied;
    {
      std::lock_guard<std::mutex> guard(m_records_lock);
      // Works on a copy so that actions can begin and end during a slow dump. It also lets
      // remove_record below take the same lock and erase without upsetting this loop.
      copied.assign(m_records.begin(), m_records.end());
    }
    for (const auto& [id, entry] : copied) {
      // Strictly greater, in whole seconds: with a limit of 60 and a start at 1000, time 1060
      // still passes and 1061 is reported.
      if (current - entry.start <= entry.limit.count()) continue;
      const int limit = static_cast<int>(entry.limit.count());
      if (process_traced()) {
        KELV_LOG_ERROR(
            "Found hanged action which is in progress for more than %d seconds, path %s, not "
            "firing restart due debug",
            limit, entry.path.c_str());
        // The record stays, so a stopped debug session is logged again on each pass until the
        // action ends.
        continue;
      }
      KELV_LOG_ERROR("Found hanged action which is in progress more than %d seconds, path %s",
                     limit, entry.path.c_str());
      kelv::util::platform::create_sentry_dump(m_name, k_reason, true);
      kelv::crash_reporting::sentry::simple_event(
          kelv::crash_reporting::error, k_reason,
          "Found hanged action which is in progress more than %d, action name %s", limit,
          entry.path.c_str());
      if (kelv::diagnostic::ProcessRestarter::s_instance) {
        kelv::diagnostic::ProcessRestarter::s_instance->request_restart();
        KELV_LOG_DEBUG("Requested restart, ending router_journal_watchdog::watch_routine");
        // One request is enough: the remaining records are not examined and watching ends here.
        return;
      }
      // Without a restarter the process carries on, so the record is dropped to report the action
      // once rather than on every pass.
      remove_record(id);
    }
  }
  KELV_LOG_DEBUG("router_journal_watchdog::watch_routine ended");
}

scoped_record::scoped_record(const std::string& path, const std::chrono::seconds& limit) {
  if (actions_journal_watchdog::s_instance) {
    m_id = actions_journal_watchdog::s_instance->add_record(path, limit);
  }
}

scoped_record::~scoped_record() {
  // The id is empty if there was no watchdog or it was disabled at construction; the instance is
  // checked again because it may have gone since.
  if (m_id.empty() || !actions_journal_watchdog::s_instance) return;
  try {
    actions_journal_watchdog::s_instance->remove_record(m_id);
  } catch (...) {
    std::terminate();
  }
}

}  // namespace kelv::router
