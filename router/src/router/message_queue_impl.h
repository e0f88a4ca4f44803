#pragma once
// The router's message queue and the processing job that works it off.
//
// Fields are guarded by the queue's lock (its rw_lockable base) except the started flag, which is
// atomic. Processing: a job takes the oldest request, makes it current and pending, runs its
// handler without the lock, and goes on while the queue has work and no request holds it. The
// handler's status decides: `completed` (the request was finalized inside the handler),
// `complete_later` (the request holds the queue until completed), `complete_later_process_next`
// (it stays pending, the queue goes on). A handler that throws, that answers `completed` but left
// its request open, or a request without handler, is completed with an error so that the queue
// never stalls. At most one processing job works the queue at a time.
//
// Lock order: endpoint context lock, then the queue lock, then the router's job queue. Handlers,
// completions and callbacks never run under the queue lock.

#include <atomic>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <string>

#include "concurrent/job.h"
#include "router/message_queue.h"
#include "utils/rw_lock.h"

namespace kelv::router {

class router_impl;

class message_queue_impl : public message_queue, public kelv::util::rw_lockable {
 public:
  static constexpr std::uint32_t k_idle_wait_polls = 12000;

  // `router` may be empty: every operation that needs it then logs its error line.
  message_queue_impl(std::shared_ptr<router_impl> router, const std::string& name);
  ~message_queue_impl() override;

  std::uint32_t register_handler(
      kelv::protocol::Message_Verb verb, const std::string& path, request::handler_type handler,
      std::shared_ptr<google::protobuf::Message> payload_template) override;
  void unregister_endpoint(std::uint32_t token) override;
  kelv::protocol::RegistrationTokens all_registration_tokens() override;
  void unregister_all() override;
  std::string queue_name() const override;
  void wait_until_idle() override;
  std::list<std::shared_ptr<request>> get_request_queue() override;
  std::list<std::shared_ptr<request>> get_pending_requests() override;
  void start() override;
  void stop() override;
  bool started() override;

  // Queues the request; true when this push asked the router for a processing job.
  bool push_request(std::shared_ptr<request> pushed);
  // The processing loop, run by a processing job.
  void process_next_request();
  // Forgets a completed request; asks for a processing job when work waits and none runs.
  void finalize_request(std::shared_ptr<request> done);
  // Completes the queued and pending requests of `token` with CANCELLED, queued ones first.
  void cancel_requests_by_registration_token(std::uint32_t token);

  // How many 10 ms polls wait_until_idle makes before it gives up (12000 by default).
  void set_idle_wait_polls(std::uint32_t polls);

 private:
  // Caller holds the queue lock as writer; false, with `router_missing` logged, without a router.
  bool ask_for_processing_job(const char* router_missing);
  void log_processing_state();
  bool idle_locked() const;

  std::weak_ptr<router_impl> m_router;
  const std::string m_name;
  std::shared_ptr<request> m_current_request;
  std::deque<std::shared_ptr<request>> m_request_queue;
  std::list<std::shared_ptr<request>> m_pending_requests;
  bool m_processing = false;
  std::atomic<bool> m_started{true};
  std::list<std::uint32_t> m_registration_tokens;
  std::atomic<std::uint32_t> m_idle_wait_polls{k_idle_wait_polls};
};

// Runs one queue's processing loop on a thread of the router's job queue.
class process_queue_job : public kelv::concurrent::Job {
 public:
  process_queue_job(std::weak_ptr<router_impl> router, std::shared_ptr<message_queue> queue);
  // Ignores `cancelled`; does nothing once the router is gone.
  void execute(bool cancelled) override;

 private:
  std::weak_ptr<router_impl> m_router;
  std::shared_ptr<message_queue> m_queue;
};

}  // namespace kelv::router
