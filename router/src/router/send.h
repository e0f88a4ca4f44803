#pragma once
// Free sending functions of the message router, usable from any code and any thread.
//
//   kelv::router::send_get(path, [](std::shared_ptr<kelv::router::request> answer) { ... });
//   auto answer = kelv::router::post_set(path, &settings)->result();
//
// Each builds an envelope with its verb, the path and, when a payload is given, the payload
// packed into the envelope's `payload` field, and hands it to the process's router, which stamps
// its origin and routes it. A send function's callback later gets the completed request on a
// thread of the "router callback" queue; a post function returns the future result.
//
// While no router exists each logs the error line "Router isn't valid. Path: <path>.\n" and
// returns: nothing is sent, a post function returns an empty pointer, and the callback is never
// called (it is destroyed before the function returns).

#include <memory>
#include <string>
#include <vector>

#include "router/request.h"

namespace google::protobuf {
class Message;
}

namespace kelv::router {

class endpoint_base;

using payload_type = const google::protobuf::Message*;

void send_get(const std::string& path, payload_type payload, request::callback_type callback);
void send_get(const std::string& path);
void send_get(const std::string& path, payload_type payload);
void send_get(const std::string& path, request::callback_type callback);
std::shared_ptr<future_result> post_get(const std::string& path, payload_type payload);
std::shared_ptr<future_result> post_get(const std::string& path);

void send_set(const std::string& path, payload_type payload, request::callback_type callback);
void send_set(const std::string& path);
void send_set(const std::string& path, payload_type payload);
void send_set(const std::string& path, request::callback_type callback);
std::shared_ptr<future_result> post_set(const std::string& path, payload_type payload);
std::shared_ptr<future_result> post_set(const std::string& path);

void send_remove(const std::string& path, payload_type payload, request::callback_type callback);
void send_remove(const std::string& path);
void send_remove(const std::string& path, payload_type payload);
void send_remove(const std::string& path, request::callback_type callback);
std::shared_ptr<future_result> post_remove(const std::string& path, payload_type payload);
std::shared_ptr<future_result> post_remove(const std::string& path);

// Every handler of the path gets it.
void send_broadcast(const std::string& path, payload_type payload, request::callback_type callback);
void send_global_broadcast(const std::string& path, payload_type payload,
                           request::callback_type callback);

// Hands the endpoint to the router; without one logs "Router isn't valid.\n" and destroys it.
void register_endpoint(std::unique_ptr<endpoint_base> endpoint);
// Descriptions of the requests the router watchdog watches; empty, silently, without a router.
std::vector<std::string> get_active_requests();

}  // namespace kelv::router
