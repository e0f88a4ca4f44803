/*
 * Keeps open requests in two sets that a periodic alarm rotates. A new request joins the set at
 * m_current; each alarm switches to the other set, then logs and drops whatever is still in it.
 * The sets and m_current are shared with the timer's thread, so the methods take the object's own
 * writer lock before touching them.
 */
#include "router/router_watchdog.h"

#include <exception>
#include <utility>

#include "log/log.h"
#include "router/request.h"
#include "sentry/src/sentry.h"
#include "timer/timer.h"

namespace kelv::router {

router_watchdog::router_watchdog(std::chrono::milliseconds period) {
  // Made here rather than in the initializer list: the alarm may fire before the generations
  // would otherwise exist.
  m_timer = utils::timer::Periodic::CreatePeriodicWithInterval(
      period, [this] { on_alarm(); }, "Router watchdog timer", true);
}

router_watchdog::~router_watchdog() { m_timer.reset(); }

void router_watchdog::watch(std::shared_ptr<request> watched) {
  kelv::util::writer_lock_guard guard(*this);
  m_generations[m_current].insert(std::move(watched));
}

// The request may sit in either set, depending on whether an alarm came since watch(); erasing an
// absent one does nothing.
void router_watchdog::unwatch(std::shared_ptr<request> watched) {
  kelv::util::writer_lock_guard guard(*this);
  m_generations[0].erase(watched);
  m_generations[1].erase(watched);
}

void router_watchdog::stop_all() {
  // The timer goes before the lock is taken: an alarm already under way needs that lock to finish.
  m_timer.reset();
  std::set<std::shared_ptr<request>> released[2];
  {
    kelv::util::writer_lock_guard guard(*this);
    released[0].swap(m_generations[0]);
    released[1].swap(m_generations[1]);
  }
}

std::vector<std::string> router_watchdog::get_active_requests() {
  kelv::util::writer_lock_guard guard(*this);
  std::vector<std::string> descriptions;
  descriptions.reserve(m_generations[m_current].size());
  for (const auto& watched : m_generations[m_current]) {
    descriptions.push_back(watched->description());
  }
  return descriptions;
}

void router_watchdog::on_alarm() {
  try {
    report_and_forget();
  } catch (const std::exception& e) {
    KELV_LOG_ERROR("%s\n", e.what());
  } catch (...) {
    KELV_LOG_ERROR("%s\n", "Caught unknown exception!");
  }
}

void router_watchdog::report_and_forget() {
  // Requests forgotten here may go with their last reference: that happens after the lock.
  std::set<std::shared_ptr<request>> reported;
  kelv::util::writer_lock_guard guard(*this);
  // With alarms at 5 s, 10 s and 15 s, a request watched at 7 s joins set 1; the 10 s alarm flips
  // to set 0, and the 15 s alarm flips back to set 1 and reports it.
  m_current = (m_current + 1) % 2;
  reported.swap(m_generations[m_current]);
  for (const auto& stale : reported) {
    const std::string description = stale->description();
    KELV_LOG_ERROR("Request %s has not completed in a looooong time!\n", description.c_str());
    kelv::crash_reporting::sentry::breadcrumb(kelv::crash_reporting::warning, "router_watchdog",
                                              "Request %s has not completed in a long time",
                                              description.c_str());
  }
}

}  // namespace kelv::router
