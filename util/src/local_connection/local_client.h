#pragma once
// The client end of a local link: connects to "/tmp/<name>" (under the host root), checks the
// peer at the configured security level and hands the connection to its user, retrying at the
// polling interval while no server accepts.
//
// The client owns one thread running its event loop; every attempt and every callback runs there.
// `start`, `stop`, `addLogSink` and the destructor run on the caller's thread, never concurrently
// with each other and never from a callback (stop joins the client's thread). Failed attempts are
// reported to the failure callback and the log, never thrown. A stopped client may be started
// again.

#include <functional>
#include <memory>

#include "local_connection/connection.h"
#include "local_connection/connection_config.h"

namespace kelv::local_connection {

enum ClientConnectionError : std::int32_t {
  InvalidConnection = 1,  // the attempt's connection is not a socket connection
  ConnectFailed = 2,      // opening or connecting the socket failed, or the name is unusable
  PeerNotTrusted = 3,     // the peer failed the trust check; the connection is already closed
};

using ConnectedCallback = std::function<void(std::shared_ptr<Connection>)>;
using FailureCallback = std::function<void(ClientConnectionError)>;

// Calls `callback` with `error` when it is set.
void sendFail(FailureCallback callback, ClientConnectionError error);

namespace impl {
class LocalClientImpl;
}

class ILocalClient {
 public:
  virtual ~ILocalClient() = default;
  // Before start; an empty sink is ignored.
  virtual void addLogSink(std::unique_ptr<Log::SinkInterface> sink) = 0;
  // False when already running or when `connected` is empty.
  virtual bool start(const ConnectedCallback& connected, const FailureCallback& failed) = 0;
  virtual bool start(const ConnectedCallback& connected) = 0;
  // False when not running. Otherwise ends the attempts, closes the connection handed out, and
  // joins the thread.
  virtual bool stop() = 0;
};

class LocalClient : public ILocalClient {
 public:
  explicit LocalClient(ConnectionConfig config);
  ~LocalClient() override;
  LocalClient(const LocalClient&) = delete;
  LocalClient& operator=(const LocalClient&) = delete;

  void addLogSink(std::unique_ptr<Log::SinkInterface> sink) override;
  bool start(const ConnectedCallback& connected, const FailureCallback& failed) override;
  bool start(const ConnectedCallback& connected) override;
  bool stop() override;
  // True on the thread that runs the client's completions (where `stop` must not be called).
  bool onLoopThread() const;

 private:
  std::unique_ptr<impl::LocalClientImpl> m_impl;
};

}  // namespace kelv::local_connection
