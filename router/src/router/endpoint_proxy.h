#pragma once
// Endpoint proxies: router endpoints whose routes are served by another process.
//
// A proxy learns its routes by letting ordinary endpoint objects register their handlers into a
// recording queue (proxy_endpoint, before the proxy is registered with the router), registers the
// same routes with one forwarding handler of its own, and completes each forwarded request with
// the remote's reply. Every proxy is named "endpoint_proxy".
//
// dispatch_helper counts the jobs a proxy has queued on the background dispatch queue; a proxy's
// destructor waits until none is queued or running.

#include <memory>

#include "router/endpoint_base.h"
#include "utils/reference_counter.h"

namespace kelv::router {

class endpoint_proxy : public endpoint_base {
 public:
  endpoint_proxy() : endpoint_base("endpoint_proxy", nullptr) {}

  // Harvests the endpoint's routes; the endpoint is destroyed when the call returns.
  virtual void proxy_endpoint(std::unique_ptr<endpoint_base> endpoint) = 0;
};

class dispatch_helper {
 protected:
  kelv::util::reference_counter m_dispatch_jobs;
};

}  // namespace kelv::router
