/*
 * Turns a verb, a path and an optional payload into a message and passes it to the process's
 * router. The public sending functions are thin overloads, most of them generated by one macro,
 * that end in the local send() or post(). Both look up router::s_instance on each call, so without
 * a router they log and give up before a message is built.
 */
#include "router/send.h"

#include <utility>

#include "kelv/common_protocol/message.pb.h"
#include "log/log.h"
#include "router/endpoint_base.h"
#include "router/router.h"

namespace kelv::router {

namespace {

using kelv::protocol::Message_Verb;
namespace codes = kelv::protocol;

// PackFrom serializes the payload into the message, so the caller's object need only live until
// the call returns. A null payload leaves the field unset, which a receiver can tell from a packed
// empty message.
kelv::protocol::Message envelope(Message_Verb verb, const std::string& path, payload_type payload) {
  kelv::protocol::Message message;
  message.set_verb(verb);
  message.set_path(path);
  if (payload) message.mutable_payload()->PackFrom(*payload);
  return message;
}

void log_no_router(const std::string& path) {
  KELV_LOG_ERROR("Router isn't valid. Path: %s.\n", path.c_str());
}

void send(Message_Verb verb, const std::string& path, payload_type payload,
          request::callback_type callback) {
  auto* routing = router::s_instance.get();
  if (!routing) {
    log_no_router(path);
    callback = nullptr;  // never called: whatever it holds goes now
    return;
  }
  routing->send_message(envelope(verb, path, payload), std::move(callback));
}

// A null result means there was no router; a message the router finds invalid still yields a
// future, answered INVALID_ARG. Callers must therefore check the pointer before calling result().
std::shared_ptr<future_result> post(Message_Verb verb, const std::string& path,
                                    payload_type payload) {
  auto* routing = router::s_instance.get();
  if (!routing) {
    log_no_router(path);
    return nullptr;
  }
  return routing->post_message(envelope(verb, path, payload));
}

}  // namespace

// Each use defines four send overloads and two post overloads; for get these are send_get and
// post_get. Forms that take no payload or no callback pass null in its place.
#define KELV_ROUTER_SEND_FORMS(name, verb)                                                    \
  void send_##name(const std::string& path, payload_type payload,                             \
                   request::callback_type callback) {                                         \
    send(verb, path, payload, std::move(callback));                                           \
  }                                                                                           \
  void send_##name(const std::string& path) { send(verb, path, nullptr, nullptr); }           \
  void send_##name(const std::string& path, payload_type payload) {                           \
    send(verb, path, payload, nullptr);                                                       \
  }                                                                                           \
  void send_##name(const std::string& path, request::callback_type callback) {                \
    send(verb, path, nullptr, std::move(callback));                                           \
  }                                                                                           \
  std::shared_ptr<future_result> post_##name(const std::string& path, payload_type payload) { \
    return post(verb, path, payload);                                                         \
  }                                                                                           \
  std::shared_ptr<future_result> post_##name(const std::string& path) {                       \
    return post(verb, path, nullptr);                                                         \
  }

// GET and SET reach only the first matching route, REMOVE each matching one, so a single
// send_remove may run several handlers.
KELV_ROUTER_SEND_FORMS(get, codes::Message_Verb_GET)
KELV_ROUTER_SEND_FORMS(set, codes::Message_Verb_SET)
KELV_ROUTER_SEND_FORMS(remove, codes::Message_Verb_REMOVE)

#undef KELV_ROUTER_SEND_FORMS

void send_broadcast(const std::string& path, payload_type payload,
                    request::callback_type callback) {
  send(codes::Message_Verb_BROADCAST, path, payload, std::move(callback));
}

// Sends the same BROADCAST verb by the same route as send_broadcast, so handlers cannot tell the
// two apart.
void send_global_broadcast(const std::string& path, payload_type payload,
                           request::callback_type callback) {
  send_broadcast(path, payload, std::move(callback));
}

void register_endpoint(std::unique_ptr<endpoint_base> endpoint) {
  auto* routing = router::s_instance.get();
  if (!routing) {
    KELV_LOG_ERROR("Router isn't valid.\n");
    endpoint.reset();
    return;
  }
  routing->register_endpoint(std::move(endpoint));
}

std::vector<std::string> get_active_requests() {
  auto* routing = router::s_instance.get();
  return routing ? routing->get_active_requests() : std::vector<std::string>();
}

}  // namespace kelv::router
