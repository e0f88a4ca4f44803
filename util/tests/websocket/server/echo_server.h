#pragma once
// Test peer: websocketpp's own server on 127.0.0.1 that sends every message back as it came
// (same payload, same opcode) and records what it saw. Its event loop runs on a thread of its
// own from construction to destruction; every method may be called from any thread. The server
// logs nothing. Destroying it closes its connections without a close handshake, as a peer that
// goes away does.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kelv::testing {

class websocket_echo_server {
 public:
  struct frame {
    int opcode = 0;  // 1 text, 2 binary
    std::string payload;
  };

  // Listens on `port`, or on a free port when 0; port() is 0 when it could not listen.
  explicit websocket_echo_server(std::uint16_t port = 0);
  ~websocket_echo_server();
  websocket_echo_server(const websocket_echo_server&) = delete;
  websocket_echo_server& operator=(const websocket_echo_server&) = delete;

  std::uint16_t port() const;
  // Every frame received so far.
  std::vector<frame> received() const;
  // For each opening handshake, the subprotocols the client asked for, joined by ","; "" when it
  // asked for none.
  std::vector<std::string> handshakes() const;
  std::size_t open_connections() const;
  // Closes every open connection with a close frame ("going away"), soon after the call.
  void drop_connections();

 private:
  struct state;
  std::unique_ptr<state> m_state;
};

}  // namespace kelv::testing
