#include "local_connection/connection_impl.h"

#include <algorithm>
#include <asio/bind_executor.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <cstdio>
#include <stdexcept>

#include "local_connection/platform_osx.h"

namespace kelv::local_connection::impl {
namespace {

// Incoming payloads are received in pieces, the buffer growing with each: the first is small and
// each later one as large as what has arrived so far, up to a cap, so memory follows the bytes
// the peer really sent, not the length it announced.
constexpr std::size_t kFirstPiece = 64 << 10;
constexpr std::size_t kLargestPiece = 1 << 20;
constexpr std::uint64_t kLengthFieldMaximum = 0xFFFFFFFFull;

}  // namespace

std::shared_ptr<ConnectionImpl> ConnectionImpl::create(asio::io_context& context,
                                                       std::uint64_t maximumBufferSize,
                                                       OnClose onClose,
                                                       std::chrono::milliseconds frameTimeout) {
  return std::shared_ptr<ConnectionImpl>(
      new ConnectionImpl(context, maximumBufferSize, std::move(onClose), frameTimeout));
}

ConnectionImpl::ConnectionImpl(asio::io_context& context, std::uint64_t maximumBufferSize,
                               OnClose onClose, std::chrono::milliseconds frameTimeout)
    : m_context(context),
      m_socket(context),
      m_strand(context),
      m_maximumBufferSize(std::min(maximumBufferSize, kLengthFieldMaximum)),
      m_onClose(std::move(onClose)),
      m_frameTimeout(frameTimeout),
      m_readTimer(context),
      m_writeTimer(context),
      m_firstFrameTimer(context) {}

ConnectionImpl::~ConnectionImpl() = default;

std::shared_ptr<ConnectionImpl> ConnectionImpl::self() {
  return std::static_pointer_cast<ConnectionImpl>(shared_from_this());
}

void ConnectionImpl::add_log_sink(std::unique_ptr<Log::SinkInterface> sink) {
  m_log.addSink(std::move(sink));
}

void ConnectionImpl::async_read(const ReadCallback& callback) {
  auto me = self();
  // Never inline: a caller may hold its own locks, and sinks may call back into it.
  asio::post(m_strand, [me, callback] {
    me->m_log.send(Log::Info, "AsyncRead start...");
    me->readLength(callback);
  });
}

// The first byte of the length is read alone: the frame's time limit runs from it, while the wait
// before it (idle time between frames) is not bounded here.
void ConnectionImpl::readLength(ReadCallback callback) {
  auto me = self();
  asio::async_read(
      m_socket, asio::buffer(&m_incomingLength, 1),
      asio::bind_executor(m_strand, [me, callback](const asio::error_code& e, std::size_t n) {
        if (e || n != 1) {
          me->lengthRead(e, n, callback);
          return;
        }
        me->m_readPending = true;
        me->m_lengthComplete = false;
        me->armFrameTimer(me->m_readTimer, me->m_readFrame);
        me->readLengthRest(callback);
      }));
}

void ConnectionImpl::readLengthRest(ReadCallback callback) {
  auto me = self();
  auto* rest = reinterpret_cast<std::uint8_t*>(&m_incomingLength) + 1;
  asio::async_read(
      m_socket, asio::buffer(rest, sizeof m_incomingLength - 1),
      asio::bind_executor(m_strand, [me, callback](const asio::error_code& e, std::size_t n) {
        me->lengthRead(e, n + 1, callback);
      }));
}

void ConnectionImpl::lengthRead(const asio::error_code& e, std::size_t n,
                                const ReadCallback& callback) {
  m_log.send(Log::Info, m_log.format("async_read 1 comes back. ErrorCodeValue:%ld Bytes:%ld",
                                     static_cast<long>(e.value()), static_cast<long>(n)));
  if (e) {
    m_log.send(Log::Error, m_log.format("Errorcode: %ld %s", static_cast<long>(e.value()),
                                        e.message().c_str()));
    failRead(platform::toErrorCode(e.value()), callback);
    return;
  }
  if (n != sizeof m_incomingLength) {
    failRead(IncompleteTransfer, callback);
    return;
  }
  if (m_incomingLength > m_maximumBufferSize) {
    m_log.send(Log::Error, m_log.format("Buffer size (%ld) exceeds maximum buffer size (%ld)",
                                        static_cast<long>(m_incomingLength),
                                        static_cast<long>(m_maximumBufferSize)));
    failRead(BufferTooLarge, callback);
    return;
  }
  m_log.send(Log::Info, m_log.format("Connection: read of %ld bytes pending...",
                                     static_cast<long>(m_incomingLength)));
  m_received = 0;
  m_lengthComplete = true;
  readPayloadPiece(callback);
}

void ConnectionImpl::readPayloadPiece(ReadCallback callback) {
  auto me = self();
  // Room that earlier frames already made is used whole; beyond it the buffer grows only as far
  // ahead of the received bytes as the piece size allows.
  const std::size_t room = m_readBuffer.size() > m_received ? m_readBuffer.size() - m_received : 0;
  const std::size_t ahead = std::max(room, std::clamp(m_received, kFirstPiece, kLargestPiece));
  const std::size_t piece = std::min<std::size_t>(m_incomingLength - m_received, ahead);
  if (m_readBuffer.size() < m_received + piece) m_readBuffer.resize(m_received + piece);
  asio::async_read(m_socket, asio::buffer(m_readBuffer.data() + m_received, piece),
                   asio::bind_executor(
                       m_strand, [me, callback, piece](const asio::error_code& e, std::size_t n) {
                         me->m_received += n;
                         if (!e && n == piece && me->m_received < me->m_incomingLength) {
                           me->readPayloadPiece(callback);
                           return;
                         }
                         Log& log = me->m_log;
                         log.send(Log::Info, log.format("Connection: async_read completed. "
                                                        "ErrorCodeValue:%ld Bytes:%ld",
                                                        static_cast<long>(e.value()),
                                                        static_cast<long>(me->m_received)));
                         const ErrorCode code = me->m_received == me->m_incomingLength
                                                    ? platform::toErrorCode(e.value())
                                                    : IncompleteTransfer;
                         me->finishRead(code, callback);
                       }));
}

void ConnectionImpl::finishRead(ErrorCode code, const ReadCallback& callback) {
  // The payload is exactly the bytes received (the room beyond them is cut, not freed).
  m_readBuffer.resize(m_received);
  if (code == Success) m_frameRead = true;
  failRead(code, callback);
}

// Ends the read under way with `code`. After a failure the buffer's memory goes back once the
// callback has seen it: a peer that announced a large frame and stopped half-way must not leave
// it held for as long as the connection object lives.
void ConnectionImpl::failRead(ErrorCode code, const ReadCallback& callback) {
  m_readPending = false;
  ++m_readFrame;
  m_readTimer.cancel();
  callback(code, m_readBuffer);
  if (code != Success) std::vector<std::uint8_t>().swap(m_readBuffer);
}

void ConnectionImpl::async_write(const std::vector<std::uint8_t>& data,
                                 const WriteCallback& callback) {
  if (data.size() > m_maximumBufferSize) {
    throw std::runtime_error("cannot write buffers larger than configured maximum size");
  }
  auto me = self();
  asio::post(m_strand, [me, entry = WriteBuffer{data, callback}]() mutable {
    me->m_writeList.push_back(std::move(entry));
    me->queueNextWrite();
  });
}

void ConnectionImpl::queueNextWrite() {
  if (m_writeInProgress || m_writeList.empty()) return;
  m_writeInProgress = true;
  m_outgoingLength = static_cast<std::uint32_t>(m_writeList.front().data.size());
  armFrameTimer(m_writeTimer, m_writeFrame);
  queueWriteHeader();
}

void ConnectionImpl::queueWriteHeader() {
  auto me = self();
  asio::async_write(m_socket, asio::buffer(&m_outgoingLength, sizeof m_outgoingLength),
                    asio::bind_executor(m_strand, [me](const asio::error_code& e, std::size_t) {
                      if (e) {
                        me->finishWrite(platform::toErrorCode(e.value()));
                      } else {
                        me->queueWritePayload();
                      }
                    }));
}

void ConnectionImpl::queueWritePayload() {
  auto me = self();
  asio::async_write(m_socket, asio::buffer(m_writeList.front().data.data(), m_outgoingLength),
                    asio::bind_executor(m_strand, [me](const asio::error_code& e, std::size_t n) {
                      me->finishWrite(n == me->m_outgoingLength ? platform::toErrorCode(e.value())
                                                                : IncompleteTransfer);
                    }));
}

// After a failed length write as after any other: the next queued frame is tried at once, so no
// entry waits for a later async_write that may never come.
void ConnectionImpl::finishWrite(ErrorCode code) {
  ++m_writeFrame;
  m_writeTimer.cancel();
  m_writeList.front().callback(code);
  m_writeList.pop_front();
  m_writeInProgress = false;
  queueNextWrite();
}

void ConnectionImpl::armFrameTimer(asio::steady_timer& timer, std::uint64_t& frame) {
  const std::uint64_t mine = ++frame;
  if (m_frameTimeout.count() < 1) return;
  auto me = self();
  const bool reading = &timer == &m_readTimer;
  timer.expires_after(m_frameTimeout);
  timer.async_wait(asio::bind_executor(m_strand, [me, mine, reading](const asio::error_code& e) {
    if (e) return;
    if ((reading ? me->m_readFrame : me->m_writeFrame) != mine) return;
    if (reading && !me->m_readPending) return;
    Log& log = me->m_log;
    const long limit = static_cast<long>(me->m_frameTimeout.count());
    if (reading && !me->m_lengthComplete) {
      log.send(Log::Error, log.format("Frame length not completed within %ld ms", limit));
    } else {
      const long bytes = static_cast<long>(reading ? me->m_incomingLength : me->m_outgoingLength);
      log.send(Log::Error,
               log.format("Frame of %ld bytes not completed within %ld ms", bytes, limit));
    }
    me->closeOnStrand();
  }));
}

void ConnectionImpl::limitFirstFrame() {
  if (m_frameTimeout.count() < 1) return;
  // Weak: the limit alone does not keep a connection alive; a close cancels it.
  std::weak_ptr<Connection> weak = weak_from_this();
  asio::post(m_strand, [weak] {
    auto locked = weak.lock();
    if (!locked) return;
    auto* me = static_cast<ConnectionImpl*>(locked.get());
    me->m_firstFrameTimer.expires_after(me->m_frameTimeout);
    me->m_firstFrameTimer.async_wait(
        asio::bind_executor(me->m_strand, [weak](const asio::error_code& e) {
          auto alive = weak.lock();
          if (e || !alive) return;
          auto* connection = static_cast<ConnectionImpl*>(alive.get());
          if (connection->m_frameRead) return;
          connection->m_log.send(
              Log::Error,
              connection->m_log.format("No frame completed within %ld ms of connecting",
                                       static_cast<long>(connection->m_frameTimeout.count())));
          connection->closeOnStrand();
        }));
  });
}

void ConnectionImpl::close() {
  std::weak_ptr<Connection> weak = weak_from_this();
  asio::post(m_context, asio::bind_executor(m_strand, [weak] {
               auto locked = weak.lock();
               if (!locked) return;
               std::static_pointer_cast<ConnectionImpl>(locked)->closeOnStrand();
             }));
}

void ConnectionImpl::closeOnStrand() {
  try {
    m_socket.close();
  } catch (const std::exception& e) {
    m_log.send(Log::Warning,
               m_log.format("Deleting the socket upon closing the connection threw: %s", e.what()));
  }
  m_firstFrameTimer.cancel();
  // A payload read under way gives its memory back when its cancelled read completes.
  if (!m_readPending) std::vector<std::uint8_t>().swap(m_readBuffer);
  if (m_onClose) m_onClose(self());
}

std::string ConnectionImpl::description() {
  char buffer[100] = {};
  std::snprintf(buffer, sizeof buffer, "Conn:%p Handle:%p", static_cast<const void*>(this),
                reinterpret_cast<void*>(static_cast<std::intptr_t>(m_socket.native_handle())));
  return buffer;
}

}  // namespace kelv::local_connection::impl
