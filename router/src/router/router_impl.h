#pragma once
// The in-process message router behind the `router` facade.
//
// It owns the router state machine (idle -> "activate" -> active -> "shutdown" -> down, and back
// to idle through perform_reset), the requests held back while idle, the registered endpoints,
// the router watchdog and, for its lifetime, the process-wide "router callback" queue. What a
// sent or posted message meets is decided once, by the state when it arrives: idle holds it back
// until start-up, active routes it, down cancels it (CANCELLED, "system is shutting down.").
//
// Routing: message queues register handlers for a verb and a path (SUBSCRIBE registers
// BROADCAST); each registration gets a process-wide token from 1. GET and SET go to the first
// route of their verb, every other verb to every route of it. A missing path answers
// NO_SUCH_PATH "message path '<path>' not found.", a path without the verb INVALID_ARG
// "no handler for '<VERB> <path>'.". Each routed request is pushed onto its route's queue, whose
// processing jobs run on the router's job queue (threads "router-<n>", at most the processor
// count clamped to 8..10 at once).
//
// Ownership: always lives in a std::shared_ptr; queues and processing jobs hold weak references
// to it. Threads: any thread may send, post, register and unregister; start-up, shut-down and
// endpoint registration belong to the owner's thread. Lock order: the endpoint lock or the
// message-queue list's lock, then the routing lock, then an endpoint context's lock, then a
// queue's lock, then the job queue's; the held-back lock and the state machine's lock come
// before the routing lock and are never held with it. Handlers, callbacks and future results
// are served on other threads, never under a router lock.

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "concurrent/job_queue.h"
#include "kelv/common_protocol/message.pb.h"
#include "router/request.h"
#include "router/router_watchdog.h"
#include "router/routing_table.h"
#include "state_machine/state_machine.h"
#include "utils/rw_lock.h"

namespace kelv::diagnostic {
struct heart_beat_source_entry;
}

namespace kelv::router {

class endpoint_base;
class endpoint_context;
class message_queue;

// Every message queue the router made and has not destroyed, in creation order; its lock guards
// the list.
class message_queue_list : public std::list<std::shared_ptr<message_queue>>,
                           public kelv::util::rw_lockable {};

// How many processing jobs may run at once on a machine with `cpus` processors: 8 to 10.
unsigned long processing_job_limit(std::int32_t cpus);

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

  // Registers the router's own endpoint, registers every endpoint's routes, activates the
  // router, starts every endpoint, waits for them (at most the start-up wait) and sends the
  // held-back requests, oldest first. Routes are registered under the endpoint lock as reader,
  // skipping an endpoint deleted meanwhile; the hooks of that step must not add or delete
  // endpoints.
  void perform_startup();
  // Stops every endpoint and waits for them (at most the endpoint wait), shuts the router down
  // (from now on messages are cancelled), unregisters the handlers of every queue it made and
  // every endpoint's routes, waits until each endpoint's queue is idle, and drops the endpoints.
  void perform_shutdown();
  // Brings the state machine back to idle.
  virtual void perform_reset();
  // "idle", "active", "down", or "<no state; nullptr>".
  std::string get_state();
  std::string origin() const;
  // Before start-up: stops the endpoint's queue and keeps the endpoint until shut-down.
  void register_endpoint(std::unique_ptr<endpoint_base> endpoint);
  // In a started router: registers the endpoint's routes, starts it and waits for it (at most the
  // endpoint wait), and keeps it, started or not.
  void add_endpoint(std::unique_ptr<endpoint_base> endpoint);
  // Stops the first endpoint of that name, waits for it (at most the endpoint wait), unregisters
  // its routes, waits until its queue is idle and drops it. An unknown name does nothing.
  void delete_endpoint(const std::string& name);
  // How long start-up waits for the endpoints to start (60 s by default), and how long adding,
  // deleting and shut-down wait for one start or for the stops (5 s by default).
  void set_endpoint_waits(std::chrono::milliseconds start_up, std::chrono::milliseconds change);
  // Appends every route (verb, path, payload type with a JSON example, serving queue) and every
  // payload template without a route, sorted by verb, then path.
  void dump_routes(kelv::protocol::Routes& routes);

  // A queue bound to this router, kept until destroyed. Throws std::bad_weak_ptr on a router that
  // no shared pointer owns.
  std::shared_ptr<message_queue> create_message_queue(const std::string& name);
  // Forgets the queue, unregisters its handlers and empties `queue`.
  void destroy_message_queue(std::shared_ptr<message_queue>& queue);
  // Unregisters the handlers of every kept queue and forgets them all.
  void clear_message_queue();

  // A route for the queue; its token, or 0 when refused (INVALID verb, no queue, empty path, the
  // queue already has the verb and path, or an empty handler). A template is kept even when the
  // handler is empty; the first template of a verb and path stays.
  std::uint32_t register_handler(std::shared_ptr<message_queue> queue,
                                 kelv::protocol::Message_Verb verb, const std::string& path,
                                 request::handler_type handler,
                                 std::shared_ptr<google::protobuf::Message> payload_template);
  // Removes the token's route and cancels its requests. Throws std::invalid_argument for 0.
  void unregister_message_handler(std::uint32_t token);
  // A new empty message of the template's type, owned by the caller; null without a template.
  google::protobuf::Message* find_payload_template(kelv::protocol::Message_Verb verb,
                                                   const std::string& path);
  // Schedules a processing job for a started queue (a stopped one gets none). Throws
  // std::bad_weak_ptr on a router that no shared pointer owns, and
  // kelv::concurrent::ConcurrentException when the job queue refuses the job.
  void enqueue_processing_job(std::shared_ptr<message_queue> queue);
  void process_queue(std::shared_ptr<message_queue> queue);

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
  // A routing failure, answered by the caller once the routing lock is released.
  struct failure {
    kelv::protocol::Result_Code code = kelv::protocol::Result_Code_INVALID;
    std::string what;
    explicit operator bool() const { return code != kelv::protocol::Result_Code_INVALID; }
  };
  // Makes the request for one matching route; `first` for the first of them.
  using make_routed = std::function<std::shared_ptr<request>(
      const std::shared_ptr<endpoint_context>& context, bool first)>;
  // Under the routing lock: pushes a request made by `make` onto each matching route (only the
  // first for GET and SET). NO_SUCH_PATH or INVALID_ARG when nothing matched.
  failure route(const kelv::protocol::Message& message, const make_routed& make);
  // The callback of one routed request: while journaling is on it first removes the request's
  // record from the actions journal.
  request::callback_type journaled(const kelv::protocol::Message& message,
                                   request::callback_type callback);
  // One heart-beat source entry per registered endpoint, in list order; a name met again is
  // given "#2", "#3", ... so that every endpoint is checked.
  std::vector<kelv::diagnostic::heart_beat_source_entry> heart_beat_entries();
  // Logs that a push found its queue busy (info level only).
  void report_busy(const std::shared_ptr<message_queue>& queue);

  static std::uint32_t m_registration_token;  // guarded by the routing lock

  router_state m_state;
  kelv::util::rw_lock m_held_back_lock;
  std::list<std::shared_ptr<request>> m_held_back_requests;
  routing_table m_routing_table;
  payload_table m_payload_table;
  std::string m_origin;
  kelv::concurrent::JobQueue m_job_queue;
  message_queue_list m_message_queues;
  kelv::util::rw_lock m_endpoints_lock;
  std::list<std::shared_ptr<endpoint_base>> m_endpoints;
  router_watchdog m_watchdog;
  // True while the router is started and the actions journal exists: routed messages are
  // recorded in it.
  std::atomic<bool> m_actions_journal_enabled{false};
  std::atomic<std::int64_t> m_start_up_wait_ms{60000};
  std::atomic<std::int64_t> m_endpoint_wait_ms{5000};
};

}  // namespace kelv::router
