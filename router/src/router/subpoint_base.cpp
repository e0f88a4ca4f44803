/*
 * Passes a subpoint's registrations, events and synchronous requests on to the endpoint that owns
 * it. Attaching stores the owner pointer and flattens the tree of waiting children into one list;
 * after that the forwarding methods fetch the owner through owner_for and call the endpoint. The
 * single-purpose register helpers all end in register_handler, and synchronous_get and
 * synchronous_set in synchronous_request, so a change in either reaches its callers too. Only
 * children wait for attachment: a handler registered earlier is dropped, not queued.
 */
#include "router/subpoint_base.h"

#include <utility>

#include "log/log.h"
#include "router/endpoint_base.h"

namespace kelv::router {

namespace codes = kelv::protocol;
using codes::Message;

namespace {
using guard = std::lock_guard<std::recursive_mutex>;
}  // namespace

// Completes the request at once, because a request left open would keep its sender waiting.
request::status subpoint_base::on_start(std::shared_ptr<request> started) {
  return started->complete_with_success();
}

request::status subpoint_base::on_stop(std::shared_ptr<request> stopped) {
  return stopped->complete_with_success();
}

bool subpoint_base::on_heart_beat(kelv::diagnostic::heart_beat_check_type /*type*/) {
  KELV_LOG_DEBUG("on_heart_beat default: subpoint\n");
  return true;
}

// The owner check and the push share one lock with attach_pending_subpoints, so a child either
// lands in the list before it is taken or goes to the owner; none is left behind in between.
void subpoint_base::add_subpoint(std::shared_ptr<subpoint_base> child) {
  guard lock(m_lock);
  if (m_owner) {
    m_owner->add_subpoint(std::move(child));
  } else {
    m_pending.push_back(std::move(child));
  }
}

std::vector<std::shared_ptr<subpoint_base>> subpoint_base::attach_pending_subpoints(
    std::shared_ptr<subpoint_base> subpoint, endpoint_base* owner) {
  std::vector<std::shared_ptr<subpoint_base>> children;
  {
    guard lock(subpoint->m_lock);
    // An attached subpoint yields an empty list and keeps its own pending list untouched, so
    // adding it twice, or to a second endpoint, changes nothing.
    if (subpoint->m_owner) return {};
    subpoint->m_owner = owner;
    // The swap empties the pending list for good: after a detach and a new attach, only children
    // added in between come along.
    children.swap(subpoint->m_pending);
  }
  std::vector<std::shared_ptr<subpoint_base>> attached{subpoint};
  for (auto& child : children) {
    // Recursion runs after the parent's lock is released, so no two subpoint locks are held
    // together here. With A holding A1 and A2, and A1 holding X, the result is A, A1, X, A2.
    auto below = attach_pending_subpoints(std::move(child), owner);
    attached.insert(attached.end(), below.begin(), below.end());
  }
  return attached;
}

// Clears only this subpoint's owner; children that were attached with it keep theirs and must be
// detached one by one.
void subpoint_base::detach_subpoint() {
  guard lock(m_lock);
  m_owner = nullptr;
}

// Callers such as register_handler already hold m_lock when they come here, which is why the mutex
// has to be recursive.
endpoint_base* subpoint_base::owner_for(const char* operation) {
  guard lock(m_lock);
  if (!m_owner) KELV_LOG_ERROR("subpoint %s: the subpoint is not attached; ignored\n", operation);
  return m_owner;
}

void subpoint_base::register_handler(const verbs_type& verbs, const std::string& path,
                                     handler_type handler, template_type payload) {
  guard lock(m_lock);
  if (auto* owner = owner_for("register_handler")) {
    owner->register_handlers(verbs, path, std::move(handler), std::move(payload));
  }
}

void subpoint_base::register_get_handler(const std::string& path, handler_type handler,
                                         template_type payload) {
  register_handler({codes::Message_Verb_GET}, path, std::move(handler), std::move(payload));
}

void subpoint_base::register_set_handler(const std::string& path, handler_type handler,
                                         template_type payload) {
  register_handler({codes::Message_Verb_SET}, path, std::move(handler), std::move(payload));
}

void subpoint_base::register_remove_handler(const std::string& path, handler_type handler,
                                            template_type payload) {
  register_handler({codes::Message_Verb_REMOVE}, path, std::move(handler), std::move(payload));
}

// One handler serves both verbs, so it has to tell GET from SET by the request itself.
void subpoint_base::register_io_handler(const std::string& path, handler_type handler,
                                        template_type payload) {
  register_handler({codes::Message_Verb_GET, codes::Message_Verb_SET}, path, std::move(handler),
                   std::move(payload));
}

void subpoint_base::register_on_off_handler(const std::string& path, handler_type handler,
                                            template_type payload) {
  register_handler({codes::Message_Verb_SET, codes::Message_Verb_REMOVE}, path, std::move(handler),
                   std::move(payload));
}

// The null handler is deliberate: a broadcast registration carries only a path and a payload
// template.
void subpoint_base::register_broadcast(const std::string& path, template_type payload) {
  register_handler({codes::Message_Verb_BROADCAST}, path, nullptr, std::move(payload));
}

void subpoint_base::register_subscription(const std::string& path, handler_type handler) {
  register_handler({codes::Message_Verb_SUBSCRIBE}, path, std::move(handler), nullptr);
}

void subpoint_base::subscribe_synchronous_event(const std::string& path,
                                                std::function<void(const Message&)> function) {
  guard lock(m_lock);
  if (auto* owner = owner_for("subscribe_synchronous_event")) {
    owner->subscribe_synchronous_event(path, std::move(function));
  }
}

void subpoint_base::unregister_handler(const codes::Message_Verb& verb, const std::string& path) {
  if (auto* owner = owner_for("unregister_handler")) owner->unregister_handler(verb, path);
}

void subpoint_base::unregister_handlers(const verbs_type& verbs, const std::string& path) {
  if (auto* owner = owner_for("unregister_handlers")) owner->unregister_handlers(verbs, path);
}

void subpoint_base::notify_synchronous_event(const Message& message) {
  if (auto* owner = owner_for("notify_synchronous_event")) owner->notify_synchronous_event(message);
}

Message subpoint_base::synchronous_request(codes::Message_Verb verb, const std::string& path,
                                           const Message& message) {
  if (auto* owner = owner_for("synchronous_request")) {
    return owner->synchronous_request(verb, path, message);
  }
  // Without an owner the caller gets a default message, which has no result set and serializes to
  // zero bytes.
  return Message();
}

Message subpoint_base::synchronous_get(const std::string& path, const Message& message) {
  return synchronous_request(codes::Message_Verb_GET, path, message);
}

Message subpoint_base::synchronous_set(const std::string& path, const Message& message) {
  return synchronous_request(codes::Message_Verb_SET, path, message);
}

}  // namespace kelv::router
