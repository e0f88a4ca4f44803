#include "ipc/client_node.h"

#include <thread>

namespace kelv::ipc {

namespace lc = kelv::local_connection;

std::shared_ptr<ClientNode> ClientNode::Create() {
  return std::shared_ptr<ClientNode>(new ClientNode());
}

ClientNode::~ClientNode() {
  std::lock_guard<std::mutex> lock(m_clientMutex);
  if (m_client && m_client->onLoopThread()) {
    // The last reference went in one of the client's own completions: its loop cannot be joined
    // from here. The connections go now; a thread of its own stops and frees the client once this
    // completion has returned to the loop.
    ShutdownConnections();
    std::thread([client = std::move(m_client)] { client->stop(); }).detach();
    return;
  }
  StopLocked();
}

std::shared_ptr<Node> ClientNode::GetPtr() { return shared_from_this(); }

bool ClientNode::Start(const lc::ConnectionConfig& config) {
  std::lock_guard<std::mutex> lock(m_clientMutex);
  if (m_client) return false;
  const std::uint64_t maximumSize = lc::impl::ConnectionConfigImpl(config).maximumBufferSize();
  auto client = std::make_unique<lc::LocalClient>(config);
  std::weak_ptr<ClientNode> weak = weak_from_this();
  // The client may outlive the node by a moment (see the destructor): its lines reach the node's
  // observers only while the node lives.
  std::shared_ptr<ConnectionSink> sink = CreateSink();
  client->addLogSink(ConnectionSink::Create([weak, sink](LogLevel level, const std::string& text) {
    if (auto node = weak.lock()) sink->message(level, text);
  }));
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
