#pragma once
// The peer check run right after a local connection is made or accepted.
//
// Level 0 lets every peer pass; level 1 demands that the image the peer process runs carries a
// valid signature whose leaf certificate is trusted and names the expected signer; any other level
// lets no peer pass. It runs on the caller's thread and blocks it while the signature is verified;
// it logs nothing, throws nothing and keeps nothing between calls.
//
// What it cannot exclude: the peer's id is the one recorded when the connection was made, so a
// peer that ended and whose id was reused before the check, or a descriptor handed on to another
// process, is judged by the process that holds the id now.

#include "local_connection/connection_config.h"

namespace kelv::local_connection {

enum class ConnectionType { Server = 0, Client = 1 };

// `handle` points at the connected socket's descriptor (an int); null fails at level 1.
bool isConnectionSecure(SecurityLevel level, void* handle, ConnectionType type);

}  // namespace kelv::local_connection
