/*
 * Brings messages to the queues of the handlers registered for their path and verb, and runs the
 * endpoints' life cycle around that. A sender first meets the state check: idle holds the request
 * back, active routes it, down cancels it. A routed request is pushed through its route's endpoint
 * context, and enqueue_processing_job puts a queue's work on the job pool. The lock of
 * m_routing_table guards the routes and the payload templates; endpoints, queues and held-back
 * requests have locks of their own. Start-up registers routes before it activates the state;
 * shut-down stops the endpoints before it takes their routes away.
 */
#include "router/router_impl.h"

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>
#include <utility>

#include "diagnostic/heart_beat_listener.h"
#include "feature_flags/features.h"
#include "host/machine.h"
#include "log/log.h"
#include "protobuf/protobuf.h"
#include "router/actions_journal_watchdog.h"
#include "router/endpoint_base.h"
#include "router/endpoint_context.h"
#include "router/endpoint_lifecycler.h"
#include "router/message_queue_impl.h"
#include "router/request_impl.h"
#include "router/router_endpoint.h"

namespace kelv::router {

namespace codes = kelv::protocol;
using kelv::protocol::Message;

namespace {

std::string no_such_path(const std::string& path) {
  return utils::string::Format("message path '%s' not found.", path.c_str());
}

std::string no_handler(codes::Message_Verb verb, const std::string& path) {
  return utils::string::Format("no handler for '%s %s'.", codes::Message_Verb_Name(verb).c_str(),
                               path.c_str());
}

const char* const k_shutting_down = "system is shutting down.";

// GET and SET go to the first route of their verb; every other verb to all of them.
bool first_route_only(codes::Message_Verb verb) {
  return verb == codes::Message_Verb_GET || verb == codes::Message_Verb_SET;
}

// Two handlers count as the same unless they hold different handler function objects: ordinary
// handlers (lambdas, bound members) always count as the same.
bool same_handler(const request::handler_type& a, const request::handler_type& b) {
  return a.target<request::handler_type>() == b.target<request::handler_type>();
}

}  // namespace

// Clamps the number of concurrent jobs to 8 to 10: 4 processors give 8, 9 give 9 and 16 give 10.
unsigned long processing_job_limit(std::int32_t cpus) {
  return static_cast<unsigned long>(std::min(std::max(cpus, 8), 10));
}

// Starts at 1 because register_handler answers 0 when it made no route, and
// unregister_message_handler throws on 0.
std::uint32_t router_impl::m_registration_token = 1;

// The states form a ring, idle to active to down and back to idle. hold_back_if_idle turns the
// current one into the fate of a message, so a new state would need a decision there as well.
router_state::router_state() {
  m_idle = add_state("idle", {}, {});
  m_active = add_state("active", {}, {});
  m_down = add_state("down", {}, {});
  set_initial_state(m_idle.get());
  add_triggered_transition(m_idle, m_active, "activate");
  add_triggered_transition(m_active, m_down, "shutdown");
  add_triggered_transition(m_down, m_idle, "reset");
}

router_impl::router_impl(const std::string& name, std::chrono::milliseconds watchdog_period)
    : m_origin(name),
      m_job_queue(kelv::concurrent::JobQueue::Started, kelv::concurrent::JobQueue::Pool),
      m_watchdog(watchdog_period) {
  m_job_queue.setLimit(kelv::concurrent::JobQueue::MaxConcurrent,
                       processing_job_limit(kelv::util::platform::cpu_count()));
  m_job_queue.setThreadNamePrefix("router");
  // The callback queue must exist before a request can complete, since a completion without it
  // drops its callback. The destructor releases it last for the same reason.
  rdp_initialize();
  m_state.start();
}

router_impl::~router_impl() {
  m_watchdog.stop_all();
  // Requests still held back (the router never started) are answered while callbacks can run.
  std::list<std::shared_ptr<request>> held;
  {
    kelv::util::writer_lock_guard guard(m_held_back_lock);
    // Swapping the list out lets the completions below run without m_held_back_lock, as they take
    // request locks of their own.
    held.swap(m_held_back_requests);
  }
  for (const auto& each : held)
    each->complete_with_error(codes::Result_Code_CANCELLED, k_shutting_down);
  rdp_shutdown();
}

// The order matters: routes exist before "activate" lets messages through, and held-back messages
// go out only after the wait for the endpoints. A message sent during that wait is routed at once.
void router_impl::perform_startup() {
  register_endpoint(std::make_unique<router_endpoint>(this));
  std::list<std::shared_ptr<endpoint_base>> endpoints;
  {
    // Start-up works on a copy so that the lock is not held while endpoints start, which can take
    // as long as the start-up wait.
    kelv::util::writer_lock_guard guard(m_endpoints_lock);
    endpoints = m_endpoints;
  }
  for (const auto& endpoint : endpoints) {
    // An endpoint deleted since the copy was taken must stay without routes: its dispatch
    // functions would call into it after its last reference went. The lock keeps a deletion
    // from running between the check and the registration.
    kelv::util::reader_lock_guard guard(m_endpoints_lock);
    if (std::find(m_endpoints.begin(), m_endpoints.end(), endpoint) == m_endpoints.end()) continue;
    KELV_LOG_INFO("calling register_routes() for %s\n", endpoint->endpoint_name().c_str());
    endpoint->register_routes();
  }

  m_state.send_event("activate");

  auto lifecycler = endpoint_lifecycler::create_with_request(
      nullptr, std::chrono::milliseconds(m_start_up_wait_ms.load()));
  for (const auto& endpoint : endpoints) {
    KELV_LOG_INFO("starting %s\n", endpoint->endpoint_name().c_str());
    lifecycler->start_endpoint(endpoint);
  }
  KELV_LOG_INFO("waiting for endpoints to finish starting...\n");
  // A time-out does not abort start-up. With three endpoints of which two are late, the warning
  // names those two, separated by a comma, and the held-back messages are still delivered.
  if (!lifecycler->wait_for_endpoints()) {
    std::string late;
    for (const auto& endpoint : endpoints) {
      if (endpoint->get_state_name() == "started") continue;
      if (!late.empty()) late += ", ";
      late += endpoint->endpoint_name();
    }
    KELV_LOG_WARN("endpoints not started after %lld ms: %s\n",
                  static_cast<long long>(m_start_up_wait_ms.load()), late.c_str());
  }
  KELV_LOG_INFO("all endpoints have now started...\n");

  // Requests are taken one at a time, oldest first, and sent with the lock released, because
  // send_message takes the same lock in hold_back_if_idle. With the state active nobody adds to
  // the list, so an empty list ends the loop for good.
  for (;;) {
    std::shared_ptr<request> next;
    {
      kelv::util::writer_lock_guard guard(m_held_back_lock);
      if (m_held_back_requests.empty()) break;
      next = std::move(m_held_back_requests.front());
      m_held_back_requests.pop_front();
    }
    auto held = std::static_pointer_cast<request_impl>(next);
    KELV_LOG_DEBUG("Sending delayed message to >%s<\n", held->message().path().c_str());
    // A request with a future must go out as the same object, since that is what answers the
    // future. One with a callback is sent again from its message and callback, and so gets a new
    // request for each route.
    if (held->has_future()) {
      send_request(held);
    } else {
      send_message(held->message(), held->callback());
    }
  }

  // Journalling is decided here once for the whole run, by whether the journal exists now;
  // perform_shutdown switches it off again.
  m_actions_journal_enabled = static_cast<bool>(actions_journal_watchdog::s_instance);

  if (kelv::util::feature_flags::is_enabled("endpoint_heart_beat_enabled", false)) {
    // Weak: a callback left behind (the flag changed before shut-down) finds no router.
    kelv::diagnostic::set_heart_beat_endpoints_callback([self = weak_from_this()] {
      const auto router = self.lock();
      return router ? router->heart_beat_entries()
                    : std::vector<kelv::diagnostic::heart_beat_source_entry>{};
    });
  }
}

// Names are made unique by counting repeats in list order: three endpoints called "a" become "a",
// "a#2" and "a#3". Deleting the first one therefore renumbers the others in the next answer.
std::vector<kelv::diagnostic::heart_beat_source_entry> router_impl::heart_beat_entries() {
  std::vector<kelv::diagnostic::heart_beat_source_entry> entries;
  std::map<std::string, int> seen;
  kelv::util::reader_lock_guard guard(m_endpoints_lock);
  for (const auto& endpoint : m_endpoints) {
    std::string name = endpoint->endpoint_name();
    const int count = ++seen[name];
    if (count > 1) name += "#" + std::to_string(count);
    const std::shared_ptr<kelv::diagnostic::heart_beat_source> source = endpoint;
    entries.push_back({std::move(name), source, source->check_on_power_event});
  }
  return entries;
}

// Endpoints are stopped while routing still works, so they can exchange messages as they wind
// down. Only then does the state go down, which makes later sends end in a cancellation instead of
// a missing path.
void router_impl::perform_shutdown() {
  if (kelv::util::feature_flags::is_enabled("endpoint_heart_beat_enabled", false)) {
    kelv::diagnostic::clear_heart_beat_endpoints_callback(true);
  }
  std::list<std::shared_ptr<endpoint_base>> endpoints;
  {
    kelv::util::writer_lock_guard guard(m_endpoints_lock);
    endpoints = m_endpoints;
  }
  const std::chrono::milliseconds wait(m_endpoint_wait_ms.load());
  auto lifecycler = endpoint_lifecycler::create_with_request(nullptr, wait);
  for (const auto& endpoint : endpoints) {
    KELV_LOG_INFO("stopping %s\n", endpoint->endpoint_name().c_str());
    lifecycler->stop_endpoint(endpoint);
  }
  KELV_LOG_INFO("waiting for endpoints to finish stopping...\n");
  // The wait is bounded, and shut-down goes on whether or not all endpoints stopped; the result
  // only decides about the warning.
  const bool stopped = lifecycler->wait_for_endpoints_with_timeout(wait);
  KELV_LOG_INFO("all endpoints have now stopped...\n");
  if (!stopped)
    KELV_LOG_WARN("WARNING: Some endpoints did not transition to STOPPED in due time!\n");
  // Drops this function's own references, so that the list taken from m_endpoints below carries
  // the router's last ones.
  endpoints.clear();

  m_state.send_event("shutdown");
  clear_message_queue();
  // Declared outside the locked block so that the router's references are released after
  // m_endpoints_lock, and endpoint destructors they trigger do not run under it.
  std::list<std::shared_ptr<endpoint_base>> released;
  {
    kelv::util::writer_lock_guard guard(m_endpoints_lock);
    // Two passes: all endpoints give up their routes before the first wait, so while one is waited
    // for, the others no longer take in requests through theirs.
    for (const auto& endpoint : m_endpoints) endpoint->unregister_routes();
    for (const auto& endpoint : m_endpoints) endpoint->wait_until_idle();
    m_actions_journal_enabled = false;
    released.swap(m_endpoints);
  }
}

void router_impl::perform_reset() { m_state.reset(); }

std::string router_impl::get_state() { return m_state.current_state_name(); }

std::string router_impl::origin() const { return m_origin; }

void router_impl::register_endpoint(std::unique_ptr<endpoint_base> endpoint) {
  KELV_LOG_TRACE("registering new endpoint: %p: %s\n", static_cast<void*>(endpoint.get()),
                 endpoint->endpoint_name().c_str());
  kelv::util::writer_lock_guard guard(m_endpoints_lock);
  // A stopped queue gets no processing jobs, since enqueue_processing_job skips it. Requests that
  // arrive before the endpoint is started therefore do not reach its handlers. The routes
  // themselves are registered later, in perform_startup.
  if (auto queue = endpoint->message_queue()) queue->stop();
  m_endpoints.push_back(std::shared_ptr<endpoint_base>(std::move(endpoint)));
}

// The queue is stopped before the routes appear, so an early request cannot reach a handler of an
// endpoint that has not started. The endpoint joins m_endpoints only after the wait, whether it
// started in time or not; until then delete_endpoint does not find it.
void router_impl::add_endpoint(std::unique_ptr<endpoint_base> endpoint) {
  if (auto queue = endpoint->message_queue()) queue->stop();
  endpoint->register_routes();
  std::shared_ptr<endpoint_base> added(std::move(endpoint));
  const std::chrono::milliseconds wait(m_endpoint_wait_ms.load());
  auto lifecycler = endpoint_lifecycler::create_with_request(nullptr, wait);
  const std::string name = added->endpoint_name();
  KELV_LOG_INFO("starting endpoint '%s'\n", name.c_str());
  lifecycler->start_endpoint(added);
  if (lifecycler->wait_for_endpoints_with_timeout(wait)) {
    KELV_LOG_INFO("endpoint '%s' started\n", name.c_str());
  } else {
    KELV_LOG_INFO("endpoint '%s' failed to start\n", name.c_str());
  }
  kelv::util::writer_lock_guard guard(m_endpoints_lock);
  m_endpoints.push_back(std::move(added));
}

// The writer lock is held from the search to the erase, including the wait for the endpoint to
// stop. That keeps `found` valid and keeps perform_startup from registering routes for an endpoint
// on its way out. Other users of m_endpoints block meanwhile. An unknown name changes nothing.
void router_impl::delete_endpoint(const std::string& name) {
  std::shared_ptr<endpoint_base> deleted;  // destroyed after the lock
  kelv::util::writer_lock_guard guard(m_endpoints_lock);
  const auto found = std::find_if(m_endpoints.begin(), m_endpoints.end(),
                                  [&](const auto& each) { return each->endpoint_name() == name; });
  if (found == m_endpoints.end()) return;
  deleted = *found;
  const std::chrono::milliseconds wait(m_endpoint_wait_ms.load());
  auto lifecycler = endpoint_lifecycler::create_with_request(nullptr, wait);
  KELV_LOG_INFO("stopping endpoint '%s'\n", name.c_str());
  lifecycler->stop_endpoint(deleted);
  KELV_LOG_INFO("waiting for endpoint '%s' to finish stopping...\n", name.c_str());
  if (lifecycler->wait_for_endpoints_with_timeout(wait)) {
    KELV_LOG_INFO("endpoint '%s' stopped\n", name.c_str());
  } else {
    KELV_LOG_INFO("endpoint '%s' failed to stop\n", name.c_str());
  }
  // Routes go before the wait for idle, as otherwise new requests could keep the endpoint busy.
  // Both happen even when the stop timed out, so that no route is left to a destroyed endpoint.
  deleted->unregister_routes();
  deleted->wait_until_idle();
  m_endpoints.erase(found);
}

void router_impl::set_endpoint_waits(std::chrono::milliseconds start_up,
                                     std::chrono::milliseconds change) {
  m_start_up_wait_ms = start_up.count();
  m_endpoint_wait_ms = change.count();
}

// Lists the routes first and then the payload templates that have no route, which register_handler
// leaves behind when it is given a template but no handler. A path with two routes of one verb
// appears twice.
void router_impl::dump_routes(codes::Routes& routes) {
  const auto describe = [this](codes::Routes_Route& route) {
    const auto found = m_payload_table.find(payload_table::to_key(route.verb(), route.path()));
    if (found == m_payload_table.end() || !found->second) return;
    route.set_payload(found->second->GetTypeName());
    // The example is an empty message of the template's type, so it shows the JSON form and not
    // real data.
    std::unique_ptr<google::protobuf::Message> example(found->second->New());
    route.set_example_json(kelv::util::protobuf::to_string(*example, true, true));
  };
  {
    kelv::util::reader_lock_guard guard(m_routing_table);
    std::set<payload_table::key_type> listed;
    for (const auto& [path, context] : m_routing_table) {
      auto* route = routes.add_route();
      route->set_verb(context->m_verb);
      route->set_path(path);
      describe(*route);
      if (context->m_message_queue) route->set_endpoint(context->m_message_queue->queue_name());
      listed.insert(payload_table::to_key(context->m_verb, path));
    }
    for (const auto& [key, payload] : m_payload_table) {
      if (listed.count(key)) continue;
      auto* route = routes.add_route();
      route->set_verb(key.first);
      route->set_path(key.second);
      describe(*route);
    }
  }
  auto* all = routes.mutable_route();
  // Sorting the pointers reorders the entries without copying them. Entries with equal verb and
  // path have no fixed order between them.
  std::sort(all->pointer_begin(), all->pointer_end(),
            [](const codes::Routes_Route* a, const codes::Routes_Route* b) {
              if (a->verb() != b->verb()) return a->verb() < b->verb();
              return a->path() < b->path();
            });
}

bool router_impl::is_valid_message(const Message& message) {
  if (message.verb() == codes::Message_Verb_UNSUBSCRIBE) {
    KELV_LOG_ERROR(
        "ERROR: It is NOT valid to send a message with verb 'UNSUBSCRIBE'! Unsubscribing is "
        "usually done by deleting the message_queue!\n");
    return false;
  }
  if (message.verb() == codes::Message_Verb_SUBSCRIBE) {
    KELV_LOG_ERROR(
        "ERROR: It is NOT valid to send a message with verb 'SUBSCRIBE'! Use the endpoint_base "
        "function 'register_subscription' instead!\n");
    return false;
  }
  // A result that is present but still INVALID passes, because INVALID marks a request as open.
  if (message.has_result() && message.result().code() != codes::Result_Code_INVALID) {
    KELV_LOG_ERROR(
        "ERROR: It is NOT valid to send a message which has the RESULT already filled in! Make "
        "sure to use a CLEARED Message protocol buffer when sending messages");
    return false;
  }
  return true;
}

bool router_impl::is_state(const std::shared_ptr<kelv::util::state>& wanted) {
  return m_state.current_state() == wanted.get();
}

template <typename Make>
router_impl::disposition router_impl::hold_back_if_idle(const std::string& path, Make make) {
  // The state check and the push share one lock with the loop in perform_startup. A sender that
  // still saw idle has therefore queued its request before that loop can find the list empty, and
  // no message is stranded. `make` runs only in the idle case.
  kelv::util::writer_lock_guard guard(m_held_back_lock);
  if (is_state(m_state.m_down)) return disposition::cancel;
  if (!is_state(m_state.m_idle)) return disposition::route;
  auto held = make();
  KELV_LOG_DEBUG("Message to >%s< is being held back until we're done with startup...\n",
                 path.c_str());
  m_held_back_requests.push_back(std::move(held));
  return disposition::hold_back;
}

// Returns the callback unchanged when journalling is off, the journal is gone or it gave no record
// id. Otherwise the wrapper removes the record first and then calls the callback, if there is one.
// It looks the journal up again because that may be gone by the time the request completes.
request::callback_type router_impl::journaled(const Message& message,
                                              request::callback_type callback) {
  if (!m_actions_journal_enabled) return callback;
  auto& journal = actions_journal_watchdog::s_instance;
  if (!journal) return callback;
  std::string id =
      journal->add_record(message.path(), actions_journal_watchdog::router_record_limit());
  if (id.empty()) return callback;
  // Each routed request carries its own record, removed when the request completes.
  return [id = std::move(id), callback = std::move(callback)](std::shared_ptr<request> done) {
    if (auto& watchdog = actions_journal_watchdog::s_instance) watchdog->remove_record(id);
    if (callback) callback(std::move(done));
  };
}

void router_impl::send_message(Message message, request::callback_type callback) {
  // An invalid message ends here without its callback being called, whereas post_message answers
  // its future with INVALID_ARG.
  if (!is_valid_message(message)) {
    KELV_LOG_ERROR("Trying to send invalid message! - not sending it.\n");
    return;
  }
  if (message.origin().empty()) message.set_origin(m_origin);
  const auto make = [&] { return request_impl::create_request(nullptr, message, callback); };

  switch (hold_back_if_idle(message.path(), make)) {
    case disposition::hold_back:
      return;
    case disposition::cancel: {
      auto cancelled = make();
      KELV_LOG_DEBUG("Message to >%s< is being cancelled because we're shutting down...\n",
                     message.path().c_str());
      cancelled->complete_with_error(codes::Result_Code_CANCELLED, k_shutting_down);
      return;
    }
    case disposition::route:
      break;
  }

  // Each matching route gets a request of its own with its own copy of the callback. A broadcast
  // with three routes can thus call the callback three times, once for each completion.
  const failure failed =
      route(message, [&](const std::shared_ptr<endpoint_context>& context, bool /*first*/) {
        return request_impl::create_request(context, message, journaled(message, callback));
      });
  // Without a callback nobody would hear of a missing path.
  if (failed.code == codes::Result_Code_NO_SUCH_PATH && !callback) return;
  // A failure means that nothing was pushed, so an unrouted request is made just to carry the code
  // to the callback.
  if (failed) make()->complete_with_error(failed.code, failed.what);
}

std::shared_ptr<future_result> router_impl::post_message(Message message) {
  auto future = std::make_shared<future_result_impl>();
  if (!is_valid_message(message)) {
    KELV_LOG_ERROR("Trying to send invalid message! - not sending it.\n");
    future->set_failed_result(message, codes::Result_Code_INVALID_ARG, "message invalid!");
    return future;
  }
  if (message.origin().empty()) message.set_origin(m_origin);
  const auto make = [&] {
    auto made = std::make_shared<request_impl>(nullptr, message, nullptr);
    made->attach_to_future_result(future);
    return made;
  };

  // A request keeps only a weak reference to its future, while the future owns the held request.
  // They do not keep each other alive in a cycle.
  const auto held = [&] {
    auto made = make();
    future->keep_request(made);
    return made;
  };
  switch (hold_back_if_idle(message.path(), held)) {
    case disposition::hold_back:
      return future;
    case disposition::cancel: {
      auto cancelled = make();
      KELV_LOG_DEBUG("Message to >%s< is being cancelled because we're shutting down...\n",
                     message.path().c_str());
      cancelled->complete_with_error(codes::Result_Code_CANCELLED, k_shutting_down);
      return future;
    }
    case disposition::route:
      break;
  }

  // All routed requests share the one future. With three broadcast routes the first completion
  // becomes the result and the other two are logged and ignored.
  const failure failed =
      route(message, [&](const std::shared_ptr<endpoint_context>& context, bool /*first*/) {
        auto routed = std::make_shared<request_impl>(context, message, nullptr);
        routed->attach_to_future_result(future);
        return routed;
      });
  if (failed) future->set_failed_result(message, failed.code, failed.what);
  return future;
}

// Routes a held-back request that has a future. The request itself takes the first matching route,
// and siblings take the rest: three broadcast routes mean the held request and two siblings.
void router_impl::send_request(std::shared_ptr<request> routed) {
  auto held = std::static_pointer_cast<request_impl>(routed);
  const Message message = held->message();  // a copy: the first push may complete it at once
  const failure failed =
      route(message, [&](const std::shared_ptr<endpoint_context>& context, bool first) {
        if (first) {
          held->set_endpoint(context);
          return held;
        }
        // One request can be finalized on one queue only: each further route gets its own,
        // answering the same future.
        auto sibling = std::make_shared<request_impl>(context, message, nullptr);
        if (auto future = held->attached_future()) sibling->attach_to_future_result(future);
        return sibling;
      });
  // `failed` is set only when no route matched, so the request was never pushed and is still open
  // here.
  if (failed) routed->complete_with_error(failed.code, failed.what);
}

// Calls `make` once for each route used, telling it whether it is the first, and pushes the
// result. An unknown path gives NO_SUCH_PATH; a known path without the verb, such as a GET where
// only SET is registered, gives INVALID_ARG. The reader lock covers the whole walk, so no route
// can be removed between the match and the push.
router_impl::failure router_impl::route(const Message& message, const make_routed& make) {
  kelv::util::reader_lock_guard guard(m_routing_table);
  const auto [first, last] = m_routing_table.equal_range(message.path());
  if (first == last) return {codes::Result_Code_NO_SUCH_PATH, no_such_path(message.path())};
  bool matched = false;
  for (auto route = first; route != last; ++route) {
    const auto& context = route->second;
    if (context->m_verb != message.verb()) continue;
    auto routed = make(context, !matched);
    matched = true;
    // A false answer from the push is not a routing failure; it only leads to the busy report in
    // the log.
    if (!context->push_request(std::move(routed))) report_busy(context->m_message_queue);
    if (first_route_only(message.verb())) break;
  }
  if (!matched) return {codes::Result_Code_INVALID_ARG, no_handler(message.verb(), message.path())};
  return {};
}

void router_impl::report_busy(const std::shared_ptr<message_queue>& queue) {
  // The level is checked first so that the pending requests are not collected and described for a
  // log that would drop them.
  if (!queue || !kelv::log::logger_for(kelv::log::level::info)) return;
  KELV_LOG_INFO("Queue %s busy processing other job\n", queue->queue_name().c_str());
  for (const auto& pending : queue->get_pending_requests()) {
    KELV_LOG_INFO("  Pending: %s\n", pending->description().c_str());
  }
}

std::uint32_t router_impl::register_handler(
    std::shared_ptr<message_queue> queue, codes::Message_Verb verb, const std::string& path,
    request::handler_type handler, std::shared_ptr<google::protobuf::Message> payload_template) {
  if (verb == codes::Message_Verb_INVALID || !queue) return 0;
  if (path.empty()) return 0;
  // Subscriptions are stored as broadcast routes, because route compares verbs exactly and a sent
  // broadcast carries BROADCAST. The template is filed under the same verb, so
  // find_payload_template must be asked for BROADCAST too.
  const auto effective =
      verb == codes::Message_Verb_SUBSCRIBE ? codes::Message_Verb_BROADCAST : verb;

  kelv::util::writer_lock_guard guard(m_routing_table);
  const auto [first, last] = m_routing_table.equal_range(path);
  for (auto route = first; route != last; ++route) {
    const auto& context = route->second;
    if (context->m_message_queue == queue && context->m_verb == effective &&
        same_handler(context->m_handler, handler)) {
      return 0;
    }
  }
  if (payload_template) {
    m_payload_table.emplace(payload_table::to_key(effective, path), std::move(payload_template));
  }
  // A template without a handler ends here: it is known to find_payload_template and dump_routes,
  // but there is no route and no token to unregister.
  if (!handler) return 0;

  auto context = std::make_shared<endpoint_context>();
  context->m_registration_token = m_registration_token++;
  context->m_state = endpoint_context::idle;
  context->m_verb = effective;
  context->m_path = path;
  context->m_message_queue = std::move(queue);
  context->m_handler = std::move(handler);
  m_routing_table.emplace(path, context);  // after the routes the path already has
  return context->m_registration_token;
}

// Searches the whole table, since it is keyed by path and not by token. An unknown token is
// ignored.
void router_impl::unregister_message_handler(std::uint32_t token) {
  if (token == 0) throw std::invalid_argument("cannot unregister invalid tokens!");
  kelv::util::writer_lock_guard guard(m_routing_table);
  for (auto route = m_routing_table.begin(); route != m_routing_table.end(); ++route) {
    if (route->second->m_registration_token != token) continue;
    // This copy keeps the context alive after the erase. The route goes first and the requests are
    // cancelled under the same writer lock, so route cannot push another one in between.
    auto context = route->second;
    m_routing_table.erase(route);
    context->cancel_requests();
    return;
  }
}

google::protobuf::Message* router_impl::find_payload_template(codes::Message_Verb verb,
                                                              const std::string& path) {
  kelv::util::reader_lock_guard guard(m_routing_table);
  const auto found = m_payload_table.find(payload_table::to_key(verb, path));
  if (found == m_payload_table.end() || !found->second) return nullptr;
  return found->second->New();
}

void router_impl::enqueue_processing_job(std::shared_ptr<message_queue> queue) {
  // Requests on a stopped queue stay there without a job.
  if (!queue->started()) return;
  // The weak reference keeps a job waiting in the pool from holding the router alive.
  std::weak_ptr<router_impl> self = shared_from_this();
  m_job_queue.enqueueJobOrThrow(
      kelv::concurrent::createJob<process_queue_job>(std::move(self), std::move(queue)));
}

void router_impl::process_queue(std::shared_ptr<message_queue> queue) {
  // A queue of another implementation is silently left alone.
  if (auto* worked = dynamic_cast<message_queue_impl*>(queue.get())) worked->process_next_request();
}

std::shared_ptr<message_queue> router_impl::create_message_queue(const std::string& name) {
  auto made = std::make_shared<message_queue_impl>(shared_from_this(), name);
  kelv::util::writer_lock_guard guard(m_message_queues);
  m_message_queues.push_back(made);
  return made;
}

void router_impl::destroy_message_queue(std::shared_ptr<message_queue>& queue) {
  {
    kelv::util::writer_lock_guard guard(m_message_queues);
    m_message_queues.remove(queue);
  }
  // Done after m_message_queues is unlocked, so unregistering the handlers does not hold up other
  // users of the queue list. A null `queue` is accepted and stays null.
  if (queue) queue->unregister_all();
  queue.reset();
}

void router_impl::clear_message_queue() {
  kelv::util::writer_lock_guard guard(m_message_queues);
  // perform_shutdown calls this after the state went down, so new messages are already being
  // cancelled while the handlers disappear.
  for (const auto& queue : m_message_queues) queue->unregister_all();
  m_message_queues.clear();
}

void router_impl::start_watching(std::shared_ptr<request> watched) {
  m_watchdog.watch(std::move(watched));
}

void router_impl::stop_watching(std::shared_ptr<request> watched) {
  m_watchdog.unwatch(std::move(watched));
}

std::vector<std::string> router_impl::get_active_requests() {
  // Only requests under watch are listed, which leaves out those whose watch has been stopped.
  return m_watchdog.get_active_requests();
}

}  // namespace kelv::router
