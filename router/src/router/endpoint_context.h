#pragma once
// One registration in the router's routing table: a verb and a path bound to the handler that
// serves them, the message queue that runs the handler and the registration token that names it.
//
// The router fills a context when it registers a handler and hands it to every request it routes
// through that registration; a request reads its handler and its endpoint token from it. The
// fields are written before the context is shared and only read afterwards.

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

  std::uint32_t m_registration_token = 0;
  std::uint32_t m_state = unregistered;
  kelv::protocol::Message_Verb m_verb = kelv::protocol::Message_Verb_INVALID;
  std::string m_path;
  std::shared_ptr<message_queue> m_message_queue;
  request::handler_type m_handler;
};

}  // namespace kelv::router
