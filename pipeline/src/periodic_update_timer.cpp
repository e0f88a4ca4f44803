/*
 * Decides when an update check is due and fires the callback from a repeating timer thread. Each
 * tick compares the stored due time with the clock, moves it one interval ahead and then runs the
 * callback outside the settings lock. Two locks are involved: m_run_mutex for the life of the
 * timer thread and the inherited reader/writer lock for the settings; where both are needed,
 * m_run_mutex is taken first. Methods with a leading underscore take no lock themselves and rely
 * on the caller's.
 */
#include "periodic_update_timer.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <utility>

#include "log/log.h"
#include "protobuf/protobuf.h"
#include "storage/pipeline_storage.h"
#include "timer/timer.h"

namespace kelv::pipeline {

namespace {

// Bounds how late a due check is noticed: an interval of 86400 ticks every 60 s, while an interval
// of 30 ticks every 30 s.
constexpr std::uint32_t kMaximumTickSeconds = 60;

std::int64_t unix_seconds_now() {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  return micros / 1000000;
}

// The decimal integer `text` (leading white space and a sign allowed, nothing after it), or the
// reason it is none in `error`.
std::optional<std::int64_t> parse_timestamp(const std::string& text, std::string& error) {
  const char* begin = text.c_str();
  char* end = nullptr;
  // strtoll does not clear errno on success, so an old ERANGE would otherwise reject a good
  // number.
  errno = 0;
  const long long value = std::strtoll(begin, &end, 10);
  if (end == begin) {
    error = "no number";
    return std::nullopt;
  }
  // Tested before the trailing characters, since an overflowing value is clamped and must not be
  // used. " 12" gives 12, "12a" fails the last test, and a number of thirty digits fails here.
  if (errno == ERANGE) {
    error = "number out of range";
    return std::nullopt;
  }
  if (*end != '\0') {
    error = "characters after the number";
    return std::nullopt;
  }
  return static_cast<std::int64_t>(value);
}

}  // namespace

periodic_update_timer::periodic_update_timer(std::uint32_t interval, bool interval_from_config)
    : m_interval_from_config(interval_from_config), m_interval(interval) {
  utils::threading::WriterLockGuard guard(*this);
  _reset_configuration();
}

periodic_update_timer::~periodic_update_timer() {
  // The timer is taken out under the mutex but joined after its release. The join has to happen
  // before the members go away, because a tick uses them through `this`.
  std::unique_ptr<utils::timer::Periodic> timer;
  {
    std::lock_guard run(m_run_mutex);
    m_stop_requested = true;
    timer = std::move(m_timer);
  }
  timer.reset();  // stops and joins the thread
}

void periodic_update_timer::reset_configuration() {
  utils::threading::WriterLockGuard guard(*this);
  _reset_configuration();
}

void periodic_update_timer::_reset_configuration() {
  // Also drops the due time, so the next due test schedules a check one interval ahead instead of
  // reporting one.
  m_configuration.Clear();
  m_configuration.set_check_periodically(true);
  m_configuration.set_download_automatically(true);
  m_configuration.set_interval_in_seconds(m_interval);
  _publish();
  _save_configuration();
}

void periodic_update_timer::set_storage(const std::shared_ptr<pipeline_storage>& storage) {
  utils::threading::WriterLockGuard guard(*this);
  m_storage = storage;
  // Without a storage the current settings stay in force and later changes live in memory only.
  if (!m_storage) return;
  m_configuration = m_storage->get_periodic_check_configuration();
  // With 86400 from the constructor and 3600 stored, the flag set gives 3600 in both places; a
  // stored 0, or the flag unset, gives 86400.
  if (!m_interval_from_config || m_configuration.interval_in_seconds() == 0) {
    m_configuration.set_interval_in_seconds(m_interval);
  } else {
    m_interval = m_configuration.interval_in_seconds();
  }
  _publish();
  // Scheduling here uses only the timestamp field, so a stored due date is removed and the
  // settings are written back. Otherwise the interval chosen above reaches the storage with the
  // next save.
  if (!m_configuration.next_check_due_date().empty()) {
    m_configuration.clear_next_check_due_date();
    _save_configuration();
  }
  KELV_LOG_DEBUG("Loaded periodic pipeline client:\n%s\n",
                 kelv::util::protobuf::to_string(m_configuration, true, true).c_str());
}

void periodic_update_timer::set_update_callback(std::function<void()> callback) {
  utils::threading::WriterLockGuard guard(*this);
  m_update_callback = std::move(callback);
}

void periodic_update_timer::set_configuration(const PeriodicCheck& configuration) {
  utils::threading::WriterLockGuard guard(*this);
  // m_interval is not changed: new due times use the interval in `configuration`, while the tick
  // and a later reset still use m_interval.
  m_configuration = configuration;
  _publish();
  _save_configuration();
}

void periodic_update_timer::set_automatic_download(bool enabled) {
  utils::threading::WriterLockGuard guard(*this);
  m_configuration.set_download_automatically(enabled);
  _save_configuration();
}

periodic_update_timer::PeriodicCheck periodic_update_timer::get_configuration() {
  utils::threading::ReaderLockGuard guard(*this);
  return m_configuration;
}

bool periodic_update_timer::is_update_check_due() {
  // A writer lock although this is a question, because a missing or unreadable due time is
  // replaced and saved here.
  utils::threading::WriterLockGuard guard(*this);
  if (!m_configuration.check_periodically()) return false;
  if (m_configuration.next_check_due_timestamp().empty()) {
    _save_next_update_check_timestamp();
    return false;
  }
  const auto due = _get_next_check_due_timestamp();
  if (!due) {
    _save_next_update_check_timestamp();
    return false;
  }
  // Strict: a due time of 1000 is not due at 1000 but is at 1001. The due time is not moved here;
  // on_timer_expiry or schedule_next_check does that.
  return *due < unix_seconds_now();
}

void periodic_update_timer::schedule_next_check() {
  utils::threading::WriterLockGuard guard(*this);
  _save_next_update_check_timestamp();
}

void periodic_update_timer::start_timer() {
  std::lock_guard run(m_run_mutex);
  std::uint32_t tick = 0;
  {
    utils::threading::ReaderLockGuard guard(*this);
    if (!m_configuration.check_periodically()) return;
    tick = std::min<std::uint32_t>(m_interval, kMaximumTickSeconds);
  }
  // Cleared before the thread can tick, so that a first callback does not see an old stop request
  // and give up.
  m_stop_requested = false;
  // The settings lock is not held here: starting waits for a tick in progress, and a tick takes
  // that lock.
  if (!m_timer) {
    KELV_LOG_INFO("_start_timer : Starting a periodic timer that expires every %d seconds",
                  static_cast<int>(tick));
    // The tick is fixed when the timer is first made; a later start reuses the timer, so a changed
    // interval does not alter its tick. A unit of 10 ms with a tick of 60 wakes every 600 ms.
    m_timer = utils::timer::Periodic::CreatePeriodicWithInterval(
        m_tick_unit.load() * static_cast<std::int64_t>(tick), [this] { on_timer_expiry(); },
        "Update Check", true);
  } else {
    m_timer->Start(std::chrono::milliseconds(0));
  }
}

void periodic_update_timer::stop() {
  // Raised before waiting for the mutex, so a running callback can notice it early.
  m_stop_requested = true;
  std::lock_guard run(m_run_mutex);
  // Again: a start_timer that ran meanwhile has cleared it.
  m_stop_requested = true;
  // The mutex is held while the thread is joined, so an update callback must not call start_timer
  // or stop. The timer object is kept for a restart.
  if (m_timer) m_timer->Stop();
}

void periodic_update_timer::on_timer_expiry() {
  if (!is_update_check_due()) return;
  {
    // The due time moves before the callback runs, so a slow or failing check is not fired again
    // on the next tick. This happens even when no callback is set.
    utils::threading::WriterLockGuard guard(*this);
    _save_next_update_check_timestamp();
  }
  std::function<void()> callback;
  {
    utils::threading::ReaderLockGuard guard(*this);
    // Copied so that the callback runs without the lock and may call the settings methods; a
    // replacement set meanwhile applies from the next due check.
    callback = m_update_callback;
  }
  if (callback) {
    KELV_LOG_INFO("Update Due : Checking for Updates");
    callback();
  }
}

void periodic_update_timer::_save_configuration() {
  if (m_storage) m_storage->set_periodic_check_configuration(m_configuration);
}

void periodic_update_timer::_save_next_update_check_timestamp() {
  // Counted from now and not from the old due time, so missed intervals collapse into one check:
  // due 1000, interval 3600 and now 10000 give 13600. The interval is widened so that the sum is
  // 64-bit.
  const std::string due = std::to_string(
      unix_seconds_now() + static_cast<std::int64_t>(m_configuration.interval_in_seconds()));
  m_configuration.set_next_check_due_timestamp(due);
  KELV_LOG_INFO("NextUpdateCheckDueTimestamp set to : '%s'", due.c_str());
  _save_configuration();
}

std::optional<std::int64_t> periodic_update_timer::_get_next_check_due_timestamp() {
  const std::string& text = m_configuration.next_check_due_timestamp();
  std::string error;
  const auto value = parse_timestamp(text, error);
  // An empty result makes is_update_check_due write a new due time, so a bad text is replaced
  // rather than logged on every tick.
  if (!value) {
    KELV_LOG_ERROR("Failed to parse last check value '%s' due to error: %s", text.c_str(),
                   error.c_str());
  }
  return value;
}

// Mirrors the flag into an atomic that periodic_check_enabled() reads without the lock; any change
// of check_periodically needs this call, or that getter returns the old value.
void periodic_update_timer::_publish() {
  m_check_periodically = m_configuration.check_periodically();
}

}  // namespace kelv::pipeline
