#pragma once
// One framed connection seen by a node: its id, its outgoing queue, and exactly one read and at
// most one write in flight, with everything that happens published as observer events.
//
// Ownership: a wrapper lives in shared ownership (`Create`); it owns its connection and holds its
// observers weakly; every read or write in flight holds the wrapper strongly until the transport
// calls back. The connection's log reaches the observers as OnLog(wrapper id, ...) while the
// wrapper exists.
//
// Threads: `Send`, `ProcessNextOperation` and `Shutdown` may be called from any thread;
// completions arrive on the transport's loop thread. Events are published with no lock of the
// wrapper held, so observers may call back into it. A completion never starts the next operation
// by itself: whoever observes it (the node) calls `ProcessNextOperation` once it is done.
//
// Closure: the first shutdown (explicit, a failed read or write, or a completion that finds the
// wrapper shut down) closes the connection and discards the queue silently. The closure is
// published as OnClose(id) at most once per wrapper: at once by `Shutdown(true)` when nothing is
// in flight, else by the completion of the last operation in flight; `Shutdown(false)` keeps it
// silent. Transport errors reach observers only as that OnClose and the transport's log lines.
//
// Sizes: `Send` refuses bytes above the wrapper's maximum (the connection's largest payload), so
// an oversized message never reaches the connection; should the connection still refuse a write
// by throwing, that counts as a failed write and the connection is shut down.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/observer.h"
#include "local_connection/connection.h"
#include "local_connection/log.h"

namespace kelv::ipc {

// Turns transport log lines into calls of one callback; an empty callback drops them.
class ConnectionSink : public kelv::local_connection::Log::SinkInterface {
 public:
  using Callback = std::function<void(LogLevel, const std::string&)>;

  static std::unique_ptr<ConnectionSink> Create(const Callback& callback);
  void message(LogLevel level, const std::string& text) override;

 private:
  explicit ConnectionSink(const Callback& callback) : m_callback(callback) {}

  Callback m_callback;
};

class ConnectionWrapper : public std::enable_shared_from_this<ConnectionWrapper>,
                          public Observable {
 public:
  // The frame length field's range: no connection carries more.
  static constexpr std::uint64_t kLargestMessage = 0xFFFFFFFFull;

  // Adds a log sink to `connection` (before its first use). `maximumSize` above the length
  // field's range acts as that range.
  static std::shared_ptr<ConnectionWrapper> Create(
      std::string_view id, std::shared_ptr<kelv::local_connection::Connection> connection,
      std::uint64_t maximumSize = kLargestMessage);

  ~ConnectionWrapper() override;
  ConnectionWrapper(const ConnectionWrapper&) = delete;
  ConnectionWrapper& operator=(const ConnectionWrapper&) = delete;

  // Queues a copy of `bytes` without starting the write. False, queueing nothing, when the
  // wrapper is shut down, `bytes` is empty or larger than the maximum.
  bool Send(const std::vector<std::uint8_t>& bytes);
  // Starts the read when none is in flight, then the oldest queued write when no write is.
  void ProcessNextOperation();
  // Shuts down (once) and tells whether nothing is in flight any more; with `report` publishes
  // the closure at once when nothing is, otherwise leaves it to the last completion.
  bool Shutdown(bool report);
  // Publishes OnClose(id).
  void ReportClosed() const;
  bool IsActive() const { return m_active.load(); }
  std::string GetId() const { return m_id; }

 private:
  using ErrorCode = kelv::local_connection::ErrorCode;

  ConnectionWrapper(std::string_view id, std::shared_ptr<kelv::local_connection::Connection>,
                    std::uint64_t maximumSize);

  void OnReadFinished(ErrorCode error, const std::vector<std::uint8_t>& data);
  void OnWriteFinished(ErrorCode error);
  // Clears `flag`, shuts down on an error or when already shut down, publishes the closure when
  // that left nothing in flight; true when `error` is success.
  bool OnTransportOperationFinished(ErrorCode error, bool& flag);
  // Mutex held. Closes the connection and discards the queue the first time; true when neither a
  // read nor a write is in flight.
  bool _Shutdown();
  // Mutex held. Whether the closure is to be published now (report flag set, not yet published);
  // marks it published.
  bool TakeClosureReport();

  const std::string m_id;
  const std::shared_ptr<kelv::local_connection::Connection> m_connection;
  const std::uint64_t m_maximumSize;
  std::deque<std::vector<std::uint8_t>> m_outgoing;
  std::mutex m_mutex;
  std::atomic<bool> m_active{true};
  bool m_reading = false;
  bool m_writing = false;
  bool m_report = true;
  bool m_closureReported = false;
};

}  // namespace kelv::ipc
