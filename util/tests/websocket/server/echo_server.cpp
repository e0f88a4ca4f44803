// Compiled as C++17, as websocketpp's headers need.
#include "server/echo_server.h"

#include <mutex>
#include <set>
#include <thread>
#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/logger/stub.hpp>
#include <websocketpp/server.hpp>

namespace {

// The library's asio configuration without TLS, with both loggers replaced by stubs that discard
// what they are given. The types are named again because the inherited definitions were built from
// the base's own loggers.
struct quiet_server_config : public websocketpp::config::asio {
  typedef quiet_server_config type;
  typedef websocketpp::config::asio base;
  typedef base::concurrency_type concurrency_type;
  typedef base::request_type request_type;
  typedef base::response_type response_type;
  typedef base::message_type message_type;
  typedef base::con_msg_manager_type con_msg_manager_type;
  typedef base::endpoint_msg_manager_type endpoint_msg_manager_type;
  typedef websocketpp::log::stub alog_type;
  typedef websocketpp::log::stub elog_type;
  typedef base::rng_type rng_type;
  // The endpoint shares its loggers with the transport, so the transport must be given the same
  // stub types. The inherited transport_config would still name the base's loggers.
  struct transport_config : public base::transport_config {
    typedef type::concurrency_type concurrency_type;
    typedef type::alog_type alog_type;
    typedef type::elog_type elog_type;
    typedef type::request_type request_type;
    typedef type::response_type response_type;
    typedef websocketpp::transport::asio::basic_socket::endpoint socket_type;
  };
  typedef websocketpp::transport::asio::endpoint<transport_config> transport_type;
  // As the client under test: 64 KiB reads.
  static const size_t connection_read_buffer_size = 65536;
};

using server_type = websocketpp::server<quiet_server_config>;
using handle = websocketpp::connection_hdl;

}  // namespace

namespace kelv::testing {

// Shared by the loop thread, which runs the handlers, and the threads that call the public
// methods. The mutex guards received, handshakes and open. The port needs no lock, as it is
// written before the loop thread starts and only read afterwards.
struct websocket_echo_server::state {
  server_type server;
  std::thread loop;
  std::uint16_t port = 0;
  mutable std::mutex mutex;
  std::vector<frame> received;
  std::vector<std::string> handshakes;
  // A handle is a weak pointer and has no order of its own. Ordering by owner still works after
  // the connection is gone, so the close handler can find and erase its entry.
  std::set<handle, std::owner_less<handle>> open;
};

// The handlers are in place before the server listens, so no connection slips past them. They hold
// references into the heap-allocated state, which stays at one address until the destructor has
// ended the loop.
websocket_echo_server::websocket_echo_server(std::uint16_t port)
    : m_state(std::make_unique<state>()) {
  auto& s = *m_state;
  auto& server = s.server;
  server.init_asio();
  // Lets a new server bind a port that an earlier one has just left, while old connections on it
  // may still be in TIME_WAIT.
  server.set_reuse_addr(true);
  server.set_tcp_post_init_handler([&server](handle h) {
    std::error_code error;
    if (auto connection = server.get_con_from_hdl(h, error)) {
      asio::error_code ignored;
      // Sends small echoes at once instead of letting TCP collect them. A failure costs only speed
      // and is ignored.
      connection->get_raw_socket().set_option(asio::ip::tcp::no_delay(true), ignored);
    }
  });
  server.set_validate_handler([&s](handle h) {
    auto connection = s.server.get_con_from_hdl(h);
    std::string joined;
    for (const auto& name : connection->get_requested_subprotocols()) {
      joined += (joined.empty() ? "" : ",") + name;
    }
    // Answers with the first subprotocol on offer. A client that offers "a" and "b" gets "a", and
    // the record says "a,b".
    if (!connection->get_requested_subprotocols().empty()) {
      connection->select_subprotocol(connection->get_requested_subprotocols().front());
    }
    std::lock_guard<std::mutex> lock(s.mutex);
    s.handshakes.push_back(joined);
    return true;
  });
  server.set_open_handler([&s](handle h) {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.open.insert(h);
  });
  server.set_close_handler([&s](handle h) {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.open.erase(h);
  });
  server.set_message_handler([&s](handle h, server_type::message_ptr message) {
    {
      // Recorded before the echo goes out, so a client that has its echo can rely on the frame
      // being in received(). The lock ends before the send.
      std::lock_guard<std::mutex> lock(s.mutex);
      s.received.push_back({static_cast<int>(message->get_opcode()), message->get_payload()});
    }
    std::error_code ignored;
    s.server.send(h, message->get_payload(), message->get_opcode(), ignored);
  });
  std::error_code error;
  server.listen(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port), error);
  // On failure the port stays 0 and no thread is started, which is how a caller can tell.
  if (error) return;
  server.start_accept(error);
  if (error) return;
  asio::error_code ignored;
  // Asked back from the socket because port 0 lets the system choose a free one.
  s.port = server.get_local_endpoint(ignored).port();
  s.loop = std::thread([&server] { server.run(); });
}

websocket_echo_server::~websocket_echo_server() {
  // Stopping makes run() return, and the join must follow before the state is freed, because
  // handlers on the loop still use it. The thread is not joinable when listening failed.
  m_state->server.stop();
  if (m_state->loop.joinable()) m_state->loop.join();
}

std::uint16_t websocket_echo_server::port() const { return m_state->port; }

std::vector<websocket_echo_server::frame> websocket_echo_server::received() const {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  return m_state->received;
}

std::vector<std::string> websocket_echo_server::handshakes() const {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  return m_state->handshakes;
}

std::size_t websocket_echo_server::open_connections() const {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  return m_state->open.size();
}

void websocket_echo_server::drop_connections() {
  // On the server's own loop: the library reads a connection's state there without its lock.
  auto& s = *m_state;
  asio::post(s.server.get_io_service(), [&s] {
    // Works on a copy so that the mutex is free during close. The close handler takes the same
    // mutex and erases from the set that would otherwise be under iteration.
    std::set<handle, std::owner_less<handle>> open;
    {
      std::lock_guard<std::mutex> lock(s.mutex);
      open = s.open;
    }
    for (const auto& h : open) {
      // A connection may have ended since the copy was made; the error is then dropped instead of
      // thrown.
      std::error_code ignored;
      s.server.close(h, websocketpp::close::status::going_away, "", ignored);
    }
  });
}

}  // namespace kelv::testing
