#pragma once
// The owner of the process at the other end of a TCP connection on the loopback address, as the
// kernel's socket tables (/proc/net/tcp and /proc/net/tcp6) give it. A Mac asks the kernel's
// process information for this; Linux lists every socket with the user that opened it.
//
// The answer is the user of the socket whose local and remote addresses mirror ours: for a client,
// the server's accepted socket, which belongs to the user whose listener accepted it. Nothing
// throws; any thread may call.

#include <sys/types.h>

namespace kelv::compat::libsystem {

// The user that owns the other end of the connected TCP socket `fd` when both ends are on this
// machine. 0 and `*uid` set on success; -1 with errno otherwise (ENOTCONN for a socket that is
// not connected, ENOENT when no socket of this machine mirrors ours, as for a remote peer).
int loopback_peer_uid(int fd, uid_t* uid);

}  // namespace kelv::compat::libsystem
