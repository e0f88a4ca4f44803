#pragma once
// Helpers shared by the endpoint proxies (internal to the router library).

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kelv::protocol {
class Message;
}
namespace utils::timer {
class SingleShotTimer;
}

namespace kelv::router {

class request;
class payload_table;

namespace proxy_support {

// Printable ASCII as is, any other byte as \xNN; at most 256 bytes, then "...".
std::string escaped(std::string_view bytes);
// A reply's msg_id: leading white space and a sign skipped, then the leading digits; anything
// after them is ignored. False without digits or beyond 64 bits.
bool read_message_id(const std::string& text, std::uint64_t& id);
// Logs error "UNREACHABLE: <description>" and completes the request UNREACHABLE, empty text.
void complete_unreachable(const std::shared_ptr<request>& waiting);
// Logs the same at info: requests a closed link can no longer answer.
void complete_unanswered(const std::shared_ptr<request>& waiting);

// A payload from the remote read into `out`, with the "proxy received" lines; false (and the
// error line logged) when it is empty or cannot be read.
bool decode_message(const std::string& payload, kelv::protocol::Message& out);
// Re-sends a remote's broadcast into the router when its path is a harvested broadcast path;
// others are dropped with a debug line, and so is everything while no router exists.
void resend_broadcast(const payload_table& registrations, const kelv::protocol::Message& message);
// The request a reply answers, taken out of `pending`; null (and the error line logged) when the
// reply has no usable msg_id or nothing waits under it.
std::shared_ptr<request> take_answered(std::map<std::uint64_t, std::shared_ptr<request>>& pending,
                                       const kelv::protocol::Message& reply);

// `message` with its msg_id set to `id`, serialised; made without copying the message when it
// carries no msg_id of its own. Empty when it cannot be serialised.
std::string forwarded_payload(const kelv::protocol::Message& message, std::uint64_t id);
// The same as one IPC message of protocol "protobuf" (its wire form), written in one buffer.
std::vector<std::uint8_t> forwarding_frame(const kelv::protocol::Message& message,
                                           std::uint64_t id);
// Logs "Forwarded via proxy" with the message as sent (copied only when info lines are written).
void log_forwarded(const kelv::protocol::Message& message, std::uint64_t id);

using timer_ptr = std::unique_ptr<utils::timer::SingleShotTimer>;
// Alarms taken out of service under a proxy's lock, to be destroyed once it is released: the
// callback of one may be waiting for that lock (it then finds its generation stale and returns).
using retired_timers = std::vector<timer_ptr>;

// The requests a proxy holds while its link is not ready, and the one alarm that expires them.
// Every request is held for the same time, so arrival order is deadline order: the alarm waits
// for the earliest deadline, and a request held behind it needs no alarm of its own. An armed
// alarm is left in place; one is made only when none waits (first hold, after a run, after
// take_all), so holding costs no thread.
//
// Not locked: every call but construction and destruction is made under the owning proxy's lock.
// The alarm's callback gets the generation it was armed with and must take that lock, then call
// expire. Destroying the book destroys the alarm, waiting for a callback in progress: close the
// book and destroy the retired alarm (outside the lock) before the proxy's members go.
class held_requests {
 public:
  held_requests(std::string alarm_name, std::chrono::milliseconds hold,
                std::function<void(std::uint64_t)> on_alarm);
  ~held_requests();
  held_requests(const held_requests&) = delete;
  held_requests& operator=(const held_requests&) = delete;

  // Holds `waiting` until now + the hold time; arms the alarm when none waits.
  void hold(std::shared_ptr<request> waiting, retired_timers& retired);
  // Arms the alarm for the earliest deadline unless one already waits for it; with nothing
  // held, the alarm is dropped.
  void arm(retired_timers& retired);
  // The alarm's run. False when `generation` is not the current alarm's (it was replaced or
  // dropped meanwhile). Otherwise moves the requests past their deadline, in order, into
  // `expired`; the alarm is spent and the next arm or hold puts a new one in place.
  bool expire(std::uint64_t generation, std::vector<std::shared_ptr<request>>& expired);
  // Takes the alarm out of service; its callbacks do nothing.
  void drop_alarm(retired_timers& retired);
  // Drops the alarm and hands over every held request, in order.
  std::vector<std::shared_ptr<request>> take_all(retired_timers& retired);
  // Drops the alarm for good: neither hold nor arm puts one in place afterwards. For an owner
  // that is going, whose queued jobs may still try to re-arm.
  void close(retired_timers& retired);

 private:
  using clock = std::chrono::steady_clock;
  struct held {
    clock::time_point deadline;
    std::shared_ptr<request> waiting;
  };

  const std::string m_alarm_name;
  const std::chrono::milliseconds m_hold;
  const std::function<void(std::uint64_t)> m_on_alarm;
  std::deque<held> m_held;
  timer_ptr m_timer;
  // m_timer waits for the front's deadline (or an earlier one) and has not run yet.
  bool m_armed = false;
  // Bumped whenever the alarm is replaced or dropped.
  std::uint64_t m_generation = 0;
  bool m_closed = false;
};

}  // namespace proxy_support
}  // namespace kelv::router
