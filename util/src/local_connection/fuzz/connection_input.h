#pragma once
// Feeds bytes, as a peer would send them, through a socket pair to a framed connection whose
// maximum is 64 KiB, reading frame after frame until the connection reports a failure. Used by the
// fuzz target and by the test that replays its seeds. Returns the number of frames read whole.
// Anything thrown escapes to the caller, which treats it as a fault.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>

#include "local_connection/connection_impl.h"

namespace kelv::local_connection::fuzzing {

inline std::size_t feed_connection(const std::uint8_t* data, std::size_t size) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    throw std::runtime_error("socketpair failed");
  }
  asio::io_context context;
  std::size_t frames = 0;
  bool failed = false;
  {
    auto connection =
        impl::ConnectionImpl::create(context, 64 * 1024, nullptr, std::chrono::milliseconds(0));
    connection->socket().assign(asio::local::stream_protocol(), pair[0]);
    std::function<void()> next;
    next = [&] {
      connection->async_read([&](ErrorCode code, const std::vector<std::uint8_t>& payload) {
        if (code != Success) {
          failed = true;
          connection->close();
          return;
        }
        if (payload.size() > 64 * 1024) throw std::logic_error("payload above the maximum");
        ++frames;
        next();
      });
    };
    next();
    ::fcntl(pair[1], F_SETFL, O_NONBLOCK);
    std::size_t sent = 0;
    while (sent < size && !failed) {
      const ssize_t n = ::write(pair[1], data + sent, size - sent);
      if (n > 0) sent += static_cast<std::size_t>(n);
      context.poll();
    }
    ::shutdown(pair[1], SHUT_WR);
    context.run();
    next = nullptr;
  }
  ::close(pair[1]);
  return frames;
}

}  // namespace kelv::local_connection::fuzzing
