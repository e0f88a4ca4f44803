#pragma once
// Watches whether the long-lived objects of a process still respond. Each is a heart_beat_source;
// on a schedule, and on demand, the listener asks each in turn on a worker thread of its own and
// waits a bounded time for the answer. A source that does not answer in time, answers false or
// throws is marked DEAD once (warn line, diagnostic dump with the listener's name as origin, an
// event of category "heart_beat_check"); when it answers true again it is marked operational once
// (warn line, recovery event).
//
// Sources are registered by name, or come from the endpoints callback that the router sets; the
// listener holds them only weakly. One listener per process, a singleton the host creates with
// its component name; other code uses the free functions below, which log an error and do
// nothing while no listener exists.
//
//   kelv::diagnostic::heart_beat_listener::create_singleton("backend");
//   kelv::diagnostic::add_heart_beat_source("cache", cache);   // a std::weak_ptr
//   kelv::diagnostic::start_heart_beat_listener();
//
// Threads: every operation may be called from any thread. Sweeps run on the listener's timer
// thread, questions on its one worker; measure_heart_beat_and_wait and on_power_event check on
// the caller's thread. One check runs at a time: a sweep gives way to start, stop and the
// on-demand checks only while it waits for an answer. A question that never returns keeps its
// worker: later questions of any sweep cannot start meanwhile and get no verdict, and destroying
// the listener waits for it. Nothing here throws but allocation; an exception out of one
// source's check is logged and reported, and the sweep goes on.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostic/heart_beat_source.h"
#include "utils/singleton.h"

namespace kelv::diagnostic {

// One source as handed to the listener in a list; names are unique keys, the first entry of a
// name wins.
struct heart_beat_source_entry {
  std::string name;
  std::weak_ptr<heart_beat_source> source;
  bool check_on_power_event = false;
};

// What the listener keeps per registered name; the meta text becomes part of a DEAD event's
// reason.
struct heart_beat_source_data {
  std::weak_ptr<heart_beat_source> source;
  std::string meta;
};

using heart_beat_endpoints_callback = std::function<std::vector<heart_beat_source_entry>()>;
// Descriptions of the requests the message router watches, for the reason of a DEAD event.
using active_requests_callback = std::function<std::vector<std::string>()>;

// The listener's waits. The "test" values apply while the feature flag "test_device_state" is on.
struct heart_beat_timings {
  std::chrono::milliseconds initial_delay{300000};
  std::chrono::milliseconds check_period{3600000};
  std::chrono::milliseconds test_check_period{600000};
  std::chrono::milliseconds answer_timeout{300000};
  std::chrono::milliseconds test_answer_timeout{60000};
  std::chrono::milliseconds power_event_wait{1000};
};

class heart_beat_listener_impl;

class heart_beat_listener : public kelv::util::singleton<heart_beat_listener> {
 public:
  // Process-wide, meant for tests (which restore the defaults). The initial delay is taken when
  // a listener is constructed, the others each time they are needed.
  static heart_beat_timings timings();
  static void set_timings(const heart_beat_timings& timings);

  explicit heart_beat_listener(std::string_view name);
  // Stops, then waits until every question asked has returned.
  ~heart_beat_listener() override;

  void perform_startup() override {}
  void perform_shutdown() override {}

  // The first sweep follows the initial delay; each later one a check period after the previous
  // one ended.
  void start_listening();
  // A check waiting for an answer stops waiting without a verdict; the registered sources, the
  // DEAD marks and the endpoint checks are dropped (register and set them again after a start).
  void stop_listening();
  // Checks the entries now on the caller's thread; false when the listener is not listening or
  // another check holds it longer than `timeout`.
  bool measure_and_wait(const std::vector<heart_beat_source_entry>& entries,
                        const std::chrono::seconds& timeout);
  void add_source(const std::string& name, std::weak_ptr<heart_beat_source> source);
  void remove_source(const std::string& name);
  void set_source_meta(const std::string& name, const std::string& meta);
  void set_endpoints_callback(heart_beat_endpoints_callback callback);
  // With `stop_running_check`, an endpoint check in progress ends before its next source.
  void clear_endpoints_callback(bool stop_running_check);
  // Checks, now, the endpoints that asked to be checked on power events.
  void on_power_event();

 private:
  std::unique_ptr<heart_beat_listener_impl> m_impl;
};

void start_heart_beat_listener();
void stop_heart_beat_listener();
bool measure_heart_beat_and_wait(const std::vector<heart_beat_source_entry>& entries,
                                 const std::chrono::seconds& timeout);
void add_heart_beat_source(const std::string& name, std::weak_ptr<heart_beat_source> source);
void remove_heart_beat_source(const std::string& name);
void set_heart_beat_source_meta(const std::string& name, const std::string& meta);
void set_heart_beat_endpoints_callback(heart_beat_endpoints_callback callback);
void clear_heart_beat_endpoints_callback(bool stop_running_check);
void on_power_event();
// Installed by the message router for the whole process (empty: none); without it a check's
// reason lists no requests. Safe on any thread.
void set_active_requests_callback(active_requests_callback callback);

}  // namespace kelv::diagnostic
