/*
 * Offers the router's route listing through an ordinary GET handler, built afresh for each
 * request.
 */
#include "router/router_endpoint.h"

#include "kelv/common_protocol/message.pb.h"
#include "router/router_impl.h"

namespace kelv::router {

router_endpoint::router_endpoint(router_impl* router)
    : endpoint_base("router", nullptr), m_router(router) {}

router_endpoint::~router_endpoint() = default;

void router_endpoint::on_register() {
  // The empty Routes message is the payload template, which lets the listing name a payload type
  // for its own path.
  register_get_handler(
      k_routes_path, [this](std::shared_ptr<request> asked) { return on_routes(std::move(asked)); },
      std::make_shared<kelv::protocol::Routes>());
}

request::status router_endpoint::on_routes(std::shared_ptr<request> asked) {
  kelv::protocol::Routes routes;
  m_router->dump_routes(routes);
  return asked->complete_with_payload(routes);
}

}  // namespace kelv::router
