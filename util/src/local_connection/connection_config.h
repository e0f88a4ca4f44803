#pragma once
// The settings of one local link, and the values the client and server derive from them.
//
// `ConnectionConfig` is a plain record filled in by its owner and passed by value;
// `impl::ConnectionConfigImpl` wraps one and answers the derived values. Neither validates the
// name: the client refuses and the server throws for a name that would leave the socket folder.

#include <cstdint>
#include <string>

namespace kelv::local_connection {

// How strictly the peer process is verified: 0 every peer passes, 1 the peer's running image must
// carry a valid signature of the expected signer, any other value no peer passes.
enum SecurityLevel : std::int32_t { AnyPeer = 0, SignedPeer = 1 };

struct ConnectionConfig {
  // The socket file is "/tmp/" followed by the name (under the host root).
  std::string name;
  // Client's wait between attempts in ms; below 1 the client gives up after one failed attempt.
  std::int64_t pollingInterval = 0;
  // Largest payload either way; 0 stands for 0xFFFFFFFE. Values above 0xFFFFFFFF act as that.
  std::uint64_t maximumBufferSize = 0;
  // Mode of the server's socket file: 0707 when true, else 0700.
  bool everyoneAccess = false;
  SecurityLevel securityLevel = SignedPeer;
  // A frame not read within this many ms from the first byte of its length, or not written
  // within it, closes the connection; below 1 frames are unbounded. A server also closes a
  // connection that has not read one whole frame within this many ms of its accept. Idle time
  // between frames is not bounded.
  std::int64_t frameTimeout = 30000;
  // At most this many open connections on a server. When all are taken, a new connection (once
  // its peer passed the check) takes the place of the oldest one that has not read a whole frame
  // yet; when every one has, the new connection is closed unchecked.
  std::uint64_t maximumConnections = 64;
};

namespace impl {

class ConnectionConfigImpl {
 public:
  explicit ConnectionConfigImpl(ConnectionConfig config) : m_config(std::move(config)) {}

  std::string socketPath() const { return "/tmp/" + m_config.name; }
  std::string pipePath() const { return "\\\\.\\pipe\\" + m_config.name; }
  std::int64_t pollingInterval() const { return m_config.pollingInterval; }
  std::uint64_t maximumBufferSize() const {
    return m_config.maximumBufferSize == 0 ? 0xFFFFFFFEull : m_config.maximumBufferSize;
  }
  bool everyoneAccess() const { return m_config.everyoneAccess; }
  SecurityLevel securityLevel() const { return m_config.securityLevel; }
  std::int64_t frameTimeout() const { return m_config.frameTimeout; }
  std::uint64_t maximumConnections() const { return m_config.maximumConnections; }
  const std::string& name() const { return m_config.name; }

 private:
  ConnectionConfig m_config;
};

}  // namespace impl
}  // namespace kelv::local_connection
