#pragma once
// The router's two route tables.
//
// routing_table: path (compared as bytes) to the endpoint contexts registered for it, the routes
// of one path in registration order. Its lock, the routing lock, also guards the router's
// payload_table. payload_table: (verb, path) to the payload template of that route. Neither
// locks anything by itself; the owner takes the routing lock around every use.

#include <map>
#include <memory>
#include <string>
#include <utility>

#include "utils/rw_lock.h"

namespace google::protobuf {
class Message;
}

namespace kelv::protocol {
enum Message_Verb : int;
}

namespace kelv::router {

class endpoint_context;

class routing_table : public std::multimap<const std::string, std::shared_ptr<endpoint_context>>,
                      public kelv::util::rw_lockable {};

class payload_table : public std::map<std::pair<kelv::protocol::Message_Verb, std::string>,
                                      std::shared_ptr<google::protobuf::Message>> {
 public:
  static key_type to_key(kelv::protocol::Message_Verb verb, const std::string& path) {
    return {verb, path};
  }
};

}  // namespace kelv::router
