/*
 * Hands calls on to the shared router_impl and, while being built, connects two process-wide
 * hooks: the crash-reporting engine's consent question and the heart-beat listener's view of the
 * watched requests. Both hooks go through free functions that look up the router when they are
 * called, so neither holds a pointer to this object. State, locking and errors belong to the
 * implementation; the methods here only pass their arguments on, moving the ones taken by value.
 */
#include "router/router.h"

#include <utility>

#include "diagnostic/heart_beat_listener.h"
#include "kelv/common_protocol/crash_reporting.pb.h"
#include "router/endpoint_base.h"
#include "router/request.h"
#include "router/router_impl.h"
#include "router/send.h"
#include "routes/route_paths.h"
#include "sentry/src/consent_query.h"

namespace kelv::router {

namespace {

// The crash-reporting engine's consent question, sent as a GET of its route. It stays installed
// for the rest of the process, as the heart-beat listener's view of the watched requests does:
// without a router the send logs that and drops the answer, and no request is watched.
void ask_consent(kelv::crash_reporting::consent_answer answer) {
  // The send returns before the reply exists; `answer` is moved into the callback and called from
  // there, so whoever asks must not expect the decision when this function returns.
  send_get(routes::crash_reporting_status,
           [answer = std::move(answer)](std::shared_ptr<request> reply) {
             kelv::protocol::crash_reporting::Status status;
             // Null tells the engine that there is no usable status, either because no reply came
             // or because its payload does not unpack. Otherwise the pointer refers to the local
             // above and is valid only during the call.
             answer(reply && reply->unpack_payload(&status) ? &status : nullptr);
           });
}

}  // namespace

router::router(const std::string& name) : m_impl(std::make_shared<router_impl>(name)) {
  kelv::crash_reporting::set_consent_query(ask_consent);
  // The lambda captures nothing, so it may outlive this router and will ask whichever one exists
  // at the time.
  kelv::diagnostic::set_active_requests_callback(
      [] { return kelv::router::get_active_requests(); });
}

router::~router() = default;

void router::perform_startup() { m_impl->perform_startup(); }

void router::perform_shutdown() { m_impl->perform_shutdown(); }

void router::perform_reset() { m_impl->perform_reset(); }

std::string router::get_state() { return m_impl->get_state(); }

std::string router::origin() const { return m_impl->origin(); }

void router::register_endpoint(std::unique_ptr<endpoint_base> endpoint) {
  m_impl->register_endpoint(std::move(endpoint));
}

void router::add_endpoint(std::unique_ptr<endpoint_base> endpoint) {
  m_impl->add_endpoint(std::move(endpoint));
}

void router::delete_endpoint(const std::string& name) { m_impl->delete_endpoint(name); }

void router::set_endpoint_waits(std::chrono::milliseconds start_up,
                                std::chrono::milliseconds change) {
  m_impl->set_endpoint_waits(start_up, change);
}

std::shared_ptr<message_queue> router::create_message_queue(const std::string& name) {
  return m_impl->create_message_queue(name);
}

void router::destroy_message_queue(std::shared_ptr<message_queue>& queue) {
  m_impl->destroy_message_queue(queue);
}

google::protobuf::Message* router::find_payload_template(kelv::protocol::Message_Verb verb,
                                                         const std::string& path) {
  return m_impl->find_payload_template(verb, path);
}

void router::send_message(kelv::protocol::Message message, request::callback_type callback) {
  m_impl->send_message(std::move(message), std::move(callback));
}

std::shared_ptr<future_result> router::post_message(kelv::protocol::Message message) {
  return m_impl->post_message(std::move(message));
}

void router::start_watching(std::shared_ptr<request> watched) {
  m_impl->start_watching(std::move(watched));
}

void router::stop_watching(std::shared_ptr<request> watched) {
  m_impl->stop_watching(std::move(watched));
}

std::vector<std::string> router::get_active_requests() { return m_impl->get_active_requests(); }

}  // namespace kelv::router
