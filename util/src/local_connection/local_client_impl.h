/*
 * Holds the event loop, its one thread and the state shared by start(), the attempts and stop().
 * While the thread runs, the connection, the retry timer and m_stopConnecting belong to it;
 * m_running is used by the caller's thread alone.
 */
#pragma once
// The work behind LocalClient (internal: includes Asio). See local_client.h for the contract.

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <thread>

#include "local_connection/connection_config.h"
#include "local_connection/local_client.h"

namespace kelv::local_connection::impl {

class LocalClientImpl {
 public:
  explicit LocalClientImpl(ConnectionConfig config);
  virtual ~LocalClientImpl();

  void addLogSink(std::unique_ptr<Log::SinkInterface> sink);
  bool start(const ConnectedCallback& connected, const FailureCallback& failed);
  bool stop();
  // Before start() and after the join m_thread has the id of no thread, so this is false for every
  // caller.
  bool onLoopThread() const { return std::this_thread::get_id() == m_thread.get_id(); }

 private:
  using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;

  void initialAttempt(const ConnectedCallback& connected, const FailureCallback& failed);
  void connectStep(const std::shared_ptr<Connection>& connection,
                   const ConnectedCallback& connected, const FailureCallback& failed);

  ConnectionConfigImpl m_settings;
  std::shared_ptr<Connection> m_connection;
  // Declared before the timer, which is built from it and must be destroyed first.
  asio::io_context m_context;
  std::shared_ptr<WorkGuard> m_workGuard;
  asio::steady_timer m_retryTimer;
  bool m_stopConnecting = false;
  bool m_running = false;
  std::thread m_thread;
  Log m_log;
};

}  // namespace kelv::local_connection::impl
