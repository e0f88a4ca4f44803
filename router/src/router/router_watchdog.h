#pragma once
// Notices requests that stay open too long.
//
// A request that a handler leaves open (complete_later) is watched until it is completed. A
// periodic alarm (every 5000 ms unless the constructor is given another period) moves the watch
// to the other of two generations and reports each request still in that generation, that is
// watched before the previous alarm and still open: an error line "Request <description> has not
// completed in a looooong time!" and a crash-reporting breadcrumb of category "router_watchdog"
// at warning level. A request is thus reported once, one to two periods after it was watched,
// unless it is unwatched first.
//
// Threads: the alarm runs on the timer's own thread "(Periodic Timer) Router watchdog timer";
// every operation holds the watchdog lock (the rw_lockable base) as writer. A request's
// description is read under it, so a request's completion lock comes before the watchdog lock
// and its result lock after. The watchdog keeps a shared reference to every watched request.
// The destructor stops the alarm first, as stop_all() does.

#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "utils/rw_lock.h"

namespace utils::timer {
class Periodic;
}

namespace kelv::router {

class request;

class router_watchdog : public kelv::util::rw_lockable {
 public:
  explicit router_watchdog(std::chrono::milliseconds period = std::chrono::milliseconds(5000));
  ~router_watchdog() override;
  router_watchdog(const router_watchdog&) = delete;
  router_watchdog& operator=(const router_watchdog&) = delete;

  void watch(std::shared_ptr<request> watched);
  void unwatch(std::shared_ptr<request> watched);
  // No alarm runs once it returns (unless called from the alarm itself); nothing stays watched.
  void stop_all();
  // The descriptions of the requests watched since the last alarm.
  std::vector<std::string> get_active_requests();
  // The timer's callback; exceptions end the alarm with an error line.
  void on_alarm();

 private:
  void report_and_forget();

  std::unique_ptr<utils::timer::Periodic> m_timer;
  std::set<std::shared_ptr<request>> m_generations[2];
  std::int64_t m_current = 0;
};

}  // namespace kelv::router
