#pragma once
// One connection to kelv-launchd: JSON objects, one per line, in both directions, with an open
// descriptor riding along a line when the daemon hands one over.
//
// The daemon listens on "<host root>/var/run/kelv-launchd.sock" (mode 0666). Every request names
// its operation in "op" and gets exactly one reply line, in order; a reply that holds "error"
// (a text) refused the request. Between replies the daemon may send event lines, which carry
// "event" instead; a client keeps them until it asks for them.
//
// A Channel is used by one thread at a time; the daemon serialises its writes to one connection.
// Nothing throws but allocation: failures show as false or nothing.

#include <deque>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "compat/core/unique_fd.h"

namespace kelv::compat::launchd {

// The socket path under the current host root.
std::string socket_path();

// A received line, with the descriptor that came with it (if any).
struct Message {
  nlohmann::json body;
  unique_fd descriptor;
};

class Channel {
 public:
  explicit Channel(unique_fd socket);

  // Connects to the daemon; nothing when no daemon listens.
  static std::optional<Channel> connect();

  int descriptor() const { return m_socket.get(); }

  // Writes one line, with `attached` (when >= 0) passed along by SCM_RIGHTS; such a line holds
  // "descriptor": true, which tells the receiver to take it.
  bool send(const nlohmann::json& body, int attached = -1);

  // The next line, blocking; nothing at end of stream, on an error or on a line that is not a
  // JSON object.
  std::optional<Message> receive();

  // The next line when one is complete without blocking (lines that are no JSON object are
  // skipped); sets `closed` at end of stream or on an error.
  std::optional<Message> try_receive(bool& closed);

  // Sends a request and returns its reply; event lines that arrive first are kept for events().
  std::optional<Message> request(const nlohmann::json& body);

  // Events received so far (taken out).
  std::deque<Message>& events() { return m_events; }

 private:
  // Reads what is available (blocking or not) into the buffer; false at end or on an error.
  bool fill(bool block, bool& would_block);
  std::optional<Message> take_line();

  unique_fd m_socket;
  std::string m_buffer;
  std::deque<unique_fd> m_descriptors;
  std::deque<Message> m_events;
};

}  // namespace kelv::compat::launchd
