#pragma once
// A websocket client that keeps one connection to a peer on this machine alive: plain ws to
// 127.0.0.1 on a port of a configured range, no TLS.
//
//   kelv::util::websocket_client client(on_open, on_message, on_close, on_fail);
//   client.set_port_range(9010, 9012);
//   client.set_subprotocol("protobuf", kelv::util::websocket_client::opcode::binary);
//   client.start();
//   ...
//   client.send(serialised);  // false unless the connection is open
//
// Threads: `start` makes a worker thread ("Websocket client worker") that runs the library's event
// loop; every callback runs there. Each attempt goes to the next port of the range (after the
// last, the first again); after every close or failure the next attempt follows the reconnect
// delay (one second unless the constructor is given another). The peer must belong to root or to
// this process's user: a listener of another user is refused before the handshake and counts as a
// failed attempt. So is an upgrade answer that names a subprotocol the client did not ask for (one
// that names none is accepted): on-fail, never on-open, and nothing is written to that peer.
//
// Locking: one reader/writer lock guards the client. The on-message callback runs under the
// shared hold and may call `send`; the other callbacks run without the lock. The setters and
// `start` take the lock exclusively: call the setters before `start`, never from a callback.
// `stop` and the destructor join the worker, so they must not be called from a callback either.
// Nothing throws out of the client except std::system_error when no thread can be made.
//
// The library stays out of this header: it is compiled apart, as its headers need an older
// language standard than the rest of the code base.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "utils/rw_lock.h"

namespace google::protobuf {
class Message;
}

namespace kelv::protocol {
enum Message_Verb : int;
}

namespace kelv::util {

class websocket_client : public rw_lockable {
 public:
  // The opcode of the frames `send` writes (the protocol's values).
  enum class opcode : std::uint8_t { text = 1, binary = 2 };

  using event_callback = std::function<void()>;
  using message_callback = std::function<void(const std::string& payload)>;

  // Any callback may be empty. `reconnect_delay` is the wait after a close or a failure before
  // the next attempt.
  websocket_client(event_callback on_open, message_callback on_message, event_callback on_close,
                   event_callback on_fail,
                   std::chrono::milliseconds reconnect_delay = std::chrono::milliseconds(1000));
  // Stops the client (see `stop`).
  virtual ~websocket_client();

  websocket_client(const websocket_client&) = delete;
  websocket_client& operator=(const websocket_client&) = delete;

  // Starts the worker and its first attempt; logs and does nothing while a worker exists. A
  // stopped client may be started again.
  virtual void start();
  // Ends the event loop and joins the worker, dropping the connection without a close handshake;
  // logs and does nothing when the client is not started.
  virtual void stop();

  // The subprotocol the next connections request (none when empty) and the opcode of every
  // later `send`.
  void set_subprotocol(const std::string& name, opcode frame_opcode);
  std::string subprotocol();

  // The range the attempts cycle through (`last` below `first` means `first` only); the next
  // attempt goes to `first`.
  void set_port(std::uint16_t port);
  void set_port_range(std::uint16_t first, std::uint16_t last);

  // One frame with the stored opcode on the open connection. False when no connection is open or
  // the library refuses the frame.
  bool send(const std::string& payload);
  // The JSON text of an envelope holding only `verb` and `path`.
  bool send(protocol::Message_Verb verb, const std::string& path);
  // The message's binary serialisation; false when it cannot be serialised.
  bool send(const google::protobuf::Message& message);

 private:
  struct library;

  void _run_forever();
  // Makes the event loop and the first attempt; false when the worker must end at once.
  bool set_up();
  // Makes the connection for the next port and asks the library to connect it; false when the
  // library cannot make it. The caller holds the lock exclusively.
  bool _create_connection();
  void reconnect();
  // Arms the reconnect timer. The caller holds the lock exclusively.
  void schedule_reconnect();
  void on_open();
  void on_message(const std::string& payload);
  void on_close();
  void on_fail();
  void after_disconnect(const event_callback& callback);

  std::string m_subprotocol;
  std::uint16_t m_current_port = 0;
  std::uint16_t m_first_port = 9010;
  std::uint16_t m_last_port = 9010;
  opcode m_opcode = opcode::text;
  bool m_connected = false;
  std::atomic<bool> m_stop_requested{false};
  std::chrono::milliseconds m_reconnect_delay;
  event_callback m_on_open;
  message_callback m_on_message;
  event_callback m_on_close;
  event_callback m_on_fail;
  // The endpoint, its event loop, the reconnect timer and the latest connection's handle; a new
  // one for every run of the worker.
  std::unique_ptr<library> m_library;
  std::unique_ptr<std::thread> m_worker;
};

}  // namespace kelv::util
