#pragma once
// One routed message and its answer, as a handler of a sent message receives it.

namespace google::protobuf {
class Message;
}

namespace kelv::router {

class request {
 public:
  virtual ~request() = default;

  // False when the answer carries an error result (a negative result code); otherwise unpacks
  // the answer's payload into `message` and tells whether its type matched and it could be read.
  virtual bool unpack_payload(google::protobuf::Message* message) const = 0;
};

}  // namespace kelv::router
