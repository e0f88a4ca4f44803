/*
 * Passes requests between one registration and its queue. A push checks the state under the reader
 * lock and cancel_requests changes it under the writer lock, so a request is either queued before
 * the cancellation and cancelled with the rest, or refused.
 */
#include "router/endpoint_context.h"

#include <utility>

#include "log/log.h"
#include "router/message_queue_impl.h"

namespace kelv::router {

namespace {

message_queue_impl* queue_impl(const std::shared_ptr<message_queue>& queue) {
  return dynamic_cast<message_queue_impl*>(queue.get());
}

}  // namespace

bool endpoint_context::push_request(std::shared_ptr<request> pushed) {
  {
    kelv::util::reader_lock_guard guard(*this);
    if (m_state == idle || m_state == processing) {
      // The request is moved only when a queue implementation is found; otherwise it is still
      // whole for the refusal below, which runs after the guard is released.
      if (auto* queue = queue_impl(m_message_queue)) return queue->push_request(std::move(pushed));
    }
  }
  KELV_LOG_WARN("Message was sent to a non-idle or non-processing endpoint!\n");
  // Never queued, so nothing else would ever answer it.
  pushed->complete_with_error(kelv::protocol::Result_Code_CANCELLED, "endpoint was unregistered.");
  return false;
}

void endpoint_context::finalize_request(std::shared_ptr<request> done) {
  if (auto* queue = queue_impl(m_message_queue)) queue->finalize_request(std::move(done));
}

void endpoint_context::cancel_requests() {
  kelv::util::writer_lock_guard guard(*this);
  m_state = cancelled;
  if (auto* queue = queue_impl(m_message_queue)) {
    queue->cancel_requests_by_registration_token(m_registration_token);
  }
}

}  // namespace kelv::router
