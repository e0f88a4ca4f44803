#pragma once
// An endpoint's request queue, as endpoints and the router see it.
//
// A queue keeps the registration tokens of the handlers registered through it and works off the
// requests routed to it one at a time, on processing jobs that the router runs on its job queue.
// A request taken off the queue stays on its pending list until it is completed. Destroying a
// queue unregisters all of its handlers.
//
//   auto queue = kelv::router::create_message_queue("settings");
//   queue->register_handler(kelv::protocol::Message_Verb_GET, "/settings", handler, nullptr);
//   ...
//   kelv::router::destroy_message_queue(queue);  // queue is empty afterwards
//
// Ownership: queues live in std::shared_ptr; registration throws std::bad_weak_ptr on a queue that
// no shared pointer owns. Threads: any thread may call any operation; handlers run without the
// queue's lock, so a handler may push to its own queue and complete its request on its thread.

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "router/request.h"
#include "utils/object_oriented.h"

namespace kelv::protocol {
class RegistrationTokens;
}

namespace kelv::router {

class message_queue : public utils::object_oriented::SharedObject<message_queue> {
 public:
  ~message_queue() override = default;

  // Registers `handler` for the verb and path with the router; the token, or 0 when refused.
  virtual std::uint32_t register_handler(
      kelv::protocol::Message_Verb verb, const std::string& path, request::handler_type handler,
      std::shared_ptr<google::protobuf::Message> payload_template) = 0;
  // Unregisters one handler; its queued and running requests are cancelled. 0 does nothing.
  virtual void unregister_endpoint(std::uint32_t token) = 0;
  virtual kelv::protocol::RegistrationTokens all_registration_tokens() = 0;
  virtual void unregister_all() = 0;
  virtual std::string queue_name() const = 0;
  // Polls until the queue is idle, giving up (with an error line) after the configured polls.
  virtual void wait_until_idle() = 0;
  virtual std::list<std::shared_ptr<request>> get_request_queue() = 0;
  virtual std::list<std::shared_ptr<request>> get_pending_requests() = 0;
  // A stopped queue keeps what is pushed onto it and runs nothing new until start().
  virtual void start() = 0;
  virtual void stop() = 0;
  virtual bool started() = 0;
};

// The queue the process's router makes; without a router, an error line and an empty pointer.
std::shared_ptr<message_queue> create_message_queue(const std::string& name);
// Hands the queue to the process's router to forget and unregister; empties `queue`. Without a
// router it does nothing.
void destroy_message_queue(std::shared_ptr<message_queue>& queue);

}  // namespace kelv::router
