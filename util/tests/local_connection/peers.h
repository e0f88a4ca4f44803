#pragma once
// Peers for the client and server tests: raw sockets at a socket path, and the peer program
// (KELV_LOCAL_PEER) run as a child.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "compat/core/host.h"
#include "local_connection/local_client.h"
#include "support/host_root.h"

namespace kelv::local_connection::testing {

// A host root whose tmp folder everyone may use, as /tmp is.
struct socket_root {
  kelv::testing::host_root root;
  socket_root() {
    const std::string tmp = root / "tmp";
    ::mkdir(tmp.c_str(), 0777);
    ::chmod(tmp.c_str(), 01777);
  }
  std::string socket(const std::string& name) const {
    return kelv::compat::host_path("/tmp/" + name);
  }
};

inline sockaddr_un address_of(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  return address;
}

// A connected raw socket, or -1 with errno.
inline int raw_connect(const std::string& path, bool nonblocking = false) {
  const int fd =
      ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
  const sockaddr_un address = address_of(path);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

// A raw listening socket at `path` with the given backlog.
inline int raw_listen(const std::string& path, int backlog) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un address = address_of(path);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, backlog) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether `fd` reads end of file within a few seconds (the other end closed).
inline bool reads_end_of_file(int fd) {
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char c;
  return ::read(fd, &c, 1) == 0;
}

// What a client's callbacks saw.
struct client_events {
  std::mutex mutex;
  std::vector<std::shared_ptr<Connection>> connected;
  std::vector<ClientConnectionError> failures;

  ConnectedCallback on_connected() {
    return [this](std::shared_ptr<Connection> c) {
      std::lock_guard<std::mutex> lock(mutex);
      connected.push_back(std::move(c));
    };
  }
  FailureCallback on_failure() {
    return [this](ClientConnectionError e) {
      std::lock_guard<std::mutex> lock(mutex);
      failures.push_back(e);
    };
  }
  // Connections belong to their client's event loop: let them go before the client does.
  void forget() {
    std::lock_guard<std::mutex> lock(mutex);
    connected.clear();
  }
  size_t connections() {
    std::lock_guard<std::mutex> lock(mutex);
    return connected.size();
  }
  std::vector<ClientConnectionError> failed() {
    std::lock_guard<std::mutex> lock(mutex);
    return failures;
  }
};

}  // namespace kelv::local_connection::testing
