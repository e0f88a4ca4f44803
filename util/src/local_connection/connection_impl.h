#pragma once
// The socket implementation of Connection (internal: includes Asio).
//
// Every step touching the socket, the lengths, the buffers or the write list runs on the
// connection's strand; no mutex is used. Incoming payloads are received in pieces of at most
// 1 MiB and the buffer grows only as bytes arrive, so an announced length costs little until the
// peer sends it. A frame not read within the frame timeout from the first byte of its length, or
// not written within it, closes the connection after an Error line. A failed read gives back the
// memory of the frame it was reading.

#include <asio/io_context.hpp>
#include <asio/io_context_strand.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>

#include "local_connection/connection.h"

namespace kelv::local_connection::impl {

struct WriteBuffer {
  std::vector<std::uint8_t> data;
  Connection::WriteCallback callback;
};

class ConnectionImpl : public Connection, public std::enable_shared_from_this<Connection> {
 public:
  using OnClose = std::function<void(std::shared_ptr<Connection>)>;
  using Socket = asio::local::stream_protocol::socket;

  // `maximumBufferSize` above 0xFFFFFFFF is taken as 0xFFFFFFFF (the length field's range).
  // A `frameTimeout` below 1 ms leaves frames unbounded.
  static std::shared_ptr<ConnectionImpl> create(
      asio::io_context& context, std::uint64_t maximumBufferSize, OnClose onClose,
      std::chrono::milliseconds frameTimeout = std::chrono::milliseconds(30000));

  ~ConnectionImpl() override;

  // For the client's connect and the server's accept only.
  Socket& socket() { return m_socket; }

  void add_log_sink(std::unique_ptr<Log::SinkInterface> sink) override;
  void async_read(const ReadCallback& callback) override;
  void async_write(const std::vector<std::uint8_t>& data, const WriteCallback& callback) override;
  void close() override;
  std::string description() override;

  // Closes the connection after an Error line unless a whole frame has been read within the frame
  // timeout from now (the server's guard against peers that connect and never speak). Nothing
  // when the frame timeout is below 1 ms.
  void limitFirstFrame();
  // Whether a whole frame has been read on this connection (any thread).
  bool hasReadFrame() const { return m_frameRead; }

 private:
  ConnectionImpl(asio::io_context& context, std::uint64_t maximumBufferSize, OnClose onClose,
                 std::chrono::milliseconds frameTimeout);
  std::shared_ptr<ConnectionImpl> self();

  void readLength(ReadCallback callback);
  void readLengthRest(ReadCallback callback);
  void lengthRead(const asio::error_code& e, std::size_t n, const ReadCallback& callback);
  void readPayloadPiece(ReadCallback callback);
  void finishRead(ErrorCode code, const ReadCallback& callback);
  void failRead(ErrorCode code, const ReadCallback& callback);
  void queueNextWrite();
  void queueWriteHeader();
  void queueWritePayload();
  void finishWrite(ErrorCode code);
  void armFrameTimer(asio::steady_timer& timer, std::uint64_t& generation);
  void closeOnStrand();

  asio::io_context& m_context;
  Socket m_socket;
  asio::io_context::strand m_strand;
  std::uint64_t m_maximumBufferSize;
  std::uint32_t m_incomingLength = 0;
  std::vector<std::uint8_t> m_readBuffer;
  std::size_t m_received = 0;
  bool m_writeInProgress = false;
  std::uint32_t m_outgoingLength = 0;
  std::list<WriteBuffer> m_writeList;
  Log m_log;
  OnClose m_onClose;
  std::chrono::milliseconds m_frameTimeout;
  asio::steady_timer m_readTimer;
  asio::steady_timer m_writeTimer;
  asio::steady_timer m_firstFrameTimer;
  // A timer's expiry acts only while the frame it was armed for is still under way.
  std::uint64_t m_readFrame = 0;
  std::uint64_t m_writeFrame = 0;
  bool m_readPending = false;
  bool m_lengthComplete = false;
  std::atomic<bool> m_frameRead{false};
};

}  // namespace kelv::local_connection::impl
