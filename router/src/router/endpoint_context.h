#pragma once
// One registration in the router's routing table: a verb and a path bound to the handler that
// serves them, the message queue that runs the handler and the registration token that names it.
//
// The router fills a context when it registers a handler (state idle) and pushes every request it
// routes through that registration with push_request; a request reads its handler and its
// endpoint token from it. The router cancels the context when the registration is removed: its
// queued and running requests are completed CANCELLED, and so is every later push.
//
// Ownership: contexts live in std::shared_ptr. Threads: any. Pushes hold the context lock as
// readers, cancel_requests as writer. Lock order: the routing lock, then the context lock, then
// the message queue's lock.

#include <cstdint>
#include <memory>
#include <string>

#include "kelv/common_protocol/message.pb.h"
#include "router/request.h"
#include "utils/object_oriented.h"
#include "utils/rw_lock.h"

namespace kelv::router {

class message_queue;

class endpoint_context : public utils::object_oriented::SharedObject<endpoint_context>,
                         public kelv::util::rw_lockable {
 public:
  enum state_value : std::uint32_t { unregistered = 0, idle = 1, processing = 2, cancelled = 3 };

  endpoint_context() = default;

  // Queues the request on the context's queue while the context is idle or processing, and
  // answers that push (true when it asked for a processing job). Otherwise logs a warning,
  // completes the request CANCELLED "endpoint was unregistered." and returns false.
  bool push_request(std::shared_ptr<request> pushed);
  void finalize_request(std::shared_ptr<request> done);
  // Marks the context cancelled and cancels this registration's requests on the queue.
  void cancel_requests();

  // Written by the router before the context is shared; the state changes under the lock.
  std::uint32_t m_registration_token = 0;
  std::uint32_t m_state = unregistered;
  kelv::protocol::Message_Verb m_verb = kelv::protocol::Message_Verb_INVALID;
  std::string m_path;
  std::shared_ptr<message_queue> m_message_queue;
  request::handler_type m_handler;
};

}  // namespace kelv::router
