/*
 * Keeps the open connections by id and stands between them and the node's observers. The node
 * registers itself as an observer of each wrapper it adds, republishes the wrapper's events to its
 * own observers, and then signals the wrapper so that its next read or write starts. The mutex
 * guards the connection map and is held while an operation is started, so the node's lock is taken
 * before the wrapper's. Events are published without it, which lets observers call Send from a
 * handler.
 */
#include "ipc/node.h"

#include "digest/uuid.h"

namespace kelv::ipc {

namespace lc = kelv::local_connection;

Node::Node() : m_id(kelv::util::uuid::generate_random_uuid_string()) {
  m_logger.addSink(CreateSink());
}

Node::~Node() = default;

std::unique_ptr<ConnectionSink> Node::CreateSink() {
  // The callback keeps a raw pointer to the node, so whoever gives the sink to something that may
  // outlive the node must guard the calls, as ClientNode::Start does with a weak pointer.
  return ConnectionSink::Create(
      [this](LogLevel level, const std::string& text) { Log(m_id, level, text); });
}

void Node::Publish(const std::function<void(Observer&)>& event) const {
  ForEachObserver([&](std::string_view, std::shared_ptr<Observer> observer) { event(*observer); });
}

bool Node::Send(std::string_view id, const std::vector<std::uint8_t>& bytes) {
  std::lock_guard<std::mutex> lock(m_mutex);
  const auto found = m_connections.find(id);
  if (found == m_connections.end()) return false;
  const auto& wrapper = found->second;
  if (!wrapper->Send(bytes)) return false;
  // True means queued, not delivered. Of three sends in a row the first starts its write at once;
  // the other two wait, each started by the signal that follows the OnMessageSent before it.
  if (wrapper->IsActive()) wrapper->ProcessNextOperation();
  return true;
}

void Node::ShutdownConnections() {
  std::map<std::string, std::shared_ptr<ConnectionWrapper>, std::less<>> connections;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    connections.swap(m_connections);
  }
  // Runs on the swapped-out map with the mutex free: an idle wrapper publishes its closure inside
  // this call, and OnClose locks the same mutex.
  for (const auto& [id, wrapper] : connections) wrapper->Shutdown(true);
}

void Node::OnConnected(std::shared_ptr<lc::Connection> connection, std::uint64_t maximumSize) {
  const std::string id = kelv::util::uuid::generate_random_uuid_string();
  AddAndSignalConnection(id, ConnectionWrapper::Create(id, std::move(connection), maximumSize));
  m_logger.send(lc::Log::Info,
                m_logger.format("The new connection has been established with ID %s", id.c_str()));
  Publish([&](Observer& observer) { observer.OnOpen(id); });
}

void Node::OnConnectionError() {
  m_logger.send(lc::Log::Error, "Failed to establish the connection");
  Publish([this](Observer& observer) { observer.OnClose(m_id); });
}

void Node::AddAndSignalConnection(std::string_view id, std::shared_ptr<ConnectionWrapper> wrapper) {
  wrapper->AddObserver(m_id, GetPtr());
  std::lock_guard<std::mutex> lock(m_mutex);
  // The id is in the map before the first read starts and before OnOpen is published, so an
  // observer can already send from OnOpen.
  m_connections.emplace(std::string(id), wrapper);
  if (wrapper->IsActive()) wrapper->ProcessNextOperation();
}

void Node::SignalConnection(std::string_view id) {
  std::lock_guard<std::mutex> lock(m_mutex);
  const auto found = m_connections.find(id);
  if (found != m_connections.end() && found->second->IsActive()) {
    found->second->ProcessNextOperation();
  }
}

void Node::SignalConnection(const std::shared_ptr<ConnectionWrapper>& wrapper) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (wrapper && wrapper->IsActive()) wrapper->ProcessNextOperation();
}

void Node::OnOpen(std::string_view) {}

void Node::OnMessageReceived(std::string_view id, const std::vector<std::uint8_t>& data) {
  Publish([&](Observer& observer) { observer.OnMessageReceived(id, data); });
  // Starts the next read once the observers are done, unless a Send in the meantime has already
  // started it through ProcessNextOperation.
  SignalConnection(id);
}

void Node::OnMessageSent(std::string_view id) {
  Publish([&](Observer& observer) { observer.OnMessageSent(id); });
  SignalConnection(id);
}

void Node::OnClose(std::string_view id) {
  // A view need not end in a null character, which %s requires.
  const std::string closed(id);
  m_logger.send(lc::Log::Info,
                m_logger.format("The connection %s has been closed", closed.c_str()));
  Publish([&](Observer& observer) { observer.OnClose(closed); });
  std::lock_guard<std::mutex> lock(m_mutex);
  // Finds nothing when ShutdownConnections has already taken the map.
  const auto found = m_connections.find(closed);
  if (found != m_connections.end()) {
    found->second->RemoveObserver(m_id);
    m_connections.erase(found);
  }
}

void Node::OnLog(std::string_view id, LogLevel level, const std::string& text) {
  Log(id, level, text);
}

}  // namespace kelv::ipc
