#include "router/router_impl.h"

#include <utility>

#include "log/log.h"
#include "router/endpoint_base.h"
#include "router/request_impl.h"

namespace kelv::router {

namespace codes = kelv::protocol;
using kelv::protocol::Message;

namespace {

std::string no_such_path(const std::string& path) {
  return utils::string::Format("message path '%s' not found.", path.c_str());
}

const char* const k_shutting_down = "system is shutting down.";

}  // namespace

router_state::router_state() {
  m_idle = add_state("idle", {}, {});
  m_active = add_state("active", {}, {});
  m_down = add_state("down", {}, {});
  set_initial_state(m_idle.get());
  add_triggered_transition(m_idle, m_active, "activate");
  add_triggered_transition(m_active, m_down, "shutdown");
  add_triggered_transition(m_down, m_idle, "reset");
}

router_impl::router_impl(const std::string& name, std::chrono::milliseconds watchdog_period)
    : m_origin(name), m_watchdog(watchdog_period) {
  rdp_initialize();
  m_state.start();
}

router_impl::~router_impl() {
  m_watchdog.stop_all();
  rdp_shutdown();
}

void router_impl::perform_startup() {
  m_state.send_event("activate");
  for (;;) {
    std::shared_ptr<request> next;
    {
      kelv::util::writer_lock_guard guard(m_held_back_lock);
      if (m_held_back_requests.empty()) break;
      next = std::move(m_held_back_requests.front());
      m_held_back_requests.pop_front();
    }
    auto held = std::static_pointer_cast<request_impl>(next);
    KELV_LOG_DEBUG("Sending delayed message to >%s<\n", held->message().path().c_str());
    if (held->has_future()) {
      send_request(held);
    } else {
      send_message(held->message(), held->callback());
    }
  }
}

void router_impl::perform_shutdown() {
  m_state.send_event("shutdown");
  std::list<std::shared_ptr<endpoint_base>> released;
  {
    kelv::util::writer_lock_guard guard(m_endpoints_lock);
    released.swap(m_endpoints);
  }
}

void router_impl::perform_reset() { m_state.reset(); }

std::string router_impl::get_state() { return m_state.current_state_name(); }

std::string router_impl::origin() const { return m_origin; }

void router_impl::register_endpoint(std::unique_ptr<endpoint_base> endpoint) {
  kelv::util::writer_lock_guard guard(m_endpoints_lock);
  m_endpoints.push_back(std::shared_ptr<endpoint_base>(std::move(endpoint)));
}

bool router_impl::is_valid_message(const Message& message) {
  if (message.verb() == codes::Message_Verb_UNSUBSCRIBE) {
    KELV_LOG_ERROR(
        "ERROR: It is NOT valid to send a message with verb 'UNSUBSCRIBE'! Unsubscribing is "
        "usually done by deleting the message_queue!\n");
    return false;
  }
  if (message.verb() == codes::Message_Verb_SUBSCRIBE) {
    KELV_LOG_ERROR(
        "ERROR: It is NOT valid to send a message with verb 'SUBSCRIBE'! Use the endpoint_base "
        "function 'register_subscription' instead!\n");
    return false;
  }
  if (message.has_result() && message.result().code() != codes::Result_Code_INVALID) {
    KELV_LOG_ERROR(
        "ERROR: It is NOT valid to send a message which has the RESULT already filled in! Make "
        "sure to use a CLEARED Message protocol buffer when sending messages");
    return false;
  }
  return true;
}

bool router_impl::is_state(const std::shared_ptr<kelv::util::state>& wanted) {
  return m_state.current_state() == wanted.get();
}

template <typename Make>
router_impl::disposition router_impl::hold_back_if_idle(const std::string& path, Make make) {
  kelv::util::writer_lock_guard guard(m_held_back_lock);
  if (is_state(m_state.m_down)) return disposition::cancel;
  if (!is_state(m_state.m_idle)) return disposition::route;
  auto held = make();
  KELV_LOG_DEBUG("Message to >%s< is being held back until we're done with startup...\n",
                 path.c_str());
  m_held_back_requests.push_back(std::move(held));
  return disposition::hold_back;
}

void router_impl::send_message(Message message, request::callback_type callback) {
  if (!is_valid_message(message)) {
    KELV_LOG_ERROR("Trying to send invalid message! - not sending it.\n");
    return;
  }
  if (message.origin().empty()) message.set_origin(m_origin);
  const auto make = [&] { return request_impl::create_request(nullptr, message, callback); };

  switch (hold_back_if_idle(message.path(), make)) {
    case disposition::hold_back:
      return;
    case disposition::cancel: {
      auto cancelled = make();
      KELV_LOG_DEBUG("Message to >%s< is being cancelled because we're shutting down...\n",
                     message.path().c_str());
      cancelled->complete_with_error(codes::Result_Code_CANCELLED, k_shutting_down);
      return;
    }
    case disposition::route:
      break;
  }
  // No route has this path.
  if (!callback) return;
  make()->complete_with_error(codes::Result_Code_NO_SUCH_PATH, no_such_path(message.path()));
}

std::shared_ptr<future_result> router_impl::post_message(Message message) {
  auto future = std::make_shared<future_result_impl>();
  if (!is_valid_message(message)) {
    KELV_LOG_ERROR("Trying to send invalid message! - not sending it.\n");
    future->set_failed_result(message, codes::Result_Code_INVALID_ARG, "message invalid!");
    return future;
  }
  if (message.origin().empty()) message.set_origin(m_origin);
  const auto make = [&] {
    auto made = std::make_shared<request_impl>(nullptr, message, nullptr);
    made->attach_to_future_result(future);
    return made;
  };

  const auto held = [&] {
    auto made = make();
    future->keep_request(made);
    return made;
  };
  switch (hold_back_if_idle(message.path(), held)) {
    case disposition::hold_back:
      return future;
    case disposition::cancel: {
      auto cancelled = make();
      KELV_LOG_DEBUG("Message to >%s< is being cancelled because we're shutting down...\n",
                     message.path().c_str());
      cancelled->complete_with_error(codes::Result_Code_CANCELLED, k_shutting_down);
      return future;
    }
    case disposition::route:
      break;
  }
  future->set_failed_result(message, codes::Result_Code_NO_SUCH_PATH, no_such_path(message.path()));
  return future;
}

void router_impl::send_request(std::shared_ptr<request> routed) {
  routed->complete_with_error(codes::Result_Code_NO_SUCH_PATH, no_such_path(routed->path()));
}

void router_impl::start_watching(std::shared_ptr<request> watched) {
  m_watchdog.watch(std::move(watched));
}

void router_impl::stop_watching(std::shared_ptr<request> watched) {
  m_watchdog.unwatch(std::move(watched));
}

std::vector<std::string> router_impl::get_active_requests() {
  return m_watchdog.get_active_requests();
}

}  // namespace kelv::router
