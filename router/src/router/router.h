#pragma once
// The process's message router: a singleton facade over the router implementation.
//
//   kelv::util::singleton<kelv::router::router>::create_singleton("agent");
//   kelv::router::router::s_instance->register_endpoint(std::move(endpoint));
//   kelv::router::router::s_instance->perform_startup();
//   ...
//   kelv::router::router::s_instance->perform_shutdown();
//   kelv::router::router::s_instance.reset();
//
// Messages sent before perform_startup wait and are delivered after it; messages sent after
// perform_shutdown are cancelled. The facade adds no checks and no lock: the implementation's
// exceptions and locks apply. Code outside the router uses the free functions of send.h, which
// find the instance on each call.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "router/request.h"
#include "utils/singleton.h"

namespace kelv::router {

class endpoint_base;
class message_queue;
class router_impl;

class router : public kelv::util::singleton<router> {
 public:
  explicit router(const std::string& name);
  // Releases the implementation, which goes with its last shared reference.
  ~router() override;

  void perform_startup() override;
  void perform_shutdown() override;
  void perform_reset();
  std::string get_state();
  std::string origin() const;
  // Before start-up; the router takes the endpoint.
  void register_endpoint(std::unique_ptr<endpoint_base> endpoint);
  // In a started router; the router takes the endpoint, starts it and keeps it.
  void add_endpoint(std::unique_ptr<endpoint_base> endpoint);
  // Stops and drops the first endpoint of that name.
  void delete_endpoint(const std::string& name);
  // Start-up's wait for the endpoints (60 s by default) and the wait of adding, deleting and
  // shut-down (5 s by default).
  void set_endpoint_waits(std::chrono::milliseconds start_up, std::chrono::milliseconds change);

  // A new queue bound to the router.
  std::shared_ptr<message_queue> create_message_queue(const std::string& name);
  // Forgets the queue, unregisters its handlers and empties `queue`.
  void destroy_message_queue(std::shared_ptr<message_queue>& queue);
  // A new empty payload of the route's template type, owned by the caller, or null.
  google::protobuf::Message* find_payload_template(kelv::protocol::Message_Verb verb,
                                                   const std::string& path);

  void send_message(kelv::protocol::Message message, request::callback_type callback);

  // A new, unregistered proxy endpoint for the updater's socket name.
  static std::unique_ptr<endpoint_base> create_updater_proxy(const std::string& name);
  // A new, unregistered proxy endpoint for a websocket peer on one of the loopback ports.
  static std::unique_ptr<endpoint_base> create_websocket_proxy(std::uint16_t first_port,
                                                               std::uint16_t last_port);
  std::shared_ptr<future_result> post_message(kelv::protocol::Message message);

  void start_watching(std::shared_ptr<request> watched);
  void stop_watching(std::shared_ptr<request> watched);
  std::vector<std::string> get_active_requests();

 private:
  std::shared_ptr<router_impl> m_impl;
};

}  // namespace kelv::router
