#include "ipc/client_node.h"

namespace kelv::ipc {

namespace lc = kelv::local_connection;

std::shared_ptr<ClientNode> ClientNode::Create() {
  return std::shared_ptr<ClientNode>(new ClientNode());
}

ClientNode::~ClientNode() {
  std::lock_guard<std::mutex> lock(m_clientMutex);
  StopLocked();
}

std::shared_ptr<Node> ClientNode::GetPtr() { return shared_from_this(); }

bool ClientNode::Start(const lc::ConnectionConfig& config) {
  std::lock_guard<std::mutex> lock(m_clientMutex);
  if (m_client) return false;
  const std::uint64_t maximumSize = lc::impl::ConnectionConfigImpl(config).maximumBufferSize();
  auto client = std::make_unique<lc::LocalClient>(config);
  client->addLogSink(CreateSink());
  std::weak_ptr<ClientNode> weak = weak_from_this();
  client->start(
      [weak, maximumSize](std::shared_ptr<lc::Connection> connection) {
        if (auto node = weak.lock()) node->OnConnected(std::move(connection), maximumSize);
      },
      [weak](lc::ClientConnectionError) {
        if (auto node = weak.lock()) node->OnConnectionError();
      });
  m_client = std::move(client);
  return true;
}

bool ClientNode::Stop() {
  std::lock_guard<std::mutex> lock(m_clientMutex);
  return StopLocked();
}

bool ClientNode::StopLocked() {
  if (!m_client) return false;
  ShutdownConnections();
  m_client->stop();
  // The client's loop has run every completion by now; a connection it delivered after the
  // shutdown above is let go here, before the loop it lives on goes.
  ShutdownConnections();
  m_client.reset();
  return true;
}

}  // namespace kelv::ipc
