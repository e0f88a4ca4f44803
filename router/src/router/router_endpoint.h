#pragma once
// The router's own endpoint, "router" (with a queue of its own of the same name). It answers a
// GET of "/routes" with the router's route listing (router_impl::dump_routes).
//
// Made and registered by the router at start-up; it keeps a plain pointer to its router, which
// outlives it.

#include <memory>

#include "router/endpoint_base.h"

namespace kelv::router {

class router_impl;

// The path of the route listing.
inline constexpr char k_routes_path[] = "/routes";

class router_endpoint : public endpoint_base {
 public:
  explicit router_endpoint(router_impl* router);
  ~router_endpoint() override;

  void on_register() override;
  // Completes the request with the route listing as payload.
  request::status on_routes(std::shared_ptr<request> asked);

 private:
  router_impl* m_router;
};

}  // namespace kelv::router
