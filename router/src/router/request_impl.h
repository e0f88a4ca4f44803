#pragma once
// The router's requests and future results, and the process-wide "router callback" queue on which
// completion callbacks run.
//
// Request ids come from one process-wide counter: the first request of the process has id 0.
// A request is open while its result code is INVALID; CANCELLED marks a cancelled request, which
// absorbs any later completion. Completion takes the request's completion lock (its rw_lockable
// base) and then its result lock, and releases both before it tells the watchdog, posts the
// callback and fills the future, so none of these runs under a request lock. Lock order: the
// completion lock, then the router watchdog's lock, then the result lock.
//
// Callbacks run on the 4 threads of the "router callback" queue, made by rdp_initialize() and
// released by rdp_shutdown() (the router calls both). A completion that finds no such queue logs
// an error and drops its callback unrun; the future result is still set.

#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "kelv/common_protocol/message.pb.h"
#include "router/request.h"
#include "utils/rw_lock.h"

namespace kelv::concurrent {
class DpQueue;
}

namespace kelv::router {

class endpoint_context;
class future_result_impl;
class message_queue;

class request_impl : public request, public kelv::util::rw_lockable {
 public:
  // A routed request: copies the message and the callback, takes the handler from the context
  // (none without one) and keeps the context.
  static std::shared_ptr<request> create_request(std::shared_ptr<endpoint_context> context,
                                                 const kelv::protocol::Message& message,
                                                 const callback_type& callback);
  // A request that no route chose: verb SET, the path, no message id, no endpoint context.
  static std::shared_ptr<request> create_direct_request(const std::string& path,
                                                        handler_type handler,
                                                        const callback_type& callback);

  request_impl(std::shared_ptr<endpoint_context> context, const kelv::protocol::Message& message,
               callback_type callback);
  ~request_impl() override;

  // Router-side operations.
  void set_endpoint(std::shared_ptr<endpoint_context> context);
  // The queue the request was pushed onto; its completion finalizes it there.
  void set_message_queue(std::shared_ptr<message_queue> queue);
  void attach_to_future_result(std::shared_ptr<future_result> future);
  bool has_future() const;
  // The attached future result while it exists.
  std::shared_ptr<future_result> attached_future() const;
  // Ask the process's router, when there is one, to (stop) watch(ing) this request.
  void start_watchdog();
  void stop_watchdog();
  void invoke_callback();
  void clear_callback();
  callback_type callback() const;

  std::uint64_t id() const override;
  const kelv::protocol::Message& message() const override;
  handler_type endpoint_handler() const override;
  std::uint32_t endpoint_token() const override;
  bool is_get() const override;
  bool is_set() const override;
  bool is_remove() const override;
  bool is_subscribe() const override;
  bool is_broadcast() const override;
  std::string path() const override;
  bool unpack_payload(google::protobuf::Message* out) const override;
  void unpack_payload_or_throw(google::protobuf::Message* out) const override;
  const google::protobuf::Any& payload() const override;
  std::string description() const override;
  status complete_with_payload(const google::protobuf::Message& payload) override;
  status complete_with_success() override;
  status complete_with_error(kelv::protocol::Result_Code code, const std::string& what) override;
  status complete_with_request(std::shared_ptr<request> other) override;
  status complete_with_message(kelv::protocol::Message& message) override;
  status complete_later() override;
  status complete_later_process_next() override;
  status complete_by_forwarding_to(const std::string& path,
                                   const google::protobuf::Message* payload) override;
  void forward_to(const std::string& path, const google::protobuf::Message* payload) override;
  bool is_success() const override;
  bool has_been_completed() const override;
  kelv::protocol::Result_Code result_code() const override;
  std::string result_what() const override;

 private:
  // The completion itself. `payload`, when given, replaces the message's payload together with
  // the result, so a refused completion leaves the request as it was.
  status complete(kelv::protocol::Result_Code code, const std::string& what,
                  const google::protobuf::Any* payload);
  status keep_open(status answer);
  kelv::protocol::Result_Code code_locked() const;  // caller holds the result lock
  bool unpack_locked(google::protobuf::Message* out) const;
  std::string path_locked() const;
  void post_callback(const std::shared_ptr<request>& self);

  const std::uint64_t m_id;
  kelv::protocol::Message m_message;
  handler_type m_handler;
  std::shared_ptr<endpoint_context> m_endpoint_context;
  mutable std::mutex m_queue_lock;  // guards m_message_queue
  std::shared_ptr<message_queue> m_message_queue;
  mutable std::mutex m_callback_lock;  // guards m_callback
  callback_type m_callback;
  std::weak_ptr<future_result> m_future;
  mutable kelv::util::rw_lock m_result_lock;
};

class future_result_impl : public future_result {
 public:
  future_result_impl() = default;
  ~future_result_impl() override = default;

  std::shared_ptr<request> result() override;
  bool wait_for(std::chrono::milliseconds timeout) override;
  bool has_result() override;

  // Sets the answer and wakes every waiter; a second answer is logged and ignored.
  void set_result(std::shared_ptr<request> answer);
  // Answers with a failure that no handler produced: a direct request for the message's path,
  // completed with `code` and `what`.
  void set_failed_result(const kelv::protocol::Message& message, kelv::protocol::Result_Code code,
                         const std::string& what);
  // Keeps `held` alive as long as this future lives (a request held back by the router).
  void keep_request(std::shared_ptr<request> held);

 private:
  std::list<std::shared_ptr<request>> m_requests;
  std::mutex m_mutex;
  std::condition_variable m_condition;
  std::shared_ptr<request> m_result;
};

// Creates the "router callback" queue (4 threads) unless it exists.
void rdp_initialize();
// Releases it; callbacks already posted still run (destroying the queue runs them).
void rdp_shutdown();
// The queue, or null.
std::shared_ptr<kelv::concurrent::DpQueue> rdp_queue();

}  // namespace kelv::router
