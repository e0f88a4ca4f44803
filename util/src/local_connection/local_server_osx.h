#pragma once
// The work behind ILocalServer (internal: includes Asio). See local_server.h for the contract.

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <list>
#include <thread>

#include "local_connection/connection_impl.h"
#include "local_connection/local_server.h"

namespace kelv::local_connection::impl {

class LocalServerImpl : public ILocalServer {
 public:
  explicit LocalServerImpl(ConnectionConfig config);
  ~LocalServerImpl() override;

  void addLogSink(std::unique_ptr<Log::SinkInterface> sink) override;
  bool start(const std::function<void(std::shared_ptr<Connection>)>& connected) override;
  bool isListening() const override;
  bool stop() override;

  void removeConnection(const std::shared_ptr<Connection>& connection);

 private:
  using Callback = std::function<void(std::shared_ptr<Connection>)>;
  using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;

  void asyncAccept(const std::shared_ptr<Connection>& connection, const Callback& connected);
  void accepted(const asio::error_code& error, const std::shared_ptr<Connection>& connection,
                const Callback& connected);
  std::shared_ptr<Connection> newConnection();
  // The first listed connection that has not read a whole frame, or the end.
  std::list<std::shared_ptr<Connection>>::iterator oldestSilent();

  ConnectionConfigImpl m_settings;
  std::thread m_thread;
  std::atomic<bool> m_listening{false};
  asio::io_context m_context;
  std::shared_ptr<WorkGuard> m_workGuard;
  asio::local::stream_protocol::endpoint m_endpoint;
  asio::local::stream_protocol::acceptor m_acceptor;
  std::list<std::shared_ptr<Connection>> m_connections;
  Log m_log;
  ConnectionImpl::OnClose m_onClose;
  // Waits before accepting again after a shortage of descriptors or memory.
  asio::steady_timer m_rearmTimer;
  // Between a start and its stop (the caller's thread only).
  bool m_started = false;
};

}  // namespace kelv::local_connection::impl
