#pragma once
// One routed message in flight, and the future result that the sender of a posted message waits
// on.
//
// A request carries its own copy of the message envelope and is completed exactly once, with a
// result code other than INVALID, a text and possibly a payload. Its completion callback then
// runs once on a thread of the process's "router callback" queue, never on the completing
// thread, and its future result (if any) receives it. Every completing operation returns
// `completed`, also when the completion was refused (a second completion, the code INVALID, a
// cancelled request): look at `has_been_completed()` to learn the outcome.
//
// Ownership: requests and future results always live in std::shared_ptr; the operations that hand
// a request on (completion, callback, watchdog) throw std::bad_weak_ptr on one that no shared
// pointer owns. Any thread may call any operation; concurrent completions are safe and only the
// first one wins.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "utils/object_oriented.h"

namespace google::protobuf {
class Any;
class Message;
}  // namespace google::protobuf

namespace kelv::protocol {
class Message;
enum Message_Verb : int;
enum Result_Code : int;
}  // namespace kelv::protocol

namespace kelv::router {

class request : public utils::object_oriented::SharedObject<request> {
 public:
  // What a route handler returns, and what every completing operation returns.
  enum class status {
    completed = 42,         // the request has been completed (or the completion refused)
    complete_later = 7776,  // still open; keeps its message queue busy until completed
    complete_later_process_next = 10958,  // still open; its message queue goes on with the next
  };

  using handler_type = std::function<status(std::shared_ptr<request>)>;
  using callback_type = std::function<void(std::shared_ptr<request>)>;

  ~request() override = default;

  virtual std::uint64_t id() const = 0;
  // The request's own envelope; read it while no other thread completes the request.
  virtual const kelv::protocol::Message& message() const = 0;
  virtual handler_type endpoint_handler() const = 0;
  // The registration token of the route that chose the request; 0 without one.
  virtual std::uint32_t endpoint_token() const = 0;
  virtual bool is_get() const = 0;
  virtual bool is_set() const = 0;
  virtual bool is_remove() const = 0;
  virtual bool is_subscribe() const = 0;
  virtual bool is_broadcast() const = 0;
  virtual std::string path() const = 0;
  // False when the result code is negative (the payload is not looked at); otherwise unpacks the
  // payload into `out` and tells whether its type matched and it could be read.
  virtual bool unpack_payload(google::protobuf::Message* out) const = 0;
  // As unpack_payload, but logs and throws request_unpack_exception instead of answering false.
  virtual void unpack_payload_or_throw(google::protobuf::Message* out) const = 0;
  // The payload, or an empty one.
  virtual const google::protobuf::Any& payload() const = 0;
  // "[<id> - <verb> <path>]": how the router names a request in its log lines and reports.
  virtual std::string description() const = 0;

  virtual status complete_with_payload(const google::protobuf::Message& payload) = 0;
  virtual status complete_with_success() = 0;
  virtual status complete_with_error(kelv::protocol::Result_Code code, const std::string& what) = 0;
  // Takes over `other`'s payload, result code and text.
  virtual status complete_with_request(std::shared_ptr<request> other) = 0;
  // Takes over `message`'s payload, result code and text (INVALID and "" without a result).
  virtual status complete_with_message(kelv::protocol::Message& message) = 0;
  // Leave the request open; the router watchdog reports it if it stays open too long.
  virtual status complete_later() = 0;
  virtual status complete_later_process_next() = 0;
  // forward_to, then complete_later().
  virtual status complete_by_forwarding_to(const std::string& path,
                                           const google::protobuf::Message* payload) = 0;
  // Sends this request's verb to `path` through the router, with `payload` (or, when null, this
  // request's own payload), and completes this request with the answer. Without a router this
  // request is completed at once with UNREACHABLE.
  virtual void forward_to(const std::string& path, const google::protobuf::Message* payload) = 0;
  virtual bool is_success() const = 0;
  virtual bool has_been_completed() const = 0;
  virtual kelv::protocol::Result_Code result_code() const = 0;
  virtual std::string result_what() const = 0;
};

// What a handler or callback throws when a payload cannot be read (unpack_payload_or_throw).
class request_unpack_exception : public std::runtime_error {
 public:
  explicit request_unpack_exception(const std::string& what) : std::runtime_error(what) {}
};

// The answer of a posted message. It is set once, by the first request that completes; a message
// that several routes take answers with the first of their requests.
class future_result : public utils::object_oriented::SharedObject<future_result> {
 public:
  ~future_result() override = default;

  // Waits without a time limit for the answering request.
  virtual std::shared_ptr<request> result() = 0;
  // Waits at most `timeout` (steady clock); whether the answer is there.
  virtual bool wait_for(std::chrono::milliseconds timeout) = 0;
  virtual bool has_result() = 0;
};

}  // namespace kelv::router
