#pragma once
// The in-process message router behind the `router` facade.
//
// It owns the router state machine (idle -> "activate" -> active -> "shutdown" -> down, and back
// to idle through perform_reset), the requests held back while idle, the registered endpoints,
// the router watchdog and, for its lifetime, the process-wide "router callback" queue. What a
// sent or posted message meets is decided once, by the state when it arrives: idle holds it back
// until start-up, active routes it, down cancels it (CANCELLED, "system is shutting down.").
// No route is known yet, so a routed message is answered NO_SUCH_PATH.
//
// Ownership: always lives in a std::shared_ptr. Threads: any thread may send and post; start-up,
// shut-down and registration belong to the owner's thread. Lock order: the held-back lock, then
// the state machine's lock. Callbacks and future results are served on the callback queue's
// threads, never under a router lock.

#include <chrono>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "kelv/common_protocol/message.pb.h"
#include "router/request.h"
#include "router/router_watchdog.h"
#include "state_machine/state_machine.h"
#include "utils/rw_lock.h"

namespace kelv::router {

class endpoint_base;

// States "idle" (initial), "active" and "down", without entry or exit work.
class router_state : public kelv::util::state_machine {
 public:
  router_state();

  std::shared_ptr<kelv::util::state> m_idle;
  std::shared_ptr<kelv::util::state> m_active;
  std::shared_ptr<kelv::util::state> m_down;
};

class router_impl : public std::enable_shared_from_this<router_impl> {
 public:
  // `watchdog_period` is the router watchdog's alarm period.
  explicit router_impl(const std::string& name,
                       std::chrono::milliseconds watchdog_period = std::chrono::milliseconds(5000));
  virtual ~router_impl();
  router_impl(const router_impl&) = delete;
  router_impl& operator=(const router_impl&) = delete;

  // Activates the router and sends the held-back requests, oldest first.
  void perform_startup();
  // Shuts the router down (from now on messages are cancelled) and drops the endpoints.
  void perform_shutdown();
  // Brings the state machine back to idle.
  virtual void perform_reset();
  // "idle", "active", "down", or "<no state; nullptr>".
  std::string get_state();
  std::string origin() const;
  // Keeps the endpoint until shut-down.
  void register_endpoint(std::unique_ptr<endpoint_base> endpoint);

  // False, with an error line, for SUBSCRIBE, UNSUBSCRIBE and a message whose result is filled in.
  bool is_valid_message(const kelv::protocol::Message& message);
  // An invalid message is logged and dropped: the callback is never called.
  void send_message(kelv::protocol::Message message, request::callback_type callback);
  // Always returns a future result; an invalid message answers INVALID_ARG "message invalid!".
  std::shared_ptr<future_result> post_message(kelv::protocol::Message message);
  // Routes an existing request without checks (held-back posted messages at start-up).
  void send_request(std::shared_ptr<request> routed);

  void start_watching(std::shared_ptr<request> watched);
  void stop_watching(std::shared_ptr<request> watched);
  std::vector<std::string> get_active_requests();

 private:
  enum class disposition { hold_back, route, cancel };
  // Reads the state; when idle, queues `held` (made by `make`) under the held-back lock, so that
  // start-up cannot miss it.
  template <typename Make>
  disposition hold_back_if_idle(const std::string& path, Make make);
  bool is_state(const std::shared_ptr<kelv::util::state>& wanted);

  router_state m_state;
  kelv::util::rw_lock m_held_back_lock;
  std::list<std::shared_ptr<request>> m_held_back_requests;
  std::string m_origin;
  kelv::util::rw_lock m_endpoints_lock;
  std::list<std::shared_ptr<endpoint_base>> m_endpoints;
  router_watchdog m_watchdog;
};

}  // namespace kelv::router
