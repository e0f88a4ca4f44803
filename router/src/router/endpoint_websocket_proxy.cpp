/*
 * Forwards local requests to a websocket peer and hands its replies to the waiting callers. Routes
 * are harvested from ordinary endpoints and registered again with proxying_handler behind them, so
 * harvesting must come before on_register. A request waits in m_pending under its message id until
 * on_message matches a reply, or in m_held while it cannot be sent. The peer's hello sets
 * m_connected and flushes the held requests; a close clears the flag and ends the pending ones.
 */
#include "router/endpoint_websocket_proxy.h"

#include <exception>

#include "concurrent/dp_queue.h"
#include "kelv/common_protocol/message.pb.h"
#include "log/log.h"
#include "protobuf/protobuf.h"
#include "router/message_queue_impl.h"
#include "router/proxy_support.h"
#include "router/router.h"
#include "timer/timer.h"
#include "websocket/websocket_client.h"

namespace kelv::router {

using namespace proxy_support;  // NOLINT
using kelv::protocol::Message;
using kelv::protocol::Message_Verb;
using kelv::protocol::Message_Verb_Name;
using kelv::util::writer_lock_guard;

// Takes the place of an endpoint's real queue, so that its registrations reach the proxy. It has
// no router and stores no token, so the base destructor finds nothing to unregister.
class harvesting_queue : public message_queue_impl {
 public:
  explicit harvesting_queue(endpoint_websocket_proxy* proxy)
      : message_queue_impl(nullptr, "harvesting_queue"), m_proxy(proxy) {}

  std::uint32_t register_handler(
      Message_Verb verb, const std::string& path, request::handler_type,
      std::shared_ptr<google::protobuf::Message> payload_template) override {
    m_proxy->harvest_registration(verb, path, std::move(payload_template));
    // Non-zero, because 0 would tell the endpoint that its registration was refused.
    return 1;
  }

 private:
  endpoint_websocket_proxy* m_proxy;
};

std::unique_ptr<endpoint_websocket_proxy> endpoint_websocket_proxy::create(
    std::uint16_t first_port, std::uint16_t last_port, websocket_proxy_settings settings) {
  return std::unique_ptr<endpoint_websocket_proxy>(
      new endpoint_websocket_proxy(first_port, last_port, settings));
}

// The client's callbacks use members constructed after m_client, so the client must not run before
// the constructor ends; on_start starts it.
endpoint_websocket_proxy::endpoint_websocket_proxy(std::uint16_t first_port,
                                                   std::uint16_t last_port,
                                                   websocket_proxy_settings settings)
    : m_settings(settings),
      m_client(std::make_unique<kelv::util::websocket_client>(
          [this] { on_open(); }, [this](const std::string& payload) { on_message(payload); },
          [this] { on_close(); }, [this] { on_fail(); }, settings.reconnect_delay)),
      m_held("Websocket proxy timer", settings.hold,
             [this](std::uint64_t generation) { on_alarm(generation); }) {
  m_client->set_port_range(first_port, last_port);
  m_client->set_subprotocol("protobuf", kelv::util::websocket_client::opcode::binary);
}

endpoint_websocket_proxy::~endpoint_websocket_proxy() {
  // No client callback may run while the members go.
  m_client.reset();
  retired_timers retired;
  {
    writer_lock_guard lock(*this);
    m_held.close(retired);
  }
  // Destroyed without the lock, because a running on_alarm needs that lock to finish.
  retired.clear();
  // A job queued by on_alarm may still call setup_alarm, so the held and pending requests are
  // taken only after the last one has gone.
  m_dispatch_jobs.wait_for_zero();
  std::vector<std::shared_ptr<request>> held;
  decltype(m_pending) pending;
  {
    writer_lock_guard lock(*this);
    held = m_held.take_all(retired);
    pending.swap(m_pending);
  }
  retired.clear();
  for (auto& entry : pending) complete_unreachable(entry.second);
  for (const auto& waiting : held) complete_unreachable(waiting);
}

// Runs the endpoint's on_register against a harvesting queue, then lets the endpoint go. Its
// handlers are dropped; verb, path and payload template stay in m_registrations.
void endpoint_websocket_proxy::proxy_endpoint(std::unique_ptr<endpoint_base> endpoint) {
  endpoint->set_message_queue(std::make_shared<harvesting_queue>(this));
  endpoint->on_register();
}

std::uint32_t endpoint_websocket_proxy::harvest_registration(
    Message_Verb verb, const std::string& path,
    std::shared_ptr<google::protobuf::Message> payload) {
  m_registrations.emplace(payload_table::to_key(verb, path), std::move(payload));
  return 0;
}

void endpoint_websocket_proxy::on_register() {
  for (const auto& [key, payload] : m_registrations) {
    // A broadcast route gets an empty handler; on_open uses the route to subscribe at the peer,
    // and on_message to re-send what arrives.
    handler_type handler;
    if (key.first != kelv::protocol::Message_Verb_BROADCAST) {
      handler = [this](std::shared_ptr<request> forwarded) {
        return proxying_handler(std::move(forwarded));
      };
    }
    register_handler_for(key.first, key.second, handler, payload, nullptr);
  }
}

request::status endpoint_websocket_proxy::on_start(std::shared_ptr<request> started) {
  m_client->start();
  return started->complete_with_success();
}

request::status endpoint_websocket_proxy::on_stop(std::shared_ptr<request> stopped) {
  m_client->stop();
  // Called directly so that pending requests end whether or not the client reports the close. A
  // second on_close finds an empty map.
  on_close();
  return stopped->complete_with_success();
}

// An open websocket is not yet a ready link: m_connected stays false, so subscriptions go straight
// to the client instead of through _send_request_to_remote.
void endpoint_websocket_proxy::on_open() {
  KELV_LOG_INFO("endpoint_websocket_proxy::on_open()\n");
  writer_lock_guard lock(*this);
  for (const auto& [key, payload] : m_registrations) {
    if (key.first != kelv::protocol::Message_Verb_BROADCAST) continue;
    Message subscribe;
    subscribe.set_verb(kelv::protocol::Message_Verb_SUBSCRIBE);
    subscribe.set_path(key.second);
    if (m_client->send(subscribe)) {
      KELV_LOG_INFO("Subscribed to broadcasts for %s\n", key.second.c_str());
    }
  }
}

request::status endpoint_websocket_proxy::proxying_handler(std::shared_ptr<request> forwarded) {
  // Declared before the guard and therefore destroyed after it, since locals go in reverse order:
  // a replaced alarm must not be destroyed under the lock.
  retired_timers retired;
  writer_lock_guard lock(*this);
  // A broadcast that came from the peer ends here instead of being sent back to it.
  if (forwarded->is_broadcast() && forwarded->message().origin() == m_remote_origin) {
    KELV_LOG_INFO("Stopping broadcast for %s\n", forwarded->description().c_str());
    return forwarded->complete_with_success();
  }
  if (!_send_request_to_remote(forwarded)) {
    KELV_LOG_INFO("Queueing up message (proxy not connected yet): %s\n",
                  forwarded->description().c_str());
    _hold_request_with_timeout(forwarded, retired);
  }
  // The request stays open while its queue goes on, so several can wait for the peer at once.
  return forwarded->complete_later_process_next();
}

// False means nothing was recorded and the caller must hold the request. A failed send still uses
// up its id: if the first attempt takes 1 and fails, the retry goes out as 2.
bool endpoint_websocket_proxy::_send_request_to_remote(const std::shared_ptr<request>& forwarded) {
  if (!m_connected) return false;
  const std::uint64_t id = ++m_last_msg_id;
  const Message& message = forwarded->message();
  const std::string payload = forwarded_payload(message, id);
  if (payload.empty() || !m_client->send(payload)) return false;
  log_forwarded(message, id);
  // Recording after the send loses no reply: on_message needs the lock that the caller holds
  // before it can look up the id.
  m_pending.emplace(id, forwarded);
  return true;
}

void endpoint_websocket_proxy::_hold_request_with_timeout(const std::shared_ptr<request>& held,
                                                          retired_timers& retired) {
  m_held.hold(held, retired);
}

void endpoint_websocket_proxy::setup_alarm() {
  retired_timers retired;
  writer_lock_guard lock(*this);
  m_held.arm(retired);
}

void endpoint_websocket_proxy::on_alarm(std::uint64_t generation) {
  try {
    KELV_LOG_INFO("ProxyTimer: returning unsent messages as UNREACHABLE...\n");
    std::vector<std::shared_ptr<request>> expired;
    {
      writer_lock_guard lock(*this);
      // Replaced or dropped meanwhile: its successor owns the held requests.
      if (!m_held.expire(generation, expired)) return;
      // Keeps the job counted in m_dispatch_jobs until the lambda is destroyed. The destructor
      // waits for that count, so `this` stays valid for setup_alarm.
      auto holder = kelv::util::reference_holder::create_shared(m_dispatch_jobs);
      kelv::concurrent::dpAsync([this, holder](bool cancelled) {
        if (cancelled) {
          KELV_LOG_INFO("endpoint_websocket_proxy::on_alarm: Operation cancelled.");
          return;
        }
        setup_alarm();
      });
    }
    for (const auto& waiting : expired) complete_unreachable(waiting);
  } catch (const std::exception& e) {
    KELV_LOG_ERROR("%s\n", e.what());
  } catch (...) {
    KELV_LOG_ERROR("%s\n", "Caught unknown exception!");
  }
}

void endpoint_websocket_proxy::on_message(const std::string& payload) {
  Message message;
  if (!decode_message(payload, message)) return;
  if (message.verb() == kelv::protocol::Message_Verb_BROADCAST) {
    resend_broadcast(m_registrations, message);
    return;
  }

  std::shared_ptr<request> answered;
  retired_timers retired;
  {
    writer_lock_guard lock(*this);
    if (message.verb() == kelv::protocol::Message_Verb_OPTIONS && message.path() == "/") {
      KELV_LOG_INFO("Received OOB message from remote site. Remote Origin: %s\n",
                    m_remote_origin.c_str());
      m_remote_origin = message.origin();
      KELV_LOG_INFO("We are now clear to send messages...\n");
      // Set before the loop, because _send_request_to_remote refuses while it is false and the
      // queued requests would be held again.
      m_connected = true;
      for (const auto& queued : m_held.take_all(retired)) {
        KELV_LOG_INFO(" Sending queued up message: %s\n", queued->description().c_str());
        if (!_send_request_to_remote(queued)) {
          KELV_LOG_ERROR(" Could not send messages %s, holding it back...\n",
                         queued->description().c_str());
          _hold_request_with_timeout(queued, retired);
        }
      }
      KELV_LOG_INFO("Done with remote initialization.\n");
      return;
    }
    answered = take_answered(m_pending, message);
  }
  // A reply that matches no pending request leaves `answered` empty and is dropped.
  if (answered) answered->complete_with_message(message);
}

void endpoint_websocket_proxy::on_close() {
  KELV_LOG_INFO("endpoint_websocket_proxy::on_close()\n");
  decltype(m_pending) unanswered;
  {
    writer_lock_guard lock(*this);
    KELV_LOG_INFO("No more messages are allowed to be sent over...\n");
    m_connected = false;
    // Swapped out so that the completions run without the lock. The id counter is kept: if 5 was
    // the last id, the next connection goes on with 6, and a late reply to 5 cannot match a newer
    // request.
    unanswered.swap(m_pending);
  }
  for (auto& entry : unanswered) complete_unanswered(entry.second);
}

void endpoint_websocket_proxy::on_fail() {
  KELV_LOG_ERROR(
      "endpoint_websocket_proxy::on_fail(): It seems we failed to connect to remote...\n");
}

std::unique_ptr<endpoint_base> router::create_websocket_proxy(std::uint16_t first_port,
                                                              std::uint16_t last_port) {
  return endpoint_websocket_proxy::create(first_port, last_port);
}

}  // namespace kelv::router
