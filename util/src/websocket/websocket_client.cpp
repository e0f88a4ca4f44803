// Compiled as C++17: the websocket library's headers do not build under C++20 with GCC 12.
#include "websocket/websocket_client.h"

#include <unistd.h>

#include <atomic>
#include <system_error>
#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_no_tls_client.hpp>

#include "compat/libsystem/loopback_peer.h"
#include "kelv/common_protocol/message.pb.h"
#include "log/log.h"
#include "protobuf/protobuf.h"
#include "utils/threading.h"
#include "websocket/websocket_logger.h"

namespace websocketpp::config {

// The library's plain Asio client with its two logs routed to the process log. Reads go through a
// 64 KiB buffer instead of 16 KiB: a large message then costs a few reads instead of dozens.
struct client_config : public asio_client {
  typedef client_config type;
  typedef asio_client base;

  typedef base::concurrency_type concurrency_type;
  typedef base::request_type request_type;
  typedef base::response_type response_type;
  typedef base::message_type message_type;
  typedef base::con_msg_manager_type con_msg_manager_type;
  typedef base::endpoint_msg_manager_type endpoint_msg_manager_type;
  typedef log::websocket_logger<concurrency_type, log::alevel> alog_type;
  typedef log::websocket_logger<concurrency_type, log::elevel> elog_type;
  typedef base::rng_type rng_type;

  struct transport_config : public base::transport_config {
    typedef type::concurrency_type concurrency_type;
    typedef type::alog_type alog_type;
    typedef type::elog_type elog_type;
    typedef type::request_type request_type;
    typedef type::response_type response_type;
    typedef transport::asio::basic_socket::endpoint socket_type;
  };
  typedef transport::asio::endpoint<transport_config> transport_type;

  static const size_t connection_read_buffer_size = 65536;
};

}  // namespace websocketpp::config

namespace kelv::util {

namespace {
using endpoint_type = websocketpp::client<websocketpp::config::client_config>;
}

struct websocket_client::library {
  library() {
    endpoint.clear_access_channels(websocketpp::log::alevel::all);
    endpoint.set_tcp_pre_init_handler(
        [this](websocketpp::connection_hdl handle) { check_peer(handle); });
  }

  // Runs once the TCP connection stands and before the handshake: the peer must be one of ours,
  // for whatever listens first on the port gets every frame we send. Closing the socket here
  // makes the handshake fail, which the library reports as a failed attempt.
  void check_peer(websocketpp::connection_hdl handle) {
    std::error_code error;
    auto connection = endpoint.get_con_from_hdl(handle, error);
    if (error || !connection) return;
    auto& socket = connection->get_raw_socket();
    asio::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    const unsigned port = connection->get_uri()->get_port();
    uid_t owner = 0;
    if (compat::libsystem::loopback_peer_uid(socket.native_handle(), &owner) != 0) {
      KELV_LOG_WARN("Websocket peer on port %u has no owner on this machine: refused", port);
      socket.close(ignored);
    } else if (owner != 0 && owner != ::geteuid()) {
      KELV_LOG_WARN("Websocket peer on port %u belongs to uid %u: refused", port,
                    static_cast<unsigned>(owner));
      socket.close(ignored);
    }
  }

  // Runs when the library has taken the upgrade answer and counted the connection as open, before
  // the open callback: an answer that names a subprotocol the request did not ask for comes from
  // a peer that speaks another protocol than our frames. The library offers no earlier look at
  // the answer, so the refusal closes the socket, as the peer check does, before anything is
  // written to it; the library then reports a close, which the client turns into the failure.
  // No subprotocol in the answer is the peer's right.
  bool refuse_unasked_subprotocol(websocketpp::connection_hdl handle) {
    std::error_code error;
    auto connection = endpoint.get_con_from_hdl(handle, error);
    if (error || !connection) return false;
    const std::string& answered = connection->get_response_header("Sec-WebSocket-Protocol");
    // The client asks for one subprotocol at most.
    const std::string& asked = connection->get_request_header("Sec-WebSocket-Protocol");
    if (answered.empty() || answered == asked) return false;
    KELV_LOG_WARN(
        "Websocket peer on port %u answered subprotocol \"%s\", not the one asked (\"%s\"): "
        "refused",
        static_cast<unsigned>(connection->get_uri()->get_port()), answered.c_str(), asked.c_str());
    asio::error_code ignored;
    connection->get_raw_socket().close(ignored);
    refused = true;
    return true;
  }

  endpoint_type endpoint;
  bool used = false;         // the library initialises an endpoint's transport only once
  bool initialised = false;  // the event loop exists
  std::unique_ptr<asio::steady_timer> reconnect_timer;
  websocketpp::connection_hdl connection;
  // The latest connection's answer was refused: its messages are dropped and its close is a
  // failure. Touched on the worker only.
  bool refused = false;
};

websocket_client::websocket_client(event_callback on_open, message_callback on_message,
                                   event_callback on_close, event_callback on_fail,
                                   std::chrono::milliseconds reconnect_delay)
    : m_reconnect_delay(reconnect_delay),
      m_on_open(std::move(on_open)),
      m_on_message(std::move(on_message)),
      m_on_close(std::move(on_close)),
      m_on_fail(std::move(on_fail)),
      m_library(std::make_unique<library>()) {}

websocket_client::~websocket_client() { stop(); }

void websocket_client::start() {
  writer_lock_guard guard(*this);
  if (m_worker) {
    KELV_LOG_INFO("ignoring request to start websocket client -> already started!\n");
    return;
  }
  m_stop_requested = false;
  m_worker = std::make_unique<std::thread>([this] { _run_forever(); });
}

void websocket_client::stop() {
  std::thread* worker = nullptr;
  {
    reader_lock_guard guard(*this);
    if (!m_worker) {
      KELV_LOG_INFO("ignoring request to stop websocket client -> already stopped!\n");
      return;
    }
    worker = m_worker.get();
    // Before the worker's set-up the loop does not exist yet; the set-up sees the request.
    m_stop_requested = true;
    if (m_library->initialised) m_library->endpoint.stop();
  }
  if (worker->joinable()) worker->join();
  writer_lock_guard guard(*this);
  m_worker.reset();
}

void websocket_client::set_subprotocol(const std::string& name, opcode frame_opcode) {
  writer_lock_guard guard(*this);
  m_subprotocol = name;
  m_opcode = frame_opcode;
}

std::string websocket_client::subprotocol() {
  reader_lock_guard guard(*this);
  return m_subprotocol;
}

void websocket_client::set_port(std::uint16_t port) { set_port_range(port, port); }

void websocket_client::set_port_range(std::uint16_t first, std::uint16_t last) {
  writer_lock_guard guard(*this);
  m_first_port = first;
  m_last_port = last;
  m_current_port = 0;
}

bool websocket_client::send(const std::string& payload) {
  reader_lock_guard guard(*this);
  if (!m_connected) return false;
  std::error_code error;
  m_library->endpoint.send(m_library->connection, payload,
                           static_cast<websocketpp::frame::opcode::value>(m_opcode), error);
  return !error;
}

bool websocket_client::send(protocol::Message_Verb verb, const std::string& path) {
  protocol::Message message;
  message.set_verb(verb);
  message.set_path(path);
  return send(protobuf::to_string(message, false, false));
}

bool websocket_client::send(const google::protobuf::Message& message) {
  std::string bytes;
  if (!message.SerializeToString(&bytes)) return false;
  return send(bytes);
}

void websocket_client::_run_forever() {
  KELV_LOG_DEBUG("Websocket client thread started");
  try {
    utils::threading::SetThreadName("Websocket client worker");
  } catch (const std::exception&) {
  }
  // Only this thread replaces m_library, so it reads it without the lock.
  if (set_up()) {
    m_library->endpoint.run();
    writer_lock_guard guard(*this);
    m_library->reconnect_timer->cancel();
    m_library->reconnect_timer.reset();
    m_connected = false;
    // Dropping the endpoint closes the connection now rather than at the next start.
    m_library = std::make_unique<library>();
  }
  KELV_LOG_DEBUG("Websocket client thread stopped");
}

bool websocket_client::set_up() {
  writer_lock_guard guard(*this);
  if (m_stop_requested) return false;
  // A stopped client starts again on a fresh endpoint.
  if (m_library->used) m_library = std::make_unique<library>();
  m_library->used = true;
  std::error_code error;
  m_library->endpoint.init_asio(error);
  if (error) {
    KELV_LOG_ERROR("Websocket client could not make its event loop: %s\n", error.message().c_str());
    return false;
  }
  m_library->initialised = true;
  m_library->reconnect_timer =
      std::make_unique<asio::steady_timer>(m_library->endpoint.get_io_service());
  if (!_create_connection()) schedule_reconnect();
  return true;
}

bool websocket_client::_create_connection() {
  if (m_current_port < m_first_port) {
    m_current_port = m_first_port;
  } else {
    const unsigned next = m_current_port + 1u;
    m_current_port = next > m_last_port ? m_first_port : static_cast<std::uint16_t>(next);
  }
  const std::string uri = "ws://127.0.0.1:" + std::to_string(m_current_port);
  std::error_code error;
  auto connection = m_library->endpoint.get_connection(uri, error);
  if (error || !connection) {
    KELV_LOG_ERROR("Websocket connection to %s could not be created: %s\n", uri.c_str(),
                   error.message().c_str());
    return false;
  }
  connection->set_open_handler([this](websocketpp::connection_hdl handle) {
    if (!m_library->refuse_unasked_subprotocol(handle)) on_open();
  });
  // Frames that came with a refused answer are still parsed from the library's buffer.
  connection->set_message_handler(
      [this](websocketpp::connection_hdl, endpoint_type::message_ptr message) {
        if (!m_library->refused) on_message(message->get_payload());
      });
  connection->set_close_handler([this](websocketpp::connection_hdl) {
    if (m_library->refused) {
      on_fail();
    } else {
      on_close();
    }
  });
  connection->set_fail_handler([this](websocketpp::connection_hdl) { on_fail(); });
  if (!m_subprotocol.empty()) connection->add_subprotocol(m_subprotocol, error);
  m_library->connection = connection->get_handle();
  m_library->refused = false;
  m_library->endpoint.connect(connection);
  return true;
}

void websocket_client::reconnect() {
  writer_lock_guard guard(*this);
  if (!_create_connection()) schedule_reconnect();
}

void websocket_client::schedule_reconnect() {
  auto* timer = m_library->reconnect_timer.get();
  if (!timer) return;
  timer->expires_after(m_reconnect_delay);
  timer->async_wait([this](const asio::error_code& error) {
    if (!error) reconnect();
  });
}

void websocket_client::on_open() {
  {
    writer_lock_guard guard(*this);
    m_connected = true;
  }
  if (m_on_open) m_on_open();
}

void websocket_client::on_message(const std::string& payload) {
  reader_lock_guard guard(*this);
  if (m_on_message) m_on_message(payload);
}

void websocket_client::on_close() { after_disconnect(m_on_close); }

void websocket_client::on_fail() { after_disconnect(m_on_fail); }

void websocket_client::after_disconnect(const event_callback& callback) {
  {
    writer_lock_guard guard(*this);
    m_connected = false;
  }
  if (callback) callback();
  writer_lock_guard guard(*this);
  schedule_reconnect();
}

}  // namespace kelv::util
