/*
 * Runs one endpoint of the message router: a state machine drives its start and stop, and a table
 * by verb and path says who answers a request. A routed request comes back from the queue through
 * a dispatcher that looks the handlers up at call time, so handlers can come and go without a new
 * registration. The start and stop requests travel through the same queue, and their completion
 * callbacks send the next state event. Queue, subpoints and both tables share one recursive lock,
 * which is let go before handlers run or a subpoint is attached or detached.
 */
#include "router/endpoint_base.h"

#include <cstdio>
#include <future>
#include <system_error>
#include <typeinfo>

#include "compat/core/random_hex.h"
#include "log/log.h"
#include "router/message_queue_impl.h"
#include "router/request_impl.h"
#include "router/send.h"
#include "router/subpoint_base.h"
#include "routes/route_paths.h"

namespace kelv::router {

namespace codes = kelv::protocol;
using codes::Message;
using codes::Message_Verb;

namespace {

using guard = std::lock_guard<std::recursive_mutex>;

// 16 bytes of the system's random source as 32 lower-case hex digits.
std::string new_handler_id() { return kelv::compat::random_hex(16); }

std::string address(const void* object) {
  char text[32];
  std::snprintf(text, sizeof text, "%p", object);
  return text;
}

// One subscriber's run: its request gets the handler's outcome unless the handler completed it.
void run_subscriber(const request::handler_type& handler, const std::shared_ptr<request>& own) {
  codes::Result_Code code = codes::Result_Code_SUCCESS;
  std::string what;
  try {
    handler(own);
  } catch (const request_unpack_exception& e) {
    // A payload that cannot be unpacked is put down to the sender as INVALID_ARG; whatever else
    // escapes the handler becomes FAULTED.
    code = codes::Result_Code_INVALID_ARG;
    what = e.what();
  } catch (const std::exception& e) {
    code = codes::Result_Code_FAULTED;
    what = std::string(typeid(e).name()) + ", " + e.what();
  } catch (...) {
    code = codes::Result_Code_FAULTED;
    what = "Handler raised an unknown exception.";
  }
  // A handler that completed its request and then threw keeps the result it gave; the exception's
  // code and text are dropped here.
  if (own->has_been_completed()) return;
  if (code == codes::Result_Code_SUCCESS) {
    own->complete_with_success();
  } else {
    own->complete_with_error(code, what);
  }
}

// The routed message as it was sent. Its result is left out: the request may be completed (for
// instance cancelled) on another thread while its subscribers are being started.
Message sent_message(const request& routed) {
  const Message& source = routed.message();
  Message copy;
  copy.set_msg_id(source.msg_id());
  copy.set_verb(source.verb());
  copy.set_path(source.path());
  copy.set_origin(source.origin());
  const auto& payload = routed.payload();
  // Calling mutable_payload() would mark the field as present even with nothing in it, so an empty
  // payload is left unset in the copy.
  if (payload.ByteSizeLong() > 0) *copy.mutable_payload() = payload;
  return copy;
}

}  // namespace

endpoint_state::endpoint_state() {
  m_init = add_state("init", {}, {});
  m_starting = add_state("starting", {}, {});
  m_started = add_state("started", {}, {});
  m_stopping = add_state("stopping", {}, {});
  m_stopped = add_state("stopped", {}, {});
  set_initial_state(m_init.get());
  // An event without a transition from the current state is refused. "stop" sent during "starting"
  // is one such case: the endpoint must reach "started" first. Nothing leads back to "init"; a
  // restart goes from "stopped" straight to "starting".
  add_triggered_transition(m_init, m_starting, "start");
  add_triggered_transition(m_starting, m_started, "started");
  add_triggered_transition(m_started, m_stopping, "stop");
  add_triggered_transition(m_stopping, m_stopped, "stopped");
  add_triggered_transition(m_stopped, m_starting, "start");
}

endpoint_base::endpoint_base(const std::string& name, std::shared_ptr<class message_queue> queue)
    : m_name(name) {
  if (queue) {
    m_queue = std::move(queue);
    // This flag decides who destroys the queue: when true, the destructor and set_message_queue()
    // leave the queue alone.
    m_queue_supplied = true;
  } else {
    m_queue = create_message_queue(m_name);
  }
  // The entry work is in place before the machine starts. "init" gets none, because the virtual
  // hooks of a derived class cannot be reached while this constructor runs. The lambdas hold a
  // plain pointer to the endpoint, which is sound as m_state is its member.
  m_state.m_starting->set_entry_work([this] { will_start(); });
  m_state.m_started->set_entry_work([this] { did_start(); });
  m_state.m_stopping->set_entry_work([this] { will_stop(); });
  m_state.m_stopped->set_entry_work([this] { did_stop(); });
  m_state.start();
  KELV_LOG_INFO("constructor: endpoint %s (%s) shall be now considered constructed.\n",
                m_name.c_str(), address(this).c_str());
}

endpoint_base::~endpoint_base() {
  guard lock(m_lock);
  if (!m_queue_supplied && m_queue) destroy_message_queue(m_queue);
  // This only drops the references. A subpoint that is also held elsewhere lives on without being
  // detached, hence the need for remove_subpoints() beforehand.
  m_subpoints.clear();
  KELV_LOG_INFO("destructor: endpoint %s (%s) shall be considered deleted now.\n", m_name.c_str(),
                address(this).c_str());
}

// The default finishes at once. An override may complete the request later, and the endpoint stays
// in "starting" until it does, since the completion callback is what sends "started".
request::status endpoint_base::on_start(std::shared_ptr<request> started) {
  return started->complete_with_success();
}

request::status endpoint_base::on_stop(std::shared_ptr<request> stopped) {
  return stopped->complete_with_success();
}

bool endpoint_base::on_heart_beat(kelv::diagnostic::heart_beat_check_type /*type*/) {
  KELV_LOG_DEBUG("on_heart_beat default: %s\n", m_name.c_str());
  return true;
}

// The caller holds the lock. The walk is over m_subpoints itself, and the lock is recursive, so a
// callback must not add or remove subpoints of this endpoint: that would invalidate the iteration.
template <typename Each>
void endpoint_base::for_subpoints(Each each) {
  for (const auto& subpoint : m_subpoints) each(*subpoint);
}

bool endpoint_base::heart_beat(kelv::diagnostic::heart_beat_check_type type) {
  guard lock(m_lock);
  const bool healthy = on_heart_beat(type);
  for_subpoints([type](subpoint_base& each) { each.on_heart_beat(type); });
  return healthy;
}

void endpoint_base::wait_until_idle() {
  // The wait may last long, and the request it waits for may need the endpoint lock.
  std::shared_ptr<class message_queue> queue = message_queue();
  // The local pointer keeps the queue object alive if another thread replaces it during the wait.
  if (queue) queue->wait_until_idle();
}

std::string endpoint_base::endpoint_name() const { return m_name; }

std::string endpoint_base::get_state_name() {
  guard lock(m_lock);
  return m_state.current_state_name();
}

std::shared_ptr<class message_queue> endpoint_base::message_queue() {
  guard lock(m_lock);
  return m_queue;
}

void endpoint_base::set_message_queue(std::shared_ptr<class message_queue> queue) {
  guard lock(m_lock);
  // Handing the endpoint its own queue again must not destroy it, hence the comparison; from then
  // on that queue counts as the caller's. A null queue is accepted and leaves the endpoint without
  // one, so later requests are completed with NOT_READY.
  if (!m_queue_supplied && m_queue && m_queue != queue) destroy_message_queue(m_queue);
  m_queue = std::move(queue);
  m_queue_supplied = true;
}

codes::RegistrationTokens endpoint_base::all_registration_tokens() {
  guard lock(m_lock);
  if (!m_queue) return {};
  return m_queue->all_registration_tokens();
}

bool endpoint_base::start() {
  guard lock(m_lock);
  return m_state.send_event("start");
}

bool endpoint_base::started() {
  guard lock(m_lock);
  return m_state.send_event("started");
}

bool endpoint_base::stop() {
  guard lock(m_lock);
  return m_state.send_event("stop");
}

bool endpoint_base::stopped() {
  guard lock(m_lock);
  return m_state.send_event("stopped");
}

void endpoint_base::start_endpoint() {
  // Held over both the state event and the push, so that no state event from another thread comes
  // between them. A second call during "starting" gets false from start() and queues nothing.
  guard lock(m_lock);
  if (!start()) return;
  // The callbacks capture a plain pointer, so the endpoint must outlive this request. Without a
  // queue push_request() completes it with an error, and that completion also sends "started".
  push_request(request_impl::create_direct_request(
      "start:" + m_name, [this](std::shared_ptr<request> started) { return on_start(started); },
      [this](std::shared_ptr<request>) { started(); }));
}

void endpoint_base::stop_endpoint() {
  guard lock(m_lock);
  if (!stop()) return;
  push_request(request_impl::create_direct_request(
      "stop:" + m_name, [this](std::shared_ptr<request> stopping) { return on_stop(stopping); },
      [this](std::shared_ptr<request>) { stopped(); }));
}

void endpoint_base::will_start() {
  guard lock(m_lock);
  for_subpoints([](subpoint_base& each) { each.on_will_start(); });
  on_will_start();
  // The queue starts last, when the subpoints and the endpoint have finished their preparations.
  if (m_queue) m_queue->start();
}

void endpoint_base::did_start() {
  on_did_start();
  guard lock(m_lock);
  for_subpoints([](subpoint_base& each) { each.on_did_start(); });
}

// The queue is left running, because the stop request that stop_endpoint() pushes next has to be
// served by it.
void endpoint_base::will_stop() {
  on_will_stop();
  guard lock(m_lock);
  for_subpoints([](subpoint_base& each) { each.on_will_stop(); });
}

void endpoint_base::did_stop() {
  on_did_stop();
  guard lock(m_lock);
  for_subpoints([](subpoint_base& each) { each.on_did_stop(); });
}

void endpoint_base::push_request(std::shared_ptr<request> pushed) {
  {
    guard lock(m_lock);
    // Pushing is a method of the implementation class, not reached through the interface. The cast
    // gives null for a missing queue and for a queue of another type, and both end in the error
    // below.
    if (auto* queue = dynamic_cast<message_queue_impl*>(m_queue.get())) {
      queue->push_request(std::move(pushed));
      return;
    }
  }
  // Nothing would ever answer it.
  pushed->complete_with_error(codes::Result_Code_NOT_READY, "endpoint has no message queue.");
}

void endpoint_base::register_routes() {
  on_register();
  guard lock(m_lock);
  for_subpoints([](subpoint_base& each) { each.on_register(); });
}

// The hooks go first, while the queue and the tables are still in place for them. Clearing the
// tables here sends no UNSUBSCRIBE broadcasts; those come from drop_registration(). A dispatcher
// call still under way finds no pair afterwards and answers UNREACHABLE.
void endpoint_base::unregister_routes() {
  on_unregister();
  guard lock(m_lock);
  for_subpoints([](subpoint_base& each) { each.on_unregister(); });
  if (m_queue) m_queue->unregister_all();
  m_handlers.clear();
  m_events.clear();
}

void endpoint_base::add_subpoint(std::shared_ptr<subpoint_base> subpoint) {
  // Attaching is done before the endpoint lock is taken, as subpoint locks come first in the lock
  // order. The result holds the subpoint and its attached children, and is empty if there was
  // nothing to attach.
  auto attached = subpoint_base::attach_pending_subpoints(std::move(subpoint), this);
  guard lock(m_lock);
  m_subpoints.insert(m_subpoints.end(), attached.begin(), attached.end());
}

void endpoint_base::remove_subpoints() {
  std::vector<std::shared_ptr<subpoint_base>> removed;
  {
    guard lock(m_lock);
    // Swapping empties the list under the lock, and detaching follows without it to respect the
    // lock order. The local vector keeps the subpoints alive until each has been detached.
    removed.swap(m_subpoints);
  }
  for (const auto& each : removed) each->detach_subpoint();
}

void endpoint_base::subscribe_synchronous_event(const std::string& path, event_function function) {
  guard lock(m_lock);
  m_events[path].push_back(std::move(function));
}

void endpoint_base::notify_synchronous_event(const Message& message) {
  guard lock(m_lock);
  const auto found = m_events.find(message.path());
  if (found == m_events.end()) {
    KELV_LOG_WARN("no subscribers for event %s\n", message.path().c_str());
    return;
  }
  // The functions run during a walk over the stored vector, so one of them must not subscribe to
  // this same path or unregister the routes.
  for (const auto& function : found->second) function(message);
}

// Only the first call for a verb and path reaches the queue. Say GET "/a" is registered twice: the
// first call obtains a token, announces the path and stores one handler; the second finds the
// pair, appends its handler and announces nothing. The payload template of the second call is
// ignored, as the queue already has the first one.
void endpoint_base::register_handler_for(Message_Verb verb, const std::string& path,
                                         handler_type handler, template_type payload_template,
                                         std::string* handler_id) {
  guard lock(m_lock);
  auto pair = find_handlers_token_pair(verb, path);
  if (pair && pair->token == 0) return;
  if (!pair) {
    if (!m_queue) return;
    pair = std::make_shared<handlers_token_pair>();
    handler_type dispatcher;
    if (handler) {
      // The dispatcher captures the verb and path instead of the handler, so it serves whatever
      // the pair holds when a request arrives. It also holds a plain pointer to the endpoint.
      dispatcher = [this, verb, path](std::shared_ptr<request> routed) {
        return dispatch(verb, path, routed);
      };
    }
    pair->token =
        m_queue->register_handler(verb, path, std::move(dispatcher), std::move(payload_template));
    if (pair->token == 0) return;
  }
  if (handler) {
    // Must be tested before the handler is added, or the list would never be empty here.
    if (pair->handlers.empty()) notify(codes::Message_Verb_SUBSCRIBE, path);
    std::string id = new_handler_id();
    // The pair takes a copy of the id, which leaves the original to be moved to the caller.
    pair->handlers.emplace_back(std::move(handler), id);
    if (handler_id) *handler_id = std::move(id);
  }
  m_handlers[verb][path] = pair;
}

void endpoint_base::register_handler(const std::string& path, handler_type handler,
                                     template_type payload) {
  register_handlers({codes::Message_Verb_GET, codes::Message_Verb_SET, codes::Message_Verb_REMOVE},
                    path, std::move(handler), std::move(payload));
}

void endpoint_base::register_get_handler(const std::string& path, handler_type handler,
                                         template_type payload) {
  register_handler_for(codes::Message_Verb_GET, path, std::move(handler), std::move(payload),
                       nullptr);
}

void endpoint_base::register_set_handler(const std::string& path, handler_type handler,
                                         template_type payload) {
  register_handler_for(codes::Message_Verb_SET, path, std::move(handler), std::move(payload),
                       nullptr);
}

void endpoint_base::register_remove_handler(const std::string& path, handler_type handler,
                                            template_type payload) {
  register_handler_for(codes::Message_Verb_REMOVE, path, std::move(handler), std::move(payload),
                       nullptr);
}

void endpoint_base::register_io_handler(const std::string& path, handler_type handler,
                                        template_type payload) {
  register_handlers({codes::Message_Verb_GET, codes::Message_Verb_SET}, path, std::move(handler),
                    std::move(payload));
}

void endpoint_base::register_on_off_handler(const std::string& path, handler_type handler,
                                            template_type payload) {
  register_handlers({codes::Message_Verb_SET, codes::Message_Verb_REMOVE}, path, std::move(handler),
                    std::move(payload));
}

void endpoint_base::register_handlers(const std::vector<Message_Verb>& verbs,
                                      const std::string& path, handler_type handler,
                                      template_type payload) {
  // Each verb gets its own copy of the handler, its own registration and its own id. The ids are
  // not handed out, so such handlers are removed by verb and path, not singly.
  for (const auto verb : verbs) register_handler_for(verb, path, handler, payload, nullptr);
}

void endpoint_base::register_broadcast(const std::string& path, template_type payload) {
  // With a null handler the queue gets no dispatcher and no SUBSCRIBE is announced; the pair is
  // stored with a token and an empty handler list.
  register_handler_for(codes::Message_Verb_BROADCAST, path, nullptr, std::move(payload), nullptr);
}

void endpoint_base::register_subscription(const std::string& path, handler_type handler) {
  register_handler_for(codes::Message_Verb_SUBSCRIBE, path, std::move(handler), nullptr, nullptr);
}

// The path is read again after the erase, so it must not be a reference to the key inside
// m_handlers.
void endpoint_base::drop_registration(Message_Verb verb, const std::string& path,
                                      const std::shared_ptr<handlers_token_pair>& pair) {
  if (m_queue) m_queue->unregister_endpoint(pair->token);
  m_handlers[verb].erase(path);
  notify(codes::Message_Verb_UNSUBSCRIBE, path);
}

std::shared_ptr<handlers_token_pair> endpoint_base::unregister_handler(
    Message_Verb verb, const std::string& path, const std::string& handler_id) {
  guard lock(m_lock);
  auto pair = find_handlers_token_pair(verb, path);
  if (!pair) return nullptr;
  for (auto each = pair->handlers.begin(); each != pair->handlers.end(); ++each) {
    if (each->second == handler_id) {
      pair->handlers.erase(each);
      break;
    }
  }
  // With handlers A and B, removing A leaves B to answer and returns null; removing B then drops
  // the registration. An unknown id changes nothing while handlers remain, and also gives null.
  if (!pair->handlers.empty()) return nullptr;
  drop_registration(verb, path, pair);
  return pair;
}

std::shared_ptr<handlers_token_pair> endpoint_base::unregister_handler(const Message_Verb& verb,
                                                                       const std::string& path) {
  guard lock(m_lock);
  auto pair = find_handlers_token_pair(verb, path);
  if (pair) drop_registration(verb, path, pair);
  return pair;
}

std::list<std::shared_ptr<handlers_token_pair>> endpoint_base::unregister_handlers(
    const std::vector<Message_Verb>& verbs, const std::string& path) {
  std::list<std::shared_ptr<handlers_token_pair>> removed;
  // The list has one entry per verb, in the order given, with null where nothing was registered.
  for (const auto verb : verbs) removed.push_back(unregister_handler(verb, path));
  return removed;
}

// The pair returned is the live one, not a copy, so its handler list may be read or changed only
// under the endpoint lock. Looking up with find() avoids leaving empty entries in the table.
std::shared_ptr<handlers_token_pair> endpoint_base::find_handlers_token_pair(
    Message_Verb verb, const std::string& path) {
  guard lock(m_lock);
  const auto by_verb = m_handlers.find(verb);
  if (by_verb == m_handlers.end()) return nullptr;
  const auto by_path = by_verb->second.find(path);
  if (by_path == by_verb->second.end()) return nullptr;
  return by_path->second;
}

bool endpoint_base::current_handlers(Message_Verb verb, const std::string& path,
                                     std::vector<handler_type>& handlers, std::uint32_t* token) {
  // A copy: handlers may be removed from the pair while the copies run.
  guard lock(m_lock);
  const auto pair = find_handlers_token_pair(verb, path);
  if (!pair) return false;
  if (token) *token = pair->token;
  for (const auto& each : pair->handlers) handlers.push_back(each.first);
  return true;
}

request::status endpoint_base::dispatch(Message_Verb verb, const std::string& path,
                                        const std::shared_ptr<request>& routed) {
  std::vector<handler_type> handlers;
  std::uint32_t token = 0;
  // The last handler may have been removed after the request was routed; the sender then still
  // gets an answer.
  if (!current_handlers(verb, path, handlers, &token) || token == 0 || handlers.empty()) {
    return routed->complete_with_error(codes::Result_Code_UNREACHABLE, "");
  }
  // For other verbs the handler registered earliest answers alone, and completing the request is
  // left to it. Later handlers take over only when those before them are removed.
  if (verb != codes::Message_Verb_SUBSCRIBE) return handlers.front()(routed);

  std::vector<std::future<void>> tasks;
  const Message sent = sent_message(*routed);
  for (const auto& handler : handlers) {
    if (!handler) continue;
    auto own = request_impl::create_request(nullptr, sent, nullptr);
    // The futures must be kept: one from std::async waits in its destructor, so dropping it here
    // would run the subscribers one after another. std::async copies the handler and the request
    // into the task, which therefore does not depend on the loop variables.
    tasks.push_back(std::async(std::launch::async, run_subscriber, handler, own));
  }
  // The sender gets success once the subscribers are started, and their own results do not reach
  // it. With subscribers taking 1, 2 and 5 seconds, the request is completed at once, but this
  // thread stays here for about 5 seconds.
  const auto status = routed->complete_with_success();
  for (auto& task : tasks) task.get();
  return status;
}

Message endpoint_base::synchronous_request(Message_Verb verb, const std::string& path,
                                           const Message& message) {
  std::vector<handler_type> handlers;
  Message result;
  if (!current_handlers(verb, path, handlers, nullptr)) return result;
  for (const auto& handler : handlers) {
    auto own = request_impl::create_request(nullptr, message, nullptr);
    handler(own);
    // Read as soon as the handler returns, so a handler that completes its request later has no
    // effect on the result. Each pass overwrites the one before.
    result.CopyFrom(own->message());
  }
  return result;
}

Message endpoint_base::synchronous_get(const std::string& path, const Message& message) {
  return synchronous_request(codes::Message_Verb_GET, path, message);
}

Message endpoint_base::synchronous_set(const std::string& path, const Message& message) {
  return synchronous_request(codes::Message_Verb_SET, path, message);
}

// Registration and removal call this with the endpoint lock held, so the router's locks are taken
// after it here, as the lock order asks.
void endpoint_base::notify(const Message_Verb& verb, const std::string& path) {
  Message inner;
  inner.set_verb(verb);
  inner.set_path(path);
  inner.set_origin("internal");
  // Without a router the free send logs "Router isn't valid. Path: /subscribe/event." and drops it.
  send_broadcast(routes::subscribe_event, &inner, nullptr);
}

}  // namespace kelv::router
