#include "router/send.h"

#include "log/log.h"

namespace kelv::router {

void send_get(const std::string& path, std::function<void(std::shared_ptr<request>)> handler) {
  KELV_LOG_ERROR("Router isn't valid. Path: %s.\n", path.c_str());
  handler = nullptr;  // never called: whatever it holds goes now
}

}  // namespace kelv::router
