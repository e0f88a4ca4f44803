#pragma once
// The listening end of a local link at "/tmp/<name>" (under the host root).
//
// Construction replaces a stale socket left at the path (only a socket: any other file there makes
// the bind fail and the constructor throw), binds, sets the file's mode (0707 for everyone, else
// 0700; a failure throws) and listens. `start` accepts on the server's own thread, checks each peer
// at the configured security level and hands each trusted connection to the callback; a refused
// peer is closed unlisted. A listed connection that has read no whole frame within the frame
// timeout of its accept is closed, and when every place is taken the oldest such one gives way to
// a new client (connection_config.h). `start`/`stop`/`addLogSink` run on the caller's thread, never
// from a callback (stop joins the server's thread). The socket file stays when the server goes. A
// stopped server may be started again.

#include <functional>
#include <memory>

#include "local_connection/connection.h"
#include "local_connection/connection_config.h"

namespace kelv::local_connection {

class ILocalServer {
 public:
  virtual ~ILocalServer() = default;
  virtual void addLogSink(std::unique_ptr<Log::SinkInterface> sink) = 0;
  // False when listening already or when the callback is empty.
  virtual bool start(const std::function<void(std::shared_ptr<Connection>)>& connected) = 0;
  virtual bool isListening() const = 0;
  // False when not listening; otherwise closes every listed connection and joins the thread.
  virtual bool stop() = 0;
};

namespace impl::platform {
// Throws std::invalid_argument for a name holding "/" or NUL, std::system_error when the path is
// too long or the socket cannot be made.
std::unique_ptr<ILocalServer> createServer(ConnectionConfig&& config);
}  // namespace impl::platform

}  // namespace kelv::local_connection
