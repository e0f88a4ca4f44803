/*
 * Forwards local requests to a remote process over an IPC link and brings its replies and
 * broadcasts back. Routes must be harvested before registration, because on_register and the node
 * callbacks read them without a lock. proxying_handler either sends a request, keeping it in
 * m_pending under its id, or puts it in m_held until the remote's hello, the alarm or the
 * destructor takes it out. m_mutex guards the link state and both sets of requests, while
 * m_node_mutex orders starts and stops of the node. Replies, expiries and lost links complete
 * requests after m_mutex is released.
 */
#include "router/endpoint_updater_proxy.h"

#include <cstdio>
#include <exception>
#include <functional>

#include "concurrent/dp_queue.h"
#include "digest/uuid.h"
#include "ipc/client_node.h"
#include "ipc/message.h"
#include "log/log.h"
#include "protobuf/protobuf.h"
#include "router/message_queue_impl.h"
#include "router/proxy_support.h"
#include "router/router.h"
#include "timer/timer.h"

namespace kelv::router {

using namespace proxy_support;  // NOLINT
using kelv::protocol::Message;
using kelv::protocol::Message_Verb;
using kelv::protocol::Message_Verb_Name;

// Serves as a harvested endpoint's queue while it registers: verb, path and payload template go to
// the proxy and the handler is dropped, since the remote serves the route.
class updater_harvesting_queue : public message_queue_impl {
 public:
  explicit updater_harvesting_queue(endpoint_updater_proxy* proxy)
      : message_queue_impl(nullptr, "harvesting_queue"), m_proxy(proxy) {}

  std::uint32_t register_handler(
      Message_Verb verb, const std::string& path, request::handler_type,
      std::shared_ptr<google::protobuf::Message> payload_template) override {
    m_proxy->harvest_registration(verb, path, std::move(payload_template));
    return 1;
  }

 private:
  endpoint_updater_proxy* m_proxy;
};

namespace {

constexpr const char* k_protocol = "protobuf";

std::vector<std::uint8_t> ipc_bytes(const Message& message) {
  return kelv::ipc::Message::Serialize(k_protocol, message.SerializeAsString());
}

}  // namespace

std::unique_ptr<endpoint_updater_proxy> endpoint_updater_proxy::create(
    const std::string& name, updater_proxy_settings settings) {
  return std::unique_ptr<endpoint_updater_proxy>(new endpoint_updater_proxy(name, settings));
}

endpoint_updater_proxy::endpoint_updater_proxy(const std::string& name,
                                               updater_proxy_settings settings)
    : m_node(kelv::ipc::ClientNode::Create()),
      m_name(name),
      m_settings(settings),
      m_held("Updater proxy timer", settings.hold,
             [this](std::uint64_t generation) { on_alarm(generation); }) {
  // This only attaches the observer; the node is not started until on_start.
  Observe(kelv::util::uuid::generate_random_uuid_string(), *m_node);
}

endpoint_updater_proxy::~endpoint_updater_proxy() {
  KELV_LOG_INFO("Destroying endpoint proxy...\n");
  {
    std::lock_guard<std::mutex> node_lock(m_node_mutex);
    // Set before Stop, so that an OnClose arriving during the stop queues no reconnect.
    m_stopping = true;
    // No node callback may run while the members go.
    m_node->Stop();
  }
  // Closed, the book takes no new alarm, not even from a re-arm job still queued; the wait for
  // the job count outlasts such jobs.
  retired_timers retired;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_held.close(retired);
  }
  // Destroyed outside m_mutex, because an alarm's callback may be waiting for that lock.
  retired.clear();
  // Queued re-arm and reconnect jobs use this object and take m_mutex or m_node_mutex, so the wait
  // holds neither. A reconnect job that still runs sees m_stopping and leaves the node stopped.
  m_dispatch_jobs.wait_for_zero();
  std::vector<std::shared_ptr<request>> held;
  std::map<std::uint64_t, std::shared_ptr<request>> pending;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    held = m_held.take_all(retired);
    pending.swap(m_pending);
  }
  retired.clear();
  for (auto& entry : pending) complete_unreachable(entry.second);
  for (const auto& waiting : held) complete_unreachable(waiting);
}

void endpoint_updater_proxy::proxy_endpoint(std::unique_ptr<endpoint_base> endpoint) {
  auto queue = std::make_shared<updater_harvesting_queue>(this);
  // Must come before on_register, so that the registrations made by that hook reach the harvesting
  // queue.
  endpoint->set_message_queue(queue);
  endpoint->on_register();
}

std::uint32_t endpoint_updater_proxy::harvest_registration(
    Message_Verb verb, const std::string& path,
    std::shared_ptr<google::protobuf::Message> payload) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_registrations.emplace(payload_table::to_key(verb, path), std::move(payload));
  return 0;
}

void endpoint_updater_proxy::on_register() {
  for (const auto& [key, payload] : m_registrations) {
    // Stays empty for BROADCAST keys: OnOpen subscribes to those paths at the remote, and
    // HandleResponse re-sends what arrives.
    handler_type handler;
    if (key.first != kelv::protocol::Message_Verb_BROADCAST) {
      handler = [this](std::shared_ptr<request> forwarded) {
        return proxying_handler(std::move(forwarded));
      };
    }
    register_handler_for(key.first, key.second, handler, payload, nullptr);
  }
}

// Used by both on_start and reconnect, so a reopened link keeps the same name and limits. It reads
// members that do not change after construction and needs no lock.
kelv::local_connection::ConnectionConfig endpoint_updater_proxy::CreateConnectionConfig() const {
  kelv::local_connection::ConnectionConfig config;
  config.name = m_name;
  config.pollingInterval = 0;
  config.maximumBufferSize = m_settings.maximum_buffer_size;
  config.everyoneAccess = true;
  config.securityLevel = kelv::local_connection::SignedPeer;
  return config;
}

request::status endpoint_updater_proxy::on_start(std::shared_ptr<request> started) {
  const auto config = CreateConnectionConfig();
  {
    std::lock_guard<std::mutex> node_lock(m_node_mutex);
    // Cleared before Start, since OnOpen gives up subscribing while it is set; this also lets a
    // stopped proxy start again.
    m_stopping = false;
    m_node->Start(config);
  }
  // Success does not mean that the link is up: until the remote's hello arrives, requests are
  // held.
  return started->complete_with_success();
}

request::status endpoint_updater_proxy::on_stop(std::shared_ptr<request> stopped) {
  {
    std::lock_guard<std::mutex> node_lock(m_node_mutex);
    // Ends a subscription loop in progress and keeps OnClose from reopening the link. Held
    // requests stay in m_held and can still expire.
    m_stopping = true;
    m_node->Stop();
  }
  return stopped->complete_with_success();
}

void endpoint_updater_proxy::OnOpen(std::string_view connection_id) {
  const std::string id(connection_id);
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // m_connected stays false here; the remote's hello sets it, so requests are still held while
    // the subscriptions go out.
    m_connection_id = id;
    // Nothing of an earlier connection's stream (a part message, a break) carries over.
    m_reader = kelv::ipc::MessageReader();
  }
  for (const auto& [key, payload] : m_registrations) {
    if (m_stopping) {
      KELV_LOG_INFO("Received the stop request during external broadcasts subscription\n");
      return;
    }
    if (key.first != kelv::protocol::Message_Verb_BROADCAST) continue;
    Message subscribe;
    subscribe.set_verb(kelv::protocol::Message_Verb_SUBSCRIBE);
    subscribe.set_path(key.second);
    if (m_node->Send(id, ipc_bytes(subscribe))) {
      KELV_LOG_INFO("Subscribed to broadcasts for %s\n", key.second.c_str());
    }
  }
}

request::status endpoint_updater_proxy::proxying_handler(std::shared_ptr<request> forwarded) {
  retired_timers retired;
  std::lock_guard<std::mutex> lock(m_mutex);
  // A broadcast with the origin given in the remote's hello came from there; forwarding it would
  // send it back to its source.
  if (forwarded->is_broadcast() && forwarded->message().origin() == m_remote_origin) {
    KELV_LOG_INFO("Stopping broadcast for %s\n", forwarded->description().c_str());
    return forwarded->complete_with_success();
  }
  // The failed send and the hold share one lock. Otherwise the hello could empty m_held between
  // them and leave this request waiting on a ready link.
  if (!_send_request_to_remote(forwarded)) {
    KELV_LOG_INFO("Queueing up message (proxy not connected yet): %s\n",
                  forwarded->description().c_str());
    _hold_request_with_timeout(forwarded, retired);
  }
  // Called with m_mutex still held: a fast reply or an alarm needs that lock to take the request,
  // so neither can complete it before it is marked for later completion.
  const auto status = forwarded->complete_later_process_next();
  // `retired` goes after the lock (declared before it).
  return status;
}

bool endpoint_updater_proxy::_send_request_to_remote(const std::shared_ptr<request>& forwarded) {
  // Shared by all proxies in the process, each with its own mutex, hence atomic. The increment
  // comes first, so the first id is 1.
  static std::atomic<std::uint64_t> m_msg_id{0};
  if (!m_connected) return false;
  const std::uint64_t id = ++m_msg_id;
  const Message& message = forwarded->message();
  const auto frame = forwarding_frame(message, id);
  // A failed attempt uses up its id: if 7 cannot be sent, the retry goes out as 8 or higher. The
  // request is not in m_pending then, and the caller must hold it.
  if (frame.empty() || !m_node->Send(m_connection_id, frame)) return false;
  log_forwarded(message, id);
  // Adding the entry after the send loses no reply, as HandleResponse waits for m_mutex before it
  // looks the id up.
  m_pending.emplace(id, forwarded);
  return true;
}

void endpoint_updater_proxy::_hold_request_with_timeout(const std::shared_ptr<request>& held,
                                                        retired_timers& retired) {
  m_held.hold(held, retired);
}

void endpoint_updater_proxy::setup_alarm() {
  retired_timers retired;
  std::lock_guard<std::mutex> lock(m_mutex);
  m_held.arm(retired);
}

void endpoint_updater_proxy::on_alarm(std::uint64_t generation) {
  // Nothing thrown here may escape into the timer that calls it.
  try {
    KELV_LOG_INFO("ProxyTimer: returning unsent messages as UNREACHABLE...\n");
    std::vector<std::shared_ptr<request>> expired;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      // Replaced or dropped meanwhile: its successor owns the held requests.
      if (!m_held.expire(generation, expired)) return;
      // Keeps the job count above zero until the job is gone, which makes the destructor wait for
      // it.
      auto holder = kelv::util::reference_holder::create_shared(m_dispatch_jobs);
      // The next alarm is armed from the dispatch queue and not inside this alarm's own callback,
      // because arming can retire an alarm that must then be destroyed.
      kelv::concurrent::dpAsync([this, holder](bool cancelled) {
        if (cancelled) {
          KELV_LOG_INFO("endpoint_updater_proxy::on_alarm: Operation cancelled.");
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

void endpoint_updater_proxy::OnMessageReceived(std::string_view connection_id,
                                               const std::vector<std::uint8_t>& bytes) {
  std::vector<kelv::ipc::Message> messages;
  bool broken = false;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The reader keeps a part message between calls, so one call may yield no message or several.
    m_reader.Parse(bytes);
    // Messages queued before a break are still good.
    while (m_reader.Size() > 0) messages.push_back(m_reader.Pop());
    broken = m_reader.IsBroken();
  }
  // Handled after the lock is released, since HandleResponse locks m_mutex itself.
  for (const auto& message : messages) HandleResponse(message);
  if (!broken) return;
  // No later byte of this stream can be read: the link is lost. Its close completes the requests
  // waiting for replies and reopens it; the next connection starts with a fresh reader.
  const std::string id(connection_id);
  KELV_LOG_ERROR("IPC connection %s: a record of length 0 from the updater, closing the link\n",
                 id.c_str());
  m_node->ShutdownConnections();
}

void endpoint_updater_proxy::HandleResponse(const kelv::ipc::Message& ipc_message) {
  Message message;
  try {
    // An undecodable message is dropped; if it was a reply, its request stays in m_pending until
    // the link closes.
    if (!decode_message(ipc_message.GetPayloadView(), message)) return;
  } catch (const std::exception& e) {
    KELV_LOG_ERROR("An exception has been occurred during response deserialization: %s\n",
                   e.what());
    return;
  }
  if (message.verb() == kelv::protocol::Message_Verb_BROADCAST) {
    resend_broadcast(m_registrations, message);
    return;
  }

  std::shared_ptr<request> answered;
  retired_timers retired;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (message.verb() == kelv::protocol::Message_Verb_OPTIONS && message.path() == "/") {
      KELV_LOG_INFO("Received OOB message from remote site. Remote Origin: %s\n",
                    m_remote_origin.c_str());
      m_remote_origin = message.origin();
      KELV_LOG_INFO("We are now clear to send messages...\n");
      // Set before the loop, because _send_request_to_remote refuses while it is false.
      m_connected = true;
      // take_all hands over the whole set first, so a request held back again below is not met
      // twice in this loop.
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
  // Completed without m_mutex, so code run by the completion may enter proxying_handler again.
  if (answered) answered->complete_with_message(message);
}

void endpoint_updater_proxy::OnMessageSent(std::string_view) {}

void endpoint_updater_proxy::OnClose(std::string_view) {
  std::map<std::uint64_t, std::shared_ptr<request>> unanswered;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // From here new requests are held for the next hello; those already held are left alone.
    m_connected = false;
    m_connection_id.clear();
    // No later connection can answer them.
    unanswered.swap(m_pending);
  }
  for (auto& entry : unanswered) complete_unanswered(entry.second);
  // Tested after the completions, so a deliberate stop also answers the requests that were waiting
  // for replies.
  if (m_stopping) return;
  auto holder = kelv::util::reference_holder::create_shared(m_dispatch_jobs);
  kelv::concurrent::dpAsyncAfter(
      m_settings.reconnect_delay,
      [this, holder](bool cancelled) {
        if (!cancelled) reconnect();
      },
      "");
}

void endpoint_updater_proxy::reconnect() {
  const auto config = CreateConnectionConfig();
  std::lock_guard<std::mutex> node_lock(m_node_mutex);
  // Checked again under m_node_mutex: on_stop or the destructor may have run during the delay, and
  // starting then would reopen a stopped link.
  if (m_stopping) return;
  m_node->Stop();
  m_node->Start(config);
}

void endpoint_updater_proxy::OnLog(std::string_view connection_id,
                                   kelv::local_connection::Log::Level level,
                                   const std::string& text) {
  // A string_view need not end in a null character, which %s relies on.
  const std::string id(connection_id);
  switch (level) {
    case kelv::local_connection::Log::Level::Warning:
      KELV_LOG_WARN("IPC connection %s: %s\n", id.c_str(), text.c_str());
      break;
    case kelv::local_connection::Log::Level::Error:
      KELV_LOG_ERROR("IPC connection %s: %s\n", id.c_str(), text.c_str());
      break;
    default:
      KELV_LOG_DEBUG("IPC connection %s: %s\n", id.c_str(), text.c_str());
      break;
  }
}

// Leaves the settings at their defaults: a 60 s hold, a 500 ms reconnect delay and a 64 MiB
// message limit.
std::unique_ptr<endpoint_base> router::create_updater_proxy(const std::string& name) {
  return endpoint_updater_proxy::create(name);
}

}  // namespace kelv::router
