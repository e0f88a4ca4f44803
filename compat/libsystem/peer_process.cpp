/*
 * Answers two questions about processes: local_peer_pid asks the socket itself who is at its other
 * end, and proc_pidpath copies out the path that executable_path finds for a process id.
 */
#include "compat/libsystem/peer_process.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "compat/core/process_path.h"

namespace kelv::compat::libsystem {

int local_peer_pid(int fd, pid_t* pid) {
  struct ucred credentials {};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return -1;
  // Linux can answer for a socket that has no peer with success and pid 0, so that case is turned
  // into an error here.
  if (length != sizeof credentials || credentials.pid <= 0) {
    errno = ENOTCONN;
    return -1;
  }
  if (pid) *pid = credentials.pid;
  return 0;
}

int proc_pidpath(pid_t pid, char* buffer, std::uint32_t size) {
  if (pid <= 0 || buffer == nullptr || size == 0) return 0;
  const std::string path = executable_path(pid, deleted_mark::kept);
  // The path needs one byte more than its length: a size of 10 takes at most 9 characters. A
  // longer path is not cut but gives an empty string.
  if (path.empty() || path.size() >= size) {
    buffer[0] = '\0';
    return 0;
  }
  std::memcpy(buffer, path.c_str(), path.size() + 1);
  return static_cast<int>(path.size());
}

}  // namespace kelv::compat::libsystem
