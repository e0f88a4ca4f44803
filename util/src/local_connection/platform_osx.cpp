/*
 * Turns the connection settings into a socket path, makes one connect attempt on it and decides
 * whether the peer is accepted. connectToServer leads through connectSocket to socketFile and then
 * to isConnectionSecure, which looks up the peer's process id and has the signature of that
 * process checked. The check needs a connected socket, since the id is read from the connection.
 * Two further helpers clear a leftover socket file and set its mode.
 */
#include "local_connection/platform_osx.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "compat/core/host.h"
#include "compat/libsystem/peer_process.h"
#include "local_connection/certificate.h"
#include "local_connection/connection_impl.h"

namespace kelv::local_connection::impl::platform {

ErrorCode toErrorCode(int value) {
  return value == 2 ? EndOfStream : static_cast<ErrorCode>(value);
}

std::optional<std::string> socketFile(const ConnectionConfigImpl& settings) {
  const std::string& name = settings.name();
  // A slash would lead out of the socket's folder, and a NUL would end the path early in system
  // calls.
  if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  std::string path = kelv::compat::host_path(settings.socketPath());
  // Leaves room for the terminating NUL: with a sun_path of 108 bytes, a path of 107 passes and
  // one of 108 is refused.
  if (path.size() >= sizeof(sockaddr_un{}.sun_path)) return std::nullopt;
  return path;
}

std::optional<ClientConnectionError> connectToServer(std::shared_ptr<Connection> connection,
                                                     const ConnectionConfigImpl& settings) {
  return connectSocket(std::move(connection), settings);
}

std::optional<ClientConnectionError> connectSocket(std::shared_ptr<Connection> connection,
                                                   const ConnectionConfigImpl& settings) {
  // Null and a Connection that is not a ConnectionImpl both end as InvalidConnection.
  auto socketConnection = std::dynamic_pointer_cast<ConnectionImpl>(connection);
  if (!socketConnection) return InvalidConnection;
  const auto path = socketFile(settings);
  if (!path) return ConnectFailed;
  auto& socket = socketConnection->socket();
  asio::error_code error;
  if (!socket.is_open()) {
    socket.open(asio::local::stream_protocol(), error);
    if (error) return ConnectFailed;
  }
  // Never block: a listener whose queue is full answers EAGAIN at once instead of holding the
  // client's thread (and so its stop) for good.
  socket.non_blocking(true, error);
  if (error) return ConnectFailed;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The zeroed address supplies the terminating NUL, and socketFile has already bounded the
  // length.
  std::memcpy(address.sun_path, path->data(), path->size());
  int fd = socket.native_handle();
  int result;
  // An interrupting signal is the one failure tried again; the EAGAIN of a full queue leaves the
  // loop.
  do {
    result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (result != 0 && errno == EINTR);
  if (result != 0) return ConnectFailed;
  // The peer can be identified only once connected, so one that fails the check is closed before
  // the caller learns the result.
  if (!isConnectionSecure(settings.securityLevel(), &fd, ConnectionType::Client)) {
    connection->close();
    return PeerNotTrusted;
  }
  return std::nullopt;
}

std::optional<pid_t> callingConnectionPid(void* handle, ConnectionType) {
  if (handle == nullptr) return std::nullopt;
  pid_t pid = 0;
  if (kelv::compat::libsystem::local_peer_pid(*static_cast<int*>(handle), &pid) != 0) {
    return std::nullopt;
  }
  return pid;
}

std::filesystem::path callingConnectionPath(void* handle, ConnectionType type) {
  const auto pid = callingConnectionPid(handle, type);
  if (!pid) return {};
  char buffer[4096] = {};
  if (kelv::compat::libsystem::proc_pidpath(*pid, buffer, sizeof buffer) < 1) return {};
  return std::filesystem::path(buffer);
}

bool isKelvoraSigned(const std::filesystem::path& path) {
  return security::certificateCheck(path, security::s_kelvoraCertName);
}

bool isKelvoraSignedProcess(pid_t pid) {
  return security::certificateCheck(security::FileCertificate::forProcess(pid),
                                    security::s_kelvoraCertName);
}

int preparePath(const std::string& path) {
  struct stat st {};
  // lstat judges a symbolic link itself, so a link fails the socket test and its target is left
  // alone. A missing path gives -1 with ENOENT.
  if (::lstat(path.c_str(), &st) != 0) return -1;
  if (!S_ISSOCK(st.st_mode)) {
    errno = EEXIST;
    return -1;
  }
  return ::unlink(path.c_str());
}

int adjustPermissions(const std::string& path, bool everyoneAccess) {
  return ::chmod(path.c_str(), everyoneAccess ? 0707 : 0700);
}

}  // namespace kelv::local_connection::impl::platform

namespace kelv::local_connection {

// The image the peer runs is checked, not the file now at its path: a file swapped after the
// peer started, or a path that a mount namespace maps elsewhere, does not vouch for it.
bool isConnectionSecure(SecurityLevel level, void* handle, ConnectionType type) {
  if (level == AnyPeer) return true;
  if (level != SignedPeer) return false;
  const auto pid = impl::platform::callingConnectionPid(handle, type);
  // Without an id the answer is false, and no signature is looked up.
  return pid && impl::platform::isKelvoraSignedProcess(*pid);
}

}  // namespace kelv::local_connection
