#pragma once
// The client end of the IPC layer: a node whose connections come from a local client (the socket
// "/tmp/<name>" of the configuration, with the configured peer check and polling).
//
//   auto node = kelv::ipc::ClientNode::Create();
//   observer.Observe("mine", *node);   // an ObserverWrapper, or node->AddObserver(...)
//   node->Start(config);               // OnOpen(id) once connected, OnClose(node id) per failure
//   node->Send(id, bytes);
//   node->Stop();                      // before the owner lets go of the node
//
// Ownership: made only by `Create` and always owned by a shared pointer; the local client's
// callbacks hold the node weakly. Every connection is let go before its local client goes.
//
// Threads: `Start` and `Stop` are serialised by the node's own lock. `Stop` waits for the local
// client's thread, on which every event runs, so neither may be called from inside an event of
// the same node (schedule a restart elsewhere); the OnClose events that `Stop` causes run while
// it holds its lock. Stop the node before the last shared pointer to it goes.
// Failures of the transport are never thrown: a failed connect attempt is the Error line "Failed
// to establish the connection" and OnClose(node id); retrying follows the polling interval, then
// is the owner's business. A stopped node starts again with a new local client; connection ids
// are never reused, the node's id stays.

#include <memory>
#include <mutex>

#include "ipc/node.h"
#include "local_connection/local_client.h"

namespace kelv::ipc {

class ClientNode : public std::enable_shared_from_this<ClientNode>, public Node {
 public:
  static std::shared_ptr<ClientNode> Create();
  // Stops the node (its observers are no longer told).
  ~ClientNode() override;

  std::shared_ptr<Node> GetPtr() override;
  // False, doing nothing, while a local client runs; otherwise starts one for a copy of `config`.
  bool Start(const kelv::local_connection::ConnectionConfig& config) override;
  // False while stopped; otherwise shuts every connection down and stops the local client.
  bool Stop() override;

 private:
  ClientNode() = default;
  bool StopLocked();

  std::mutex m_clientMutex;
  std::unique_ptr<kelv::local_connection::LocalClient> m_client;
};

}  // namespace kelv::ipc
