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
      m_writeTimer(context) {}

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

void ConnectionImpl::readLength(ReadCallback callback) {
  auto me = self();
  asio::async_read(
      m_socket, asio::buffer(&m_incomingLength, sizeof m_incomingLength),
      asio::bind_executor(m_strand, [me, callback](const asio::error_code& e, std::size_t n) {
        Log& log = me->m_log;
        log.send(Log::Info, log.format("async_read 1 comes back. ErrorCodeValue:%ld Bytes:%ld",
                                       static_cast<long>(e.value()), static_cast<long>(n)));
        if (e) {
          log.send(Log::Error, log.format("Errorcode: %ld %s", static_cast<long>(e.value()),
                                          e.message().c_str()));
          callback(platform::toErrorCode(e.value()), me->m_readBuffer);
          return;
        }
        if (n != sizeof me->m_incomingLength) {
          callback(IncompleteTransfer, me->m_readBuffer);
          return;
        }
        if (me->m_incomingLength > me->m_maximumBufferSize) {
          log.send(Log::Error, log.format("Buffer size (%ld) exceeds maximum buffer size (%ld)",
                                          static_cast<long>(me->m_incomingLength),
                                          static_cast<long>(me->m_maximumBufferSize)));
          callback(BufferTooLarge, me->m_readBuffer);
          return;
        }
        log.send(Log::Info, log.format("Connection: read of %ld bytes pending...",
                                       static_cast<long>(me->m_incomingLength)));
        me->m_received = 0;
        me->m_readPending = true;
        me->armFrameTimer(me->m_readTimer, me->m_readFrame, me->m_incomingLength);
        me->readPayloadPiece(callback);
      }));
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
  m_readPending = false;
  ++m_readFrame;
  m_readTimer.cancel();
  callback(code, m_readBuffer);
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
  armFrameTimer(m_writeTimer, m_writeFrame, m_outgoingLength);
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

void ConnectionImpl::armFrameTimer(asio::steady_timer& timer, std::uint64_t& frame,
                                   std::uint64_t bytes) {
  const std::uint64_t mine = ++frame;
  if (m_frameTimeout.count() < 1) return;
  auto me = self();
  const bool reading = &timer == &m_readTimer;
  timer.expires_after(m_frameTimeout);
  timer.async_wait(asio::bind_executor(m_strand, [me, mine, reading,
                                                  bytes](const asio::error_code& e) {
    if (e) return;
    if ((reading ? me->m_readFrame : me->m_writeFrame) != mine) return;
    if (reading && !me->m_readPending) return;
    me->m_log.send(Log::Error, me->m_log.format("Frame of %ld bytes not completed within %ld ms",
                                                static_cast<long>(bytes),
                                                static_cast<long>(me->m_frameTimeout.count())));
    me->closeOnStrand();
  }));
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
  if (m_onClose) m_onClose(self());
}

std::string ConnectionImpl::description() {
  char buffer[100] = {};
  std::snprintf(buffer, sizeof buffer, "Conn:%p Handle:%p", static_cast<const void*>(this),
                reinterpret_cast<void*>(static_cast<std::intptr_t>(m_socket.native_handle())));
  return buffer;
}

}  // namespace kelv::local_connection::impl
