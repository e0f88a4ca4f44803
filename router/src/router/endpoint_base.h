#pragma once
// The base of every endpoint of the message router. The router takes endpoints in unique
// ownership when they are registered and destroys them through this base.

namespace kelv::router {

class endpoint_base {
 public:
  virtual ~endpoint_base() = default;

 protected:
  endpoint_base() = default;
  endpoint_base(const endpoint_base&) = delete;
  endpoint_base& operator=(const endpoint_base&) = delete;
};

}  // namespace kelv::router
