#pragma once
// The proxy whose remote is the updater process, reached over the local message transport.
//
//   auto proxy = kelv::router::endpoint_updater_proxy::create("updater-socket");
//   proxy->proxy_endpoint(std::make_unique<served_endpoint>());   // harvest its routes
//   router.register_endpoint(std::move(proxy));
//
// The link is an IPC client node on the socket "/tmp/" + name (peer signed by the expected
// signer), carrying IPC messages of protocol "protobuf" whose payload is one serialised
// kelv::protocol::Message. When a connection opens the proxy subscribes to each harvested
// broadcast path; the remote's hello (OPTIONS "/" with its origin) makes the link ready. Requests
// are forwarded with a process-wide message id (decimal text, from 1) and completed by the reply
// carrying that id. Requests that arrive while the link is not ready are held, each for the hold
// time, then completed UNREACHABLE. A closed link completes the requests waiting for replies
// UNREACHABLE and is reopened after the reconnect delay until on_stop. Broadcasts from the remote
// on a harvested broadcast path are re-sent into the local router.
//
// Threads: router queue workers, the client node's thread, the alarm's thread, the background
// dispatch queue and the lifecycler enter the proxy; it locks itself. Destroy it only after
// on_stop (the destructor stops the node anyway); requests still held or waiting for a reply are
// then completed UNREACHABLE.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ipc/message_reader.h"
#include "ipc/observer.h"
#include "local_connection/connection_config.h"
#include "router/endpoint_proxy.h"
#include "router/proxy_support.h"
#include "router/routing_table.h"

namespace kelv::ipc {
class ClientNode;
}

namespace kelv::router {

// The proxy's waits and limits; the defaults are the production values.
struct updater_proxy_settings {
  std::chrono::milliseconds hold{60000};
  std::chrono::milliseconds reconnect_delay{500};
  // Largest message either way on the link.
  std::uint64_t maximum_buffer_size = 64ull * 1024 * 1024;
};

class endpoint_updater_proxy;

// Records the registrations of a harvested endpoint into its proxy; every token is 1.
class updater_harvesting_queue;

class endpoint_updater_proxy : public endpoint_proxy,
                               public dispatch_helper,
                               private kelv::ipc::ObserverWrapper {
 public:
  static std::unique_ptr<endpoint_updater_proxy> create(
      const std::string& name, updater_proxy_settings settings = updater_proxy_settings());
  ~endpoint_updater_proxy() override;

  void on_register() override;
  request::status on_start(std::shared_ptr<request> started) override;
  request::status on_stop(std::shared_ptr<request> stopped) override;
  void proxy_endpoint(std::unique_ptr<endpoint_base> endpoint) override;

  kelv::local_connection::ConnectionConfig CreateConnectionConfig() const;
  // The handler of every proxied route.
  request::status proxying_handler(std::shared_ptr<request> forwarded);

  // Called by the harvesting queue; the first registration of a verb and path wins. Returns 0.
  std::uint32_t harvest_registration(kelv::protocol::Message_Verb verb, const std::string& path,
                                     std::shared_ptr<google::protobuf::Message> payload);
  void HandleResponse(const kelv::ipc::Message& message);

 private:
  endpoint_updater_proxy(const std::string& name, updater_proxy_settings settings);

  using retired_timers = proxy_support::retired_timers;

  // Callers hold m_mutex.
  bool _send_request_to_remote(const std::shared_ptr<request>& forwarded);
  // Holds the request; a replaced alarm goes to `retired`, for the caller to destroy once
  // m_mutex is released (its callback may be waiting for m_mutex).
  void _hold_request_with_timeout(const std::shared_ptr<request>& held, retired_timers& retired);
  // Puts the alarm for the earliest deadline in place unless one already waits for it.
  void setup_alarm();
  void on_alarm(std::uint64_t generation);
  void reconnect();

  void OnOpen(std::string_view connection_id) override;
  void OnMessageReceived(std::string_view connection_id,
                         const std::vector<std::uint8_t>& bytes) override;
  void OnMessageSent(std::string_view connection_id) override;
  void OnClose(std::string_view connection_id) override;
  void OnLog(std::string_view connection_id, kelv::local_connection::Log::Level level,
             const std::string& text) override;

  payload_table m_registrations;
  std::shared_ptr<kelv::ipc::ClientNode> m_node;
  kelv::ipc::MessageReader m_reader;
  std::string m_name;
  const updater_proxy_settings m_settings;
  std::string m_remote_origin;
  std::string m_connection_id;
  std::mutex m_mutex;
  std::mutex m_node_mutex;
  std::atomic<bool> m_connected{false};
  std::atomic<bool> m_stopping{false};
  std::map<std::uint64_t, std::shared_ptr<request>> m_pending;
  // Requests waiting for the link and their one alarm; guarded by m_mutex.
  proxy_support::held_requests m_held;
};

}  // namespace kelv::router
