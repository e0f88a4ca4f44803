/*
 * Runs the reads and writes of one connection and turns their completions into observer events.
 * Send only queues; ProcessNextOperation starts a read and the oldest queued write under the
 * mutex, and their completions pass through OnTransportOperationFinished, which clears the
 * in-flight flag and handles failure. The mutex guards the queue, the flags and the closure state,
 * and is released before observers are called. The owner must call ProcessNextOperation after a
 * completion, or the connection falls idle.
 */
#include "ipc/connection_wrapper.h"

#include <algorithm>
#include <exception>

namespace kelv::ipc {

std::unique_ptr<ConnectionSink> ConnectionSink::Create(const Callback& callback) {
  return std::unique_ptr<ConnectionSink>(new ConnectionSink(callback));
}

void ConnectionSink::message(LogLevel level, const std::string& text) {
  if (m_callback) m_callback(level, text);
}

std::shared_ptr<ConnectionWrapper> ConnectionWrapper::Create(
    std::string_view id, std::shared_ptr<kelv::local_connection::Connection> connection,
    std::uint64_t maximumSize) {
  std::shared_ptr<ConnectionWrapper> wrapper(
      new ConnectionWrapper(id, std::move(connection), maximumSize));
  // The sink holds the wrapper weakly, because a strong pointer would let the connection's own
  // sink keep the wrapper, and with it the connection, alive.
  std::weak_ptr<ConnectionWrapper> weak = wrapper;
  wrapper->m_connection->add_log_sink(
      ConnectionSink::Create([weak](LogLevel level, const std::string& text) {
        if (auto self = weak.lock()) self->Log(self->m_id, level, text);
      }));
  return wrapper;
}

ConnectionWrapper::ConnectionWrapper(std::string_view id,
                                     std::shared_ptr<kelv::local_connection::Connection> connection,
                                     std::uint64_t maximumSize)
    : m_id(id),
      m_connection(std::move(connection)),
      m_maximumSize(std::min(maximumSize, kLargestMessage)) {}

ConnectionWrapper::~ConnectionWrapper() = default;

bool ConnectionWrapper::Send(const std::vector<std::uint8_t>& bytes) {
  if (bytes.empty() || bytes.size() > m_maximumSize) return false;
  std::lock_guard<std::mutex> lock(m_mutex);
  // Tested under the mutex, so nothing is queued after _Shutdown has cleared the queue.
  if (!m_active) return false;
  m_outgoing.push_back(bytes);
  return true;
}

void ConnectionWrapper::ProcessNextOperation() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_active) return;
  auto self = shared_from_this();
  if (!m_reading) {
    m_connection->async_read([self](ErrorCode error, const std::vector<std::uint8_t>& data) {
      self->OnReadFinished(error, data);
    });
    // Set after the call, so an async_read that throws leaves it false; a completion on the loop
    // thread must wait for the mutex and cannot clear it too early.
    m_reading = true;
  }
  if (m_writing || m_outgoing.empty()) return;
  std::vector<std::uint8_t> bytes = std::move(m_outgoing.front());
  m_outgoing.pop_front();
  try {
    m_connection->async_write(bytes, [self](ErrorCode error) { self->OnWriteFinished(error); });
    m_writing = true;
  } catch (const std::exception&) {
    // A refused write is a failed one. The read started above is still in flight, so its
    // completion publishes the closure, never this call (which may run under the node's lock).
    _Shutdown();
  }
}

bool ConnectionWrapper::Shutdown(bool report) {
  bool idle = false;
  bool publish = false;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_report = report;
    idle = _Shutdown();
    publish = idle && TakeClosureReport();
  }
  if (publish) ReportClosed();
  return idle;
}

void ConnectionWrapper::ReportClosed() const {
  ForEachObserver(
      [this](std::string_view, std::shared_ptr<Observer> observer) { observer->OnClose(m_id); });
}

void ConnectionWrapper::OnReadFinished(ErrorCode error, const std::vector<std::uint8_t>& data) {
  if (!OnTransportOperationFinished(error, m_reading)) return;
  ForEachObserver([&](std::string_view, std::shared_ptr<Observer> observer) {
    observer->OnMessageReceived(m_id, data);
  });
}

void ConnectionWrapper::OnWriteFinished(ErrorCode error) {
  if (!OnTransportOperationFinished(error, m_writing)) return;
  ForEachObserver([this](std::string_view, std::shared_ptr<Observer> observer) {
    observer->OnMessageSent(m_id);
  });
}

bool ConnectionWrapper::OnTransportOperationFinished(ErrorCode error, bool& flag) {
  const bool succeeded = error == kelv::local_connection::Success;
  bool publish = false;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Cleared first so that _Shutdown counts this operation as finished. With a read and a write
    // in flight, a failed read closes the connection but finds m_writing true and publishes
    // nothing; the write's completion then finds both flags false and publishes OnClose.
    flag = false;
    if (!m_active || !succeeded) publish = _Shutdown() && TakeClosureReport();
  }
  if (publish) ReportClosed();
  return succeeded;
}

bool ConnectionWrapper::_Shutdown() {
  if (m_active) {
    m_connection->close();
    m_active = false;
    m_outgoing.clear();
  }
  return !m_reading && !m_writing;
}

bool ConnectionWrapper::TakeClosureReport() {
  // Tested and marked under one lock, so when two threads both find the wrapper idle only one
  // publishes.
  if (!m_report || m_closureReported) return false;
  m_closureReported = true;
  return true;
}

}  // namespace kelv::ipc
