#pragma once
// The operating-system side of the local transport (internal).

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "local_connection/connection.h"
#include "local_connection/connection_config.h"
#include "local_connection/local_client.h"
#include "local_connection/security.h"

namespace kelv::local_connection::impl::platform {

// The socket error's number as the callbacks see it: 2 (end of file) becomes EndOfStream, any
// other value stays.
ErrorCode toErrorCode(int value);

// The socket file of `settings` under the host root; nothing when the name holds "/" or NUL or the
// path does not fit a socket address (107 bytes).
std::optional<std::string> socketFile(const ConnectionConfigImpl& settings);

// One connect attempt without blocking (a full listener queue is ConnectFailed) and the peer
// check; nothing when connected and trusted.
std::optional<ClientConnectionError> connectToServer(std::shared_ptr<Connection> connection,
                                                     const ConnectionConfigImpl& settings);
std::optional<ClientConnectionError> connectSocket(std::shared_ptr<Connection> connection,
                                                   const ConnectionConfigImpl& settings);

// The peer of the connected socket `*handle` (an int): its id, or the path of its executable.
std::optional<pid_t> callingConnectionPid(void* handle, ConnectionType type);
std::filesystem::path callingConnectionPath(void* handle, ConnectionType type);
// Signed by the expected signer: the file at `path`, or the image process `pid` runs.
bool isKelvoraSigned(const std::filesystem::path& path);
bool isKelvoraSignedProcess(pid_t pid);

// Removes a socket left at `path` (only a socket); 0, or -1 with errno.
int preparePath(const std::string& path);
// chmod to 0707 or 0700; 0, or -1 with errno.
int adjustPermissions(const std::string& path, bool everyoneAccess);

}  // namespace kelv::local_connection::impl::platform
