#pragma once
// The common implementation of the message router's endpoints.
//
// An endpoint has a name, a message queue (its own, made through the router when none is given),
// a life cycle, attached subpoints, and a table of route handlers by verb and path. Life cycle:
// "init" -> "start" -> "starting" -> "started" -> "stop" -> "stopping" -> "stopped" -> "start" ...
// start_endpoint()/stop_endpoint() send "start"/"stop" and queue a request "start:<name>" /
// "stop:<name>" whose handler is on_start/on_stop; its completion moves the endpoint on to
// "started"/"stopped" whatever its result. Entering "starting" tells the subpoints, then the
// endpoint itself, and starts the queue; on the three other steps the endpoint goes first.
//
// Handlers: several handlers may serve one verb and path; the router knows one registration (one
// token) per verb and path, whose dispatch function calls the first handler, or, for SUBSCRIBE,
// every handler on a thread of its own. The first handler of a verb and path announces it with a
// BROADCAST of "/subscribe/event" carrying an inner SUBSCRIBE message; removing the last one
// announces UNSUBSCRIBE. Handler ids are 32 lower-case hex digits.
//
// Ownership: the router keeps endpoints in std::shared_ptr. Subpoints refer to their endpoint by
// a plain pointer, and so do the dispatch functions registered with the queue: unregister_routes()
// and remove_subpoints() must run before an endpoint goes (the router does the first). An endpoint
// that made its own queue destroys it with itself, or when another queue replaces it; a queue it
// was given belongs to the giver.
//
// Threads: any thread. One recursive lock guards the endpoint; hooks, subpoints and handlers may
// call back into it on the same thread. Handlers run without it. Lock order: a subpoint's lock,
// then the endpoint lock, then the queue's and the router's locks. Exceptions from hooks and
// synchronous handlers reach the caller.

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "diagnostic/heart_beat_source.h"
#include "kelv/common_protocol/message.pb.h"
#include "router/endpoint_interface.h"
#include "router/request.h"
#include "state_machine/state_machine.h"

namespace kelv::router {

class message_queue;
class subpoint_base;

// The endpoint's life-cycle states, "init" first.
class endpoint_state : public kelv::util::state_machine {
 public:
  endpoint_state();

  std::shared_ptr<kelv::util::state> m_init;
  std::shared_ptr<kelv::util::state> m_starting;
  std::shared_ptr<kelv::util::state> m_started;
  std::shared_ptr<kelv::util::state> m_stopping;
  std::shared_ptr<kelv::util::state> m_stopped;
};

// The handlers of one verb and path, in registration order with their ids, and the router token
// of that registration (0: not registered).
struct handlers_token_pair {
  std::list<std::pair<request::handler_type, std::string>> handlers;
  std::uint32_t token = 0;
};

class endpoint_base : public endpoint_interface,
                      public std::enable_shared_from_this<endpoint_base>,
                      public kelv::diagnostic::heart_beat_source {
 public:
  using handler_type = request::handler_type;
  using event_function = std::function<void(const kelv::protocol::Message&)>;
  using template_type = std::shared_ptr<google::protobuf::Message>;

  // Without `queue` the endpoint makes its own, named `name`, through the process's router.
  endpoint_base(const std::string& name, std::shared_ptr<class message_queue> queue);
  endpoint_base(const endpoint_base&) = delete;
  endpoint_base& operator=(const endpoint_base&) = delete;

  // Completes the request with success.
  request::status on_start(std::shared_ptr<request> started) override;
  // Logs a debug line and answers healthy.
  bool on_heart_beat(kelv::diagnostic::heart_beat_check_type type) override;
  request::status on_stop(std::shared_ptr<request> stopped) override;

  // Calls the subscribers of the message's path in subscription order, under the endpoint lock;
  // without subscribers logs "no subscribers for event <path>".
  virtual void notify_synchronous_event(const kelv::protocol::Message& message);
  // The endpoint's own on_heart_beat answer; the subpoints are asked too, their answers ignored.
  bool heart_beat(kelv::diagnostic::heart_beat_check_type type) override;
  // Destroys the queue the endpoint made itself; neither stops the endpoint nor unregisters.
  virtual ~endpoint_base();
  // Waits (without the endpoint lock) until the queue is idle, at most its idle wait.
  virtual void wait_until_idle();

  std::string endpoint_name() const;
  std::string get_state_name();
  std::shared_ptr<class message_queue> message_queue();
  // Puts another queue in place. A queue the endpoint made itself is destroyed; the new one
  // belongs to the caller.
  void set_message_queue(std::shared_ptr<class message_queue> queue);
  // The queue's tokens; empty without a queue.
  kelv::protocol::RegistrationTokens all_registration_tokens();

  // State events; false when the event is not allowed in the current state.
  bool start();
  bool started();
  bool stop();
  bool stopped();
  // Begin a start or a stop; nothing happens when the state does not allow it.
  void start_endpoint();
  void stop_endpoint();
  // Entry work of "starting", "started", "stopping", "stopped".
  void will_start();
  void did_start();
  void will_stop();
  void did_stop();

  // Queues the request on the endpoint's queue; without a queue completes it NOT_READY.
  void push_request(std::shared_ptr<request> pushed);

  void register_routes();
  // Also unregisters every handler of the queue and empties the handler and event tables.
  void unregister_routes();

  // Attaches the subpoint with the children it holds; nothing when it is attached already.
  void add_subpoint(std::shared_ptr<subpoint_base> subpoint);
  // Detaches and releases every subpoint.
  void remove_subpoints();

  void subscribe_synchronous_event(const std::string& path, event_function function);

  // One handler for the verb and path; `handler_id`, when given, receives its id. An empty
  // handler registers only the payload template. A registration the queue refuses changes nothing.
  void register_handler_for(kelv::protocol::Message_Verb verb, const std::string& path,
                            handler_type handler, template_type payload_template,
                            std::string* handler_id);
  // GET, SET and REMOVE.
  void register_handler(const std::string& path, handler_type handler, template_type payload);
  void register_get_handler(const std::string& path, handler_type handler, template_type payload);
  void register_set_handler(const std::string& path, handler_type handler, template_type payload);
  void register_remove_handler(const std::string& path, handler_type handler,
                               template_type payload);
  void register_io_handler(const std::string& path, handler_type handler, template_type payload);
  void register_on_off_handler(const std::string& path, handler_type handler,
                               template_type payload);
  void register_handlers(const std::vector<kelv::protocol::Message_Verb>& verbs,
                         const std::string& path, handler_type handler, template_type payload);
  void register_broadcast(const std::string& path, template_type payload);
  void register_subscription(const std::string& path, handler_type handler);

  // Removes one handler; the pair when it was the last one (the route is then gone), else null.
  std::shared_ptr<handlers_token_pair> unregister_handler(kelv::protocol::Message_Verb verb,
                                                          const std::string& path,
                                                          const std::string& handler_id);
  // Removes the whole registration of the verb and path; its pair, or null.
  std::shared_ptr<handlers_token_pair> unregister_handler(const kelv::protocol::Message_Verb& verb,
                                                          const std::string& path);
  std::list<std::shared_ptr<handlers_token_pair>> unregister_handlers(
      const std::vector<kelv::protocol::Message_Verb>& verbs, const std::string& path);

  // Calls every handler of the verb and path on this thread, each with its own request holding a
  // copy of `message`; the last one's request message, or an empty message without handlers.
  kelv::protocol::Message synchronous_request(kelv::protocol::Message_Verb verb,
                                              const std::string& path,
                                              const kelv::protocol::Message& message);
  kelv::protocol::Message synchronous_get(const std::string& path,
                                          const kelv::protocol::Message& message);
  kelv::protocol::Message synchronous_set(const std::string& path,
                                          const kelv::protocol::Message& message);
  std::shared_ptr<handlers_token_pair> find_handlers_token_pair(kelv::protocol::Message_Verb verb,
                                                                const std::string& path);

  // Broadcasts "/subscribe/event" with an inner message of `verb` for `path`.
  static void notify(const kelv::protocol::Message_Verb& verb, const std::string& path);

 private:
  request::status dispatch(kelv::protocol::Message_Verb verb, const std::string& path,
                           const std::shared_ptr<request>& routed);
  // The handlers of the verb and path as they are now; false without a registration.
  bool current_handlers(kelv::protocol::Message_Verb verb, const std::string& path,
                        std::vector<handler_type>& handlers, std::uint32_t* token);
  // Caller holds the lock: drops the registration of the verb and path and announces it.
  void drop_registration(kelv::protocol::Message_Verb verb, const std::string& path,
                         const std::shared_ptr<handlers_token_pair>& pair);
  template <typename Each>
  void for_subpoints(Each each);

  const std::string m_name;
  std::shared_ptr<class message_queue> m_queue;
  bool m_queue_supplied = false;
  endpoint_state m_state;
  std::vector<std::shared_ptr<subpoint_base>> m_subpoints;
  std::map<kelv::protocol::Message_Verb,
           std::map<std::string, std::shared_ptr<handlers_token_pair>>>
      m_handlers;
  std::map<std::string, std::vector<event_function>> m_events;
  mutable std::recursive_mutex m_lock;
};

}  // namespace kelv::router
