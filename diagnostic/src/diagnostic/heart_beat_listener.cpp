/*
 * Runs heart beat checks and turns their outcomes into log lines, dumps and events. The free
 * functions find the singleton, which forwards to heart_beat_listener_impl. A sweep, from the
 * timer or from a caller, holds the measurement lock, works on its own map of sources and posts
 * each question to the check queue as ask(), which answers through a shared check_state. While it
 * waits for the answer the measurement lock is given up, so m_listening has to be read again
 * afterwards. Locks are taken in the order lifecycle, measurement, then state or check; a new path
 * must keep to it.
 */
#include "diagnostic/heart_beat_listener.h"

#include <exception>
#include <mutex>
#include <utility>

#include "compat/utilkit/exception.h"
#include "concurrent/dp_queue.h"
#include "diagnostic/heart_beat_listener_impl.h"
#include "dumps/sentry_dump.h"
#include "feature_flags/features.h"
#include "log/log.h"
#include "sentry/src/sentry.h"
#include "utils/callback_slot.h"

namespace kelv::diagnostic {

namespace {

using kelv::crash_reporting::sentry;
using namespace std::chrono_literals;

std::mutex g_timings_lock;
heart_beat_timings g_timings;

// Returns a copy, so a caller reads one consistent set of values without holding the lock.
heart_beat_timings current_timings() {
  std::lock_guard<std::mutex> guard(g_timings_lock);
  return g_timings;
}

// The slot is built on first use, so installing a callback does not depend on the order in which
// static objects are initialised.
kelv::util::callback_slot<active_requests_callback>& installed_active_requests() {
  static kelv::util::callback_slot<active_requests_callback> callback;
  return callback;
}

// The router's watched requests, or none while no router installed its callback.
std::vector<std::string> active_requests() {
  const active_requests_callback callback = installed_active_requests().get();
  return callback ? callback() : std::vector<std::string>{};
}

bool test_device_state() {
  return kelv::util::feature_flags::is_enabled("test_device_state", false);
}

// What one check and its question share.
struct check_state {
  std::mutex mutex;
  // Tells a source that is slow to answer from a question still queued behind another one; only
  // the first may be marked DEAD.
  bool started = false;
  bool completed = false;
  bool result = false;
  // Cleared when the check gives up. A question that has not started by then returns without
  // calling the source.
  bool waiting = true;
  // Holds exception text; it stays empty when the source merely answers false or is late.
  std::string reason;
  // Written before the question is queued and left alone by ask, so the check reads it without the
  // mutex.
  std::string meta;
  std::string requests;
};

// The measurement lock and a check's own lock, given up and taken again together by the wake-up
// condition: a question that completes while its check is between looking and waiting cannot
// be missed, as it needs the check's lock to say so.
class measurement_and_check_lock {
 public:
  // Both locks must be held already, as the wait begins by unlocking them.
  measurement_and_check_lock(heart_beat_listener_impl::measure_lock& measurement,
                             std::unique_lock<std::mutex>& check)
      : m_measurement(measurement), m_check(check) {}
  // The measurement lock comes first because getting it may take long. Holding the check's lock
  // meanwhile would keep ask from storing its answer.
  void lock() {
    m_measurement.lock();
    m_check.lock();
  }
  void unlock() {
    m_check.unlock();
    m_measurement.unlock();
  }

 private:
  heart_beat_listener_impl::measure_lock& m_measurement;
  std::unique_lock<std::mutex>& m_check;
};

// Counts one check holding the measurement lock for its lifetime.
class measuring_scope {
 public:
  // remove_source reads this count to learn whether a sweep may be working on a copy of the
  // sources.
  explicit measuring_scope(std::atomic<int>& measuring) : m_measuring(measuring) { ++m_measuring; }
  ~measuring_scope() { --m_measuring; }
  measuring_scope(const measuring_scope&) = delete;
  measuring_scope& operator=(const measuring_scope&) = delete;

 private:
  std::atomic<int>& m_measuring;
};

// {"a", "b"} gives "a,b" and an empty list gives "". A leading empty text adds no comma: {"", "b"}
// gives "b".
std::string joined(const std::vector<std::string>& texts) {
  std::string all;
  for (const auto& text : texts) {
    if (!all.empty()) all += ",";
    all += text;
  }
  return all;
}

// The question, on the check queue's worker. Touches the listener only through `wake_up`.
void ask(check_state& state, heart_beat_source& source, std::condition_variable_any& wake_up,
         bool cancelled) {
  if (cancelled) {
    KELV_LOG_INFO("_measure_source_heart_beat : Heart beat check operation was cancelled.");
    std::lock_guard<std::mutex> guard(state.mutex);
    state.waiting = false;
    wake_up.notify_all();
    return;
  }
  {
    std::lock_guard<std::mutex> guard(state.mutex);
    // Its check gave up before the question could start: nobody waits for the answer.
    if (!state.waiting) return;
    // Set before the source is called, so a check that gives up from here on knows that the
    // question reached it.
    state.started = true;
  }
  bool result = false;
  std::string reason;
  std::string requests;
  try {
    // Runs with no lock held: a source that hangs blocks this worker but not the check waiting for
    // it. If it throws, result keeps its false.
    result = source.heart_beat(heart_beat_check_type::regular);
  } catch (const kelv::compat::utilkit::Exception& e) {
    reason = e.what();
    // The watched requests are collected on this path only; a plain false or a late answer lists
    // none.
    requests = joined(active_requests());
  } catch (...) {
    KELV_LOG_ERROR("An unexpected exception has been caught during the heart beat check\n");
    // Whatever is not a utilkit Exception gets this fixed text, since the handler has no message
    // to read.
    reason = "Heart beat callback threw an unexpected exception";
  }
  std::lock_guard<std::mutex> guard(state.mutex);
  state.result = result;
  state.reason = std::move(reason);
  state.requests = std::move(requests);
  // Set under the same lock as the result and texts, so a check that sees it also sees them
  // complete.
  state.completed = true;
  // Wakes all waiters because checks on several threads can wait on this one condition, each for
  // its own state.
  wake_up.notify_all();
}

}  // namespace

// --- measurement lock ---------------------------------------------------------------------

void measurement_mutex::lock() {
  // The flag m_held is the real lock; m_mutex is held just long enough to look at it or change it.
  std::unique_lock<std::mutex> guard(m_mutex);
  m_released.wait(guard, [this] { return !m_held; });
  m_held = true;
}

void measurement_mutex::unlock() {
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_held = false;
  }
  // Notified after the guard is gone, so the woken thread does not run into m_mutex. One waiter is
  // enough, as only one can take the flag.
  m_released.notify_one();
}

bool measurement_mutex::try_lock() {
  std::lock_guard<std::mutex> guard(m_mutex);
  if (m_held) return false;
  m_held = true;
  return true;
}

bool measurement_mutex::try_lock_for(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> guard(m_mutex);
  // The predicate is looked at before waiting and once more at the timeout, so a free lock is
  // taken even with a timeout of zero.
  if (!m_released.wait_for(guard, timeout, [this] { return !m_held; })) return false;
  m_held = true;
  return true;
}

// --- settings -------------------------------------------------------------------------------

heart_beat_timings heart_beat_listener::timings() { return current_timings(); }

// Replaces the whole set at once. A check already waiting keeps the deadline it worked out
// earlier.
void heart_beat_listener::set_timings(const heart_beat_timings& timings) {
  std::lock_guard<std::mutex> guard(g_timings_lock);
  g_timings = timings;
}

// Reads no member, which lets the constructor call it while m_timer is still being built.
std::chrono::milliseconds heart_beat_listener_impl::get_initial_check_delay() {
  return current_timings().initial_delay;
}

// By default one hour (3600000 ms), or ten minutes (600000 ms) with the flag on. Read after each
// timed sweep, so a changed flag counts from the next scheduling.
std::chrono::milliseconds heart_beat_listener_impl::get_check_period() {
  const auto timings = current_timings();
  return test_device_state() ? timings.test_check_period : timings.check_period;
}

// By default five minutes, or one minute with the flag on. It applies to each source separately,
// so a sweep over several silent sources can last a multiple of it.
std::chrono::milliseconds heart_beat_listener_impl::get_answer_timeout() {
  const auto timings = current_timings();
  return test_device_state() ? timings.test_answer_timeout : timings.answer_timeout;
}

kelv::crash_reporting::level_t heart_beat_listener_impl::get_deadlock_sentry_level() {
  return test_device_state() ? kelv::crash_reporting::fatal : kelv::crash_reporting::error;
}

kelv::crash_reporting::level_t heart_beat_listener_impl::get_recovery_sentry_level() {
  return kelv::crash_reporting::info;
}

const char* heart_beat_listener_impl::get_heart_beat_sentry_category() {
  return "heart_beat_check";
}

// --- life cycle -----------------------------------------------------------------------------

heart_beat_listener_impl::heart_beat_listener_impl(std::string_view name)
    : m_name(name),
      m_timer(
          get_initial_check_delay(), [this] { on_alarm(); }, "Heart beat listener timer"),
      m_check_queue(std::make_shared<kelv::concurrent::DpQueue>("heart_beat_listener_queue", 0)) {}

heart_beat_listener_impl::~heart_beat_listener_impl() {
  try {
    stop_listening();
    // stop_listening returns early if the listener was not running, so the timer is stopped here
    // in its own right.
    m_timer.Stop();
    {
      std::lock_guard<std::mutex> guard(m_state_mutex);
      m_endpoints_callback = nullptr;
      m_endpoints_check_enabled = false;
    }
    // Every question asked must have returned before the condition it notifies goes.
    m_in_flight.wait_for_zero();
    m_check_queue.reset();
  } catch (...) {
    std::terminate();
  }
}

void heart_beat_listener_impl::start_listening() {
  // Keeps start and stop from interleaving between the change of m_listening and the timer call,
  // which happens after the measurement lock is released.
  std::lock_guard<std::mutex> lifecycle(m_lifecycle_mutex);
  {
    std::lock_guard<measurement_mutex> measurement(m_measurement_lock);
    if (m_listening) {
      KELV_LOG_DEBUG("The heart beat listener is already running, ignoring the start request\n");
      return;
    }
    m_listening = true;
  }
  // Zero keeps the timer's interval: the initial delay at the first start.
  m_timer.Start(0ms);
  KELV_LOG_INFO("The heart beat listener has been successfully started\n");
}

void heart_beat_listener_impl::stop_listening() {
  std::lock_guard<std::mutex> lifecycle(m_lifecycle_mutex);
  {
    std::lock_guard<measurement_mutex> measurement(m_measurement_lock);
    if (!m_listening) {
      KELV_LOG_DEBUG("Cannot stop the heart beat listener, because it was not started yet\n");
      return;
    }
    m_listening = false;
    m_endpoints_check_enabled = false;
    // A waiting check has to take the measurement lock back before it can go on, so it resumes
    // only after this block has dropped the marks and sources.
    m_wake_up.notify_all();
    KELV_LOG_INFO("The heart beat listener has been stopped\n");
    // m_dead has no mutex of its own; the measurement lock guards it here and in the checks.
    m_dead.clear();
    std::lock_guard<std::mutex> state(m_state_mutex);
    m_removed.clear();
    m_sources.clear();
  }
  // After the measurement lock is given up: a sweep on the timer's thread needs it to end.
  m_timer.Stop();
}

// --- sweeps ---------------------------------------------------------------------------------

void heart_beat_listener_impl::on_alarm() {
  {
    measure_lock lock(m_measurement_lock);
    // Counted before the map is copied. A removal after the copy then finds the count above zero
    // and notes the name; one before the copy is simply not in it.
    measuring_scope measuring(m_measuring);
    sources_map sources;
    {
      std::lock_guard<std::mutex> guard(m_state_mutex);
      // Copied so that the state lock is free during the questions. A source added meanwhile is
      // first asked in the next sweep.
      sources = m_sources;
    }
    _measure_sources_heart_beat(lock, sources, [this] {
      if (m_listening) return false;
      KELV_LOG_INFO("Skipping the sources heart beat check due to the stop event\n");
      return true;
    });
    // The endpoints callback may throw. Catching it here lets the code go on to set the timer
    // again; otherwise the schedule would end.
    try {
      _measure_endpoints_heart_beat(lock, nullptr);
    } catch (const std::exception& e) {
      KELV_LOG_ERROR("The endpoints heart beat check failed: %s\n", e.what());
    }
    // Read under the measurement lock, which stop_listening needs to clear it. So the timer cannot
    // be set again once a stop has cleared the flag and moved on to stopping the timer.
    if (m_listening) {
      // The timer's own Start ignores its argument here; the period is set first.
      m_timer.SetInterval(get_check_period());
      m_timer.Start(0ms);
    }
  }
  // The copy is gone by now, and the next sweep starts from a map that no longer holds the removed
  // names.
  std::lock_guard<std::mutex> guard(m_state_mutex);
  m_removed.clear();
}

// The timeout bounds only the wait for the measurement lock, not the function's run. With 1000 ms
// the call gives up after a second if another check holds the lock, but once inside it may wait
// the full answer timeout for each source.
bool heart_beat_listener_impl::measure_function_and_wait(
    const std::function<void(measure_lock&)>& function, std::chrono::milliseconds timeout) {
  measure_lock lock(m_measurement_lock, std::defer_lock);
  // The lock is tried first, so m_listening is read while no stop can change it.
  if (!lock.try_lock_for(timeout) || !m_listening) return false;
  measuring_scope measuring(m_measuring);
  function(lock);
  return true;
}

// True means that the entries were gone through, not that the sources answered well. Marks are
// shared with the timed sweeps, so a source found DEAD here is not reported again there.
bool heart_beat_listener_impl::measure_and_wait(const std::vector<heart_beat_source_entry>& entries,
                                                const std::chrono::seconds& timeout) {
  return measure_function_and_wait(
      [this, &entries](measure_lock& lock) {
        _measure_sources_heart_beat(lock, make_sources_data_from_collection(entries, nullptr),
                                    [this] { return !m_listening; });
      },
      timeout);
}

// The outcome is dropped: if the lock is not free within the power event wait, this event goes
// unchecked.
void heart_beat_listener_impl::on_power_event() {
  measure_function_and_wait(
      [this](measure_lock& lock) {
        _measure_endpoints_heart_beat(
            lock, [](const heart_beat_source_entry& entry) { return entry.check_on_power_event; });
      },
      current_timings().power_event_wait);
}

heart_beat_listener_impl::sources_map heart_beat_listener_impl::make_sources_data_from_collection(
    const std::vector<heart_beat_source_entry>& entries, const entry_filter& filter) {
  sources_map sweep;
  for (const auto& entry : entries) {
    // A name counts as taken only once an entry has passed the filter. With two entries "a", the
    // first refused by the filter and the second accepted, the second is used.
    if (sweep.count(entry.name) != 0) continue;
    if (filter && !filter(entry)) continue;
    // The meta text stays empty, so DEAD events for listed entries carry none.
    sweep.emplace(entry.name, heart_beat_source_data{entry.source, {}});
  }
  return sweep;
}

void heart_beat_listener_impl::_measure_sources_heart_beat(measure_lock& lock,
                                                           const sources_map& sources,
                                                           const std::function<bool()>& stop) {
  for (const auto& [name, data] : sources) {
    // Asked before each source, the first included, since the lock is given up during a check and
    // the listener may have been stopped meanwhile.
    if (stop && stop()) return;
    // Exceptions from the source's own heart_beat are caught in ask. What arrives here comes from
    // the check itself, such as a failed allocation.
    try {
      _measure_source_heart_beat(name, data, lock);
    } catch (const std::exception& e) {
      KELV_LOG_ERROR(
          "The std exception has been caught during heart beat check of \"%s\" source: %s",
          name.c_str(), e.what());
      sentry::exception_event(
          kelv::crash_reporting::error, get_heart_beat_sentry_category(), "std::exception",
          "The std exception has been caught during heart beat check of \"%s\" source: %s",
          name.c_str(), e.what());
    } catch (...) {
      KELV_LOG_ERROR(
          "An unexpected exception has been caught during heart beat check of \"%s\" "
          "source",
          name.c_str());
      sentry::exception_event(kelv::crash_reporting::error, get_heart_beat_sentry_category(), "...",
                              "An unexpected exception has been caught during heart beat check of "
                              "\"%s\" source",
                              name.c_str());
    }
  }
}

void heart_beat_listener_impl::_measure_endpoints_heart_beat(measure_lock& lock,
                                                             const entry_filter& filter) {
  std::vector<heart_beat_source_entry> entries;
  {
    std::lock_guard<std::mutex> guard(m_state_mutex);
    if (!m_endpoints_callback) return;
    // The callback runs under m_state_mutex, which is not recursive. It must not call back into
    // functions that take it, such as add_heart_beat_source, or the thread would block on itself.
    entries = m_endpoints_callback();
  }
  // Clearing the callback alone does not end this loop, as the list is already fetched;
  // m_endpoints_check_enabled has to go false for that.
  _measure_sources_heart_beat(lock, make_sources_data_from_collection(entries, filter), [this] {
    if (m_listening && m_endpoints_check_enabled) return false;
    KELV_LOG_INFO("Skipping the endpoints heart beat check due to the stop event\n");
    return true;
  });
}

// Returns an owning pointer that keeps the source alive for the question, or null if the name was
// removed during the sweep or the object is gone. A removal after this point does not recall the
// question.
std::shared_ptr<heart_beat_source> heart_beat_listener_impl::lock_source(
    const std::string& name, const std::weak_ptr<heart_beat_source>& source) {
  std::lock_guard<std::mutex> guard(m_state_mutex);
  if (m_removed.count(name) != 0) {
    KELV_LOG_DEBUG("%s source has been removed, skipping it...\n", name.c_str());
    return nullptr;
  }
  return source.lock();
}

// Asks one source and judges the answer. The caller must hold the lock; it is given up only during
// the wait and held again on return. The outcome is a DEAD mark, a recovery, or no change.
void heart_beat_listener_impl::_measure_source_heart_beat(const std::string& name,
                                                          const heart_beat_source_data& data,
                                                          measure_lock& lock) {
  auto source = lock_source(name, data.source);
  if (!source) {
    KELV_LOG_DEBUG("Could not lock the source %s, skipping it...\n", name.c_str());
    return;
  }
  KELV_LOG_DEBUG("Checking heart_beat for %s\n", name.c_str());
  // Counts this thread too, so the destructor waits for it as well as for the question on the
  // worker.
  const auto checking = m_in_flight.reference_holder();

  // Shared because a late question can outlast this check and still write its answer.
  auto state = std::make_shared<check_state>();
  state->meta = data.meta;
  // The in-flight reference is taken while the job is being made, so a question still in the queue
  // already holds back the destructor, and wake_up stays valid.
  kelv::concurrent::dpAsync(m_check_queue, [state, source, asking = m_in_flight.reference_holder(),
                                            wake_up = &m_wake_up](bool cancelled) mutable {
    ask(*state, *source, *wake_up, cancelled);
    // The source and the in-flight count go with the answer, not with the job object.
    source.reset();
    // Released after the source: if this was its last owner, the source is destroyed while the
    // destructor still waits.
    asking.reset();
  });

  // Fixed once, so wake-ups meant for other checks do not extend it. Time in the queue counts too:
  // with five minutes, a question queued for four has one left.
  const auto deadline = std::chrono::steady_clock::now() + get_answer_timeout();
  bool started = false;
  bool completed = false;
  bool result = false;
  std::string reason;
  std::string requests;
  {
    std::unique_lock<std::mutex> check(state->mutex);
    measurement_and_check_lock both(lock, check);
    for (;;) {
      // Looked at before the first wait, as the answer may already be there, and after each
      // wake-up, as the condition is shared with other checks and with stop_listening.
      if (!m_listening || state->completed) break;
      if (m_wake_up.wait_until(both, deadline) == std::cv_status::timeout) break;
    }
    state->waiting = false;
    started = state->started;
    // Read under the lock even after a timeout, so an answer that came in at the last moment still
    // counts.
    completed = state->completed;
    result = state->result;
    // The texts are copied, since a late question may write to the state once the lock is
    // released.
    reason = state->reason;
    requests = state->requests;
  }

  // A stop has already dropped the DEAD marks; going on would put one back from the run that
  // ended.
  if (!m_listening) return;
  const bool failed = !completed || !result;
  // A completed question has started, so this concerns unanswered ones only. If source A hangs on
  // the worker, B's question never starts before its deadline, and B keeps the mark it had.
  if (failed && !started) {
    KELV_LOG_DEBUG("%s: no verdict, its heart beat question could not start in time\n",
                   name.c_str());
    return;
  }
  // The mark limits reports to changes. Answers of false, false, true, true give a DEAD event,
  // nothing, a recovery event, nothing.
  if (failed && m_dead.count(name) == 0) {
    KELV_LOG_WARN("%s: not responding or something is wrong\n", name.c_str());
    // Marked before the dump and the event, so if one of those throws, the next sweep does not
    // report the source again.
    m_dead.insert(name);
    kelv::util::platform::create_sentry_dump(m_name, "", true);
    const auto level = get_deadlock_sentry_level();
    if (reason.empty()) {
      sentry::simple_event(level, get_heart_beat_sentry_category(),
                           "Source \"%s\" failed to respond within the timeout, marked as DEAD",
                           name.c_str());
    } else {
      // Reason "io", meta "disk" and requests "r1,r2" give "io (disk) (r1,r2)"; empty parts leave
      // no brackets.
      std::string text = reason;
      if (!state->meta.empty()) text += " (" + state->meta + ")";
      if (!requests.empty()) text += " (" + requests + ")";
      sentry::simple_event(
          level, get_heart_beat_sentry_category(),
          "Source \"%s\" failed to respond within the timeout, marked as DEAD, reason: %s",
          name.c_str(), text.c_str());
    }
  } else if (!failed && m_dead.count(name) != 0) {
    m_dead.erase(name);
    KELV_LOG_WARN("%s: is back operational after marking as unresponsive\n", name.c_str());
    sentry::simple_event(get_recovery_sentry_level(), get_heart_beat_sentry_category(),
                         "Source \"%s\" has been recovered from hang and marked as operational",
                         name.c_str());
  }
}

// --- registered sources ---------------------------------------------------------------------

void heart_beat_listener_impl::add_source(const std::string& name,
                                          std::weak_ptr<heart_beat_source> source) {
  std::lock_guard<std::mutex> guard(m_state_mutex);
  // Lifts the skip, so a sweep in progress may again ask the source held in its copy under this
  // name.
  m_removed.erase(name);
  const auto found = m_sources.find(name);
  if (found != m_sources.end()) {
    // A living source keeps its name and the new one is ignored. An expired entry is replaced, and
    // its meta text goes with it.
    if (found->second.source.lock()) {
      KELV_LOG_WARN("%s is already scheduled for heart_beat check\n", name.c_str());
      return;
    }
    KELV_LOG_DEBUG("Replacing invalid heart beat source entry with a new one for %s\n",
                   name.c_str());
    m_sources.erase(found);
  }
  m_sources.emplace(name, heart_beat_source_data{std::move(source), {}});
}

void heart_beat_listener_impl::remove_source(const std::string& name) {
  std::lock_guard<std::mutex> guard(m_state_mutex);
  const auto found = m_sources.find(name);
  if (found == m_sources.end()) {
    KELV_LOG_WARN("%s was not scheduled for heart_beat check\n", name.c_str());
    return;
  }
  m_sources.erase(found);
  // The sweep in progress works on a copy: it must skip the name.
  if (m_measuring > 0) m_removed.insert(name);
}

// Works only after add_source, which starts with empty text. A sweep in progress keeps the text it
// copied.
void heart_beat_listener_impl::set_source_meta(const std::string& name, const std::string& meta) {
  std::lock_guard<std::mutex> guard(m_state_mutex);
  const auto found = m_sources.find(name);
  if (found == m_sources.end()) {
    KELV_LOG_WARN("%s is missing, skipping meta data assignment...\n", name.c_str());
    return;
  }
  found->second.meta = meta;
}

void heart_beat_listener_impl::set_endpoints_callback(heart_beat_endpoints_callback callback) {
  // An empty callback is refused and the one in place stays; clear_endpoints_callback is the way
  // to drop it.
  if (!callback) {
    KELV_LOG_ERROR("An invalid endpoints callback has been provided\n");
    return;
  }
  std::lock_guard<std::mutex> guard(m_state_mutex);
  m_endpoints_callback = std::move(callback);
  // stop_listening turns this off, so endpoint checks resume only after the callback is set again.
  m_endpoints_check_enabled = true;
}

void heart_beat_listener_impl::clear_endpoints_callback(bool stop_running_check) {
  // The callback runs under this same mutex, so once this returns it is no longer running, and a
  // caller may then destroy what it uses.
  std::lock_guard<std::mutex> guard(m_state_mutex);
  m_endpoints_callback = nullptr;
  m_endpoints_check_enabled = !stop_running_check;
}

// --- facade ---------------------------------------------------------------------------------

heart_beat_listener::heart_beat_listener(std::string_view name)
    : m_impl(std::make_unique<heart_beat_listener_impl>(name)) {}

// Defined here because the header only declares heart_beat_listener_impl, and unique_ptr needs the
// full type to delete it.
heart_beat_listener::~heart_beat_listener() = default;

void heart_beat_listener::start_listening() { m_impl->start_listening(); }
void heart_beat_listener::stop_listening() { m_impl->stop_listening(); }
bool heart_beat_listener::measure_and_wait(const std::vector<heart_beat_source_entry>& entries,
                                           const std::chrono::seconds& timeout) {
  return m_impl->measure_and_wait(entries, timeout);
}
void heart_beat_listener::add_source(const std::string& name,
                                     std::weak_ptr<heart_beat_source> source) {
  m_impl->add_source(name, std::move(source));
}
void heart_beat_listener::remove_source(const std::string& name) { m_impl->remove_source(name); }
void heart_beat_listener::set_source_meta(const std::string& name, const std::string& meta) {
  m_impl->set_source_meta(name, meta);
}
void heart_beat_listener::set_endpoints_callback(heart_beat_endpoints_callback callback) {
  m_impl->set_endpoints_callback(std::move(callback));
}
void heart_beat_listener::clear_endpoints_callback(bool stop_running_check) {
  m_impl->clear_endpoints_callback(stop_running_check);
}
void heart_beat_listener::on_power_event() { m_impl->on_power_event(); }

// --- free functions -------------------------------------------------------------------------

namespace {

// Never creates the listener. The result is borrowed, so the instance must outlive the call made
// through it.
heart_beat_listener* listener(const char* caller) {
  heart_beat_listener* found = heart_beat_listener::s_instance.get();
  if (!found) KELV_LOG_ERROR("%s: heart beat listener is not created\n", caller);
  return found;
}

}  // namespace

void start_heart_beat_listener() {
  if (auto* found = listener("start_heart_beat_listening")) found->start_listening();
}

void stop_heart_beat_listener() {
  if (auto* found = listener("stop_heart_beat_listening")) found->stop_listening();
}

bool measure_heart_beat_and_wait(const std::vector<heart_beat_source_entry>& entries,
                                 const std::chrono::seconds& timeout) {
  auto* found = listener("measure_heart_beat_and_wait");
  // False stands for a missing listener too, so a caller cannot tell that from a stopped or busy
  // one except by the log.
  return found ? found->measure_and_wait(entries, timeout) : false;
}

// Works before the start as well: the source is kept and asked from the first sweep on.
void add_heart_beat_source(const std::string& name, std::weak_ptr<heart_beat_source> source) {
  if (auto* found = listener("add_heart_beat_source")) found->add_source(name, std::move(source));
}

void remove_heart_beat_source(const std::string& name) {
  if (auto* found = listener("remove_heart_beat_source")) found->remove_source(name);
}

void set_heart_beat_source_meta(const std::string& name, const std::string& meta) {
  if (auto* found = listener("set_heart_beat_source_meta")) found->set_source_meta(name, meta);
}

void set_heart_beat_endpoints_callback(heart_beat_endpoints_callback callback) {
  if (auto* found = listener("set_heart_beat_endpoints_callback")) {
    found->set_endpoints_callback(std::move(callback));
  }
}

void clear_heart_beat_endpoints_callback(bool stop_running_check) {
  if (auto* found = listener("clear_heart_beat_endpoints_list_callback")) {
    found->clear_endpoints_callback(stop_running_check);
  }
}

void on_power_event() {
  if (auto* found = listener("on_power_event")) found->on_power_event();
}

// Does not go through listener(), so the callback can be installed before a listener exists and
// stays when one is destroyed.
void set_active_requests_callback(active_requests_callback callback) {
  installed_active_requests().set(std::move(callback));
}

}  // namespace kelv::diagnostic
