#pragma once
// One end of the IPC layer: owns the connections its transport opens, gives each a random id,
// moves byte messages in and out of them and publishes every event to its observers, tagged with
// the connection's id (or the node's own id for the node's and the transport's log lines and a
// failed connect). Nodes never look inside the bytes.
//
// Ownership: the node owns its connection wrappers; each wrapper holds the node only weakly (the
// node observes it under the node's id). A node is owned by a shared pointer (`GetPtr`).
//
// Threads: connection events and `OnConnected`/`OnConnectionError` arrive on the transport's
// thread; `Send`, `ShutdownConnections`, `Start` and `Stop` run on the caller's. Lock order: a
// derived node's own lock, then the node's, then a wrapper's, then an observable's. No lock of
// the node or of a wrapper is held while observers run, so an observer may call `Send` from any
// event. The next read of a connection starts only after every observer has handled the message
// received, and the next write only after every observer has seen the previous one sent.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/connection_wrapper.h"
#include "ipc/observer.h"
#include "local_connection/connection.h"
#include "local_connection/connection_config.h"
#include "local_connection/log.h"

namespace kelv::ipc {

class Node : public Observable, public Observer {
 public:
  Node();
  ~Node() override;
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // Throws std::bad_weak_ptr while no shared pointer owns the node.
  virtual std::shared_ptr<Node> GetPtr() = 0;
  virtual bool Start(const kelv::local_connection::ConnectionConfig& config) = 0;
  virtual bool Stop() = 0;

  // Queues `bytes` on connection `id` and starts its write when none is in flight. False, and
  // nothing queued, for an unknown id, a connection shut down, empty bytes or more bytes than
  // the connection carries (the connection stays up).
  bool Send(std::string_view id, const std::vector<std::uint8_t>& bytes);
  // Shuts every connection down (each publishes OnClose once its operations have ended) and
  // forgets them.
  void ShutdownConnections();

  kelv::local_connection::Log& GetLogger() { return m_logger; }
  // A sink publishing OnLog(node id, ...) to the node's observers.
  std::unique_ptr<ConnectionSink> CreateSink();

  // Events of the node's connection wrappers.
  void OnOpen(std::string_view id) override;
  void OnMessageReceived(std::string_view id, const std::vector<std::uint8_t>& data) override;
  void OnMessageSent(std::string_view id) override;
  void OnClose(std::string_view id) override;
  void OnLog(std::string_view id, LogLevel level, const std::string& text) override;

 protected:
  // The transport's callbacks. `maximumSize` is the largest message the connection carries.
  void OnConnected(std::shared_ptr<kelv::local_connection::Connection> connection,
                   std::uint64_t maximumSize = ConnectionWrapper::kLargestMessage);
  void OnConnectionError();

  void AddAndSignalConnection(std::string_view id, std::shared_ptr<ConnectionWrapper> wrapper);
  void SignalConnection(std::string_view id);
  void SignalConnection(const std::shared_ptr<ConnectionWrapper>& wrapper);

 private:
  void Publish(const std::function<void(Observer&)>& event) const;

  const std::string m_id;
  std::map<std::string, std::shared_ptr<ConnectionWrapper>, std::less<>> m_connections;
  kelv::local_connection::Log m_logger;
  std::mutex m_mutex;
};

}  // namespace kelv::ipc
