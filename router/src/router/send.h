#pragma once
// Free sending functions of the message router, usable from any code and any thread.
//
// They send through the process's router. While no router runs, each logs the error line
// "Router isn't valid. Path: <path>.\n" and returns: nothing is sent and the handler is never
// called (it is destroyed with the call's arguments).

#include <functional>
#include <memory>
#include <string>

namespace kelv::router {

class request;

// Sends a GET for `path` without payload; the handler later gets the request holding the answer,
// on a router thread.
void send_get(const std::string& path, std::function<void(std::shared_ptr<request>)> handler);

}  // namespace kelv::router
