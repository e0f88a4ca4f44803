#pragma once
// A framed connection over one local stream socket: each message travels as a 4-byte
// little-endian length followed by the payload.
//
// A connection owns no thread: its socket belongs to the event loop of the client or server that
// made it, and every callback runs on that loop's thread, one step at a time. `async_read`,
// `async_write` and `close` may be called from any thread; they never call back inline.
// Connections live in shared ownership (the client's or server's `create`); a pending read or
// write keeps its connection alive, so an owner ends one with `close`. A connection lives on its
// client's or server's event loop: let go of it before that client or server is destroyed.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "local_connection/log.h"

namespace kelv::local_connection {

// What a read or write callback receives: the values below, or the socket error's number passed
// through unchanged (a cancelled operation, a broken pipe, a reset, a bad descriptor).
enum ErrorCode : std::int32_t {
  Success = 0,
  IncompleteTransfer = 1,  // fewer bytes moved than the frame needed
  BufferTooLarge = 2,      // the incoming length is above the maximum buffer size
  EndOfStream = 3,         // the peer closed the socket
};

class Connection {
 public:
  using ReadCallback = std::function<void(ErrorCode, const std::vector<std::uint8_t>&)>;
  using WriteCallback = std::function<void(ErrorCode)>;

  // Before the first read, write or close; the sink must not be empty.
  virtual void add_log_sink(std::unique_ptr<Log::SinkInterface> sink) = 0;
  // Reads the next frame and calls back once. The payload is valid during the callback only and
  // only meaningful with Success. At most one read outstanding.
  virtual void async_read(const ReadCallback& callback) = 0;
  // Queues one frame (a copy of `data`); frames go out in call order and each calls back once.
  // Throws std::runtime_error when `data` is larger than the maximum buffer size.
  virtual void async_write(const std::vector<std::uint8_t>& data,
                           const WriteCallback& callback) = 0;
  // Closes the socket later, on the loop, then tells the owner's on-close callback; every call
  // does both again.
  virtual void close() = 0;
  // "Conn:<address> Handle:<descriptor as a pointer>".
  virtual std::string description() = 0;
  virtual ~Connection() = default;
};

}  // namespace kelv::local_connection
