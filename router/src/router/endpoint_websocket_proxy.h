#pragma once
// The proxy whose remote is a peer on a local websocket.
//
//   auto proxy = kelv::router::endpoint_websocket_proxy::create(9010, 9012);
//   proxy->proxy_endpoint(std::make_unique<served_endpoint>());   // harvest its routes
//   router.register_endpoint(std::move(proxy));
//
// A websocket client connects to 127.0.0.1 on a port of the range with the sub-protocol
// "protobuf"; each message either way is one serialised kelv::protocol::Message in one binary
// frame. When the websocket opens the proxy subscribes to each harvested broadcast path; the
// peer's hello (OPTIONS "/" with its origin) makes the link ready. Requests are forwarded with
// this proxy's own message ids (decimal text, from 1); a request that arrives while the link is
// not ready is held, for the hold time at most, then completed UNREACHABLE. A closed websocket
// completes every request waiting for a reply UNREACHABLE; the client reconnects by itself.
// Broadcasts from the peer on a harvested broadcast path are re-sent into the local router.
//
// Threads: router queue workers, the client's worker, the alarm's thread, the background
// dispatch queue and the lifecycler enter the proxy; one exclusive lock guards its state.
// Destroy it only after on_stop; requests still held or pending are then completed UNREACHABLE.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "router/endpoint_proxy.h"
#include "router/proxy_support.h"
#include "router/routing_table.h"
#include "utils/rw_lock.h"

namespace kelv::util {
class websocket_client;
}

namespace kelv::router {

struct websocket_proxy_settings {
  std::chrono::milliseconds hold{60000};
  // The client's wait before its next attempt.
  std::chrono::milliseconds reconnect_delay{1000};
};

class endpoint_websocket_proxy : public endpoint_proxy,
                                 public dispatch_helper,
                                 public kelv::util::rw_lockable {
 public:
  static std::unique_ptr<endpoint_websocket_proxy> create(
      std::uint16_t first_port, std::uint16_t last_port,
      websocket_proxy_settings settings = websocket_proxy_settings());
  ~endpoint_websocket_proxy() override;

  void on_register() override;
  request::status on_start(std::shared_ptr<request> started) override;
  request::status on_stop(std::shared_ptr<request> stopped) override;
  void proxy_endpoint(std::unique_ptr<endpoint_base> endpoint) override;

  request::status proxying_handler(std::shared_ptr<request> forwarded);
  // Called by the harvesting queue; the first registration of a verb and path wins. Returns 0.
  std::uint32_t harvest_registration(kelv::protocol::Message_Verb verb, const std::string& path,
                                     std::shared_ptr<google::protobuf::Message> payload);

 private:
  endpoint_websocket_proxy(std::uint16_t first_port, std::uint16_t last_port,
                           websocket_proxy_settings settings);

  using retired_timers = proxy_support::retired_timers;

  // Callers hold the lock. A replaced alarm goes to `retired`, to be destroyed after the lock.
  bool _send_request_to_remote(const std::shared_ptr<request>& forwarded);
  void _hold_request_with_timeout(const std::shared_ptr<request>& held, retired_timers& retired);
  // Puts the alarm for the earliest deadline in place unless one already waits for it.
  void setup_alarm();
  void on_alarm(std::uint64_t generation);

  void on_open();
  void on_message(const std::string& payload);
  void on_close();
  void on_fail();

  payload_table m_registrations;
  const websocket_proxy_settings m_settings;
  std::unique_ptr<kelv::util::websocket_client> m_client;
  std::string m_remote_origin;
  bool m_connected = false;
  std::map<std::uint64_t, std::shared_ptr<request>> m_pending;
  std::uint64_t m_last_msg_id = 0;
  // Requests waiting for the link and their one alarm; guarded by the lock.
  proxy_support::held_requests m_held;
};

}  // namespace kelv::router
