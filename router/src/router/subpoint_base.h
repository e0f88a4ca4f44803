#pragma once
// A part of an endpoint: it has the endpoint's life-cycle hooks and registers handlers on the
// endpoint, but has no queue, name or state of its own.
//
// A new subpoint is detached. Children added while it is detached wait in its pending list and
// are attached with it, depth first, each parent before its children; a child added to an
// attached subpoint joins its endpoint at once. A subpoint is attached at most once at a time.
// While detached, the forwarding operations log an error and do nothing (a synchronous request
// answers an empty message).
//
// Ownership: the endpoint holds its subpoints (flat, children included) in std::shared_ptr; a
// subpoint refers to its endpoint by a plain pointer, so it must be detached or released before
// the endpoint goes. Threads: any. The subpoint lock (recursive) guards the owner and the
// pending list; the forwarding operations marked below hold it while they call the endpoint.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kelv/common_protocol/message.pb.h"
#include "router/endpoint_interface.h"
#include "router/request.h"

namespace kelv::router {

class endpoint_base;

class subpoint_base : public endpoint_interface {
 public:
  using handler_type = request::handler_type;
  using template_type = std::shared_ptr<google::protobuf::Message>;
  using verbs_type = std::vector<kelv::protocol::Message_Verb>;

  subpoint_base() = default;
  subpoint_base(const subpoint_base&) = delete;
  subpoint_base& operator=(const subpoint_base&) = delete;

  // Nothing sends start or stop requests to a subpoint; should one come, it succeeds.
  request::status on_start(std::shared_ptr<request> started) override;
  bool on_heart_beat(kelv::diagnostic::heart_beat_check_type type) override;
  request::status on_stop(std::shared_ptr<request> stopped) override;

  void add_subpoint(std::shared_ptr<subpoint_base> child);
  // Attaches `subpoint` and its pending descendants to `owner`; them, or nothing when `subpoint`
  // has an owner already.
  static std::vector<std::shared_ptr<subpoint_base>> attach_pending_subpoints(
      std::shared_ptr<subpoint_base> subpoint, endpoint_base* owner);
  void detach_subpoint();

  // Forwarded to the owner under the subpoint lock.
  void register_handler(const verbs_type& verbs, const std::string& path, handler_type handler,
                        template_type payload);
  void register_get_handler(const std::string& path, handler_type handler, template_type payload);
  void register_set_handler(const std::string& path, handler_type handler, template_type payload);
  void register_remove_handler(const std::string& path, handler_type handler,
                               template_type payload);
  void register_io_handler(const std::string& path, handler_type handler, template_type payload);
  void register_on_off_handler(const std::string& path, handler_type handler,
                               template_type payload);
  void register_broadcast(const std::string& path, template_type payload);
  void register_subscription(const std::string& path, handler_type handler);
  void subscribe_synchronous_event(const std::string& path,
                                   std::function<void(const kelv::protocol::Message&)> function);

  // Forwarded without the subpoint lock.
  void unregister_handler(const kelv::protocol::Message_Verb& verb, const std::string& path);
  void unregister_handlers(const verbs_type& verbs, const std::string& path);
  void notify_synchronous_event(const kelv::protocol::Message& message);
  kelv::protocol::Message synchronous_request(kelv::protocol::Message_Verb verb,
                                              const std::string& path,
                                              const kelv::protocol::Message& message);
  kelv::protocol::Message synchronous_get(const std::string& path,
                                          const kelv::protocol::Message& message);
  kelv::protocol::Message synchronous_set(const std::string& path,
                                          const kelv::protocol::Message& message);

 protected:
  ~subpoint_base() = default;

 private:
  // The owner, or null with an error line naming `operation`.
  endpoint_base* owner_for(const char* operation);

  std::recursive_mutex m_lock;
  endpoint_base* m_owner = nullptr;
  std::vector<std::shared_ptr<subpoint_base>> m_pending;
};

}  // namespace kelv::router
