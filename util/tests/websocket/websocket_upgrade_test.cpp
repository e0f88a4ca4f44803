#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/wait.h"
#include "websocket/websocket_client.h"
#include "websocket_test_support.h"

namespace {

using kelv::testing::recorded_client;
using kelv::testing::threaded_log_capture;
using kelv::testing::wait_for;
using kelv::util::websocket_client;

// What the peer sends right after each 101 answer, in the same write.
const std::string kPeerFrame = std::string("\x81\x09", 2) + "from peer";

// The Sec-WebSocket-Accept value for a request's key.
std::string accept_for(const std::string& key) {
  const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha1(), nullptr);
  unsigned char encoded[64];
  const int length = EVP_EncodeBlock(encoded, digest, static_cast<int>(size));
  return std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(length));
}

// A websocket peer written by hand on 127.0.0.1, so that its upgrade answers can be anything: it
// answers the n-th connection's request with the n-th answer and kPeerFrame, then records every
// byte the connection sends until the client goes. The first connection is answered at once,
// later ones once answer_the_rest() is called; connections past the last answer are not
// accepted. One thread of its own from construction to destruction.
class upgrade_peer {
 public:
  struct answer {
    std::string subprotocol;  // the Sec-WebSocket-Protocol header; none when empty
    bool right_accept;
  };
  struct connection {
    std::string after_request;  // every byte received after the request
    bool gone = false;          // the client closed it
  };

  explicit upgrade_peer(std::vector<answer> answers) : m_answers(std::move(answers)) {
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
        ::listen(m_listener, 8) == 0 &&
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &size) == 0 &&
        ::pipe2(m_wake, O_CLOEXEC) == 0) {
      m_port = ntohs(address.sin_port);
      m_thread = std::thread([this] { run(); });
    }
  }
  ~upgrade_peer() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_stopping = true;
    }
    m_go.notify_all();
    if (m_thread.joinable()) {
      ::close(m_wake[1]);
      m_thread.join();
      ::close(m_wake[0]);
    }
    ::close(m_listener);
  }
  upgrade_peer(const upgrade_peer&) = delete;
  upgrade_peer& operator=(const upgrade_peer&) = delete;

  // 0 when it could not listen.
  std::uint16_t port() const { return m_port; }
  std::vector<connection> connections() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connections;
  }
  void answer_the_rest() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_answer_the_rest = true;
    }
    m_go.notify_all();
  }

 private:
  void run() {
    for (std::size_t n = 0; n < m_answers.size() && readable(m_listener); ++n) {
      const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_connections.emplace_back();
        if (n > 0) m_go.wait(lock, [this] { return m_answer_the_rest || m_stopping; });
      }
      serve(fd, n);
      ::close(fd);
    }
  }

  void serve(int fd, std::size_t n) {
    std::string bytes;
    std::size_t end = std::string::npos;
    while (end == std::string::npos) {
      if (!receive(fd, &bytes)) return;
      end = bytes.find("\r\n\r\n");
    }
    const std::string request = bytes.substr(0, end + 4);
    record(n, [&](connection& c) { c.after_request = bytes.substr(end + 4); });
    const std::string header = "Sec-WebSocket-Key: ";
    const auto at = request.find(header) + header.size();
    const std::string key = request.substr(at, request.find("\r\n", at) - at);
    const answer& a = m_answers[n];
    std::string reply =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        accept_for(a.right_accept ? key : "another key") + "\r\n";
    if (!a.subprotocol.empty()) reply += "Sec-WebSocket-Protocol: " + a.subprotocol + "\r\n";
    reply += "\r\n" + kPeerFrame;
    if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(reply.size()))
      return;
    std::string more;
    while (receive(fd, &more)) {
      record(n, [&](connection& c) { c.after_request += more; });
      more.clear();
    }
    record(n, [](connection& c) { c.gone = true; });
  }

  // False once the client went or the peer is being destroyed.
  bool receive(int fd, std::string* bytes) {
    char buffer[4096];
    if (!readable(fd)) return false;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    bytes->append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  bool readable(int fd) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
    return ::poll(fds, 2, -1) > 0 && fds[1].revents == 0;
  }

  template <typename change>
  void record(std::size_t n, change&& c) {
    std::lock_guard<std::mutex> lock(m_mutex);
    c(m_connections[n]);
  }

  const std::vector<answer> m_answers;
  int m_listener = -1;
  int m_wake[2] = {-1, -1};
  std::uint16_t m_port = 0;
  mutable std::mutex m_mutex;
  std::condition_variable m_go;
  bool m_answer_the_rest = false;
  bool m_stopping = false;
  std::vector<connection> m_connections;
  std::thread m_thread;
};

// The payload of the one short masked binary frame `bytes` holds; "" unless it holds exactly one.
std::string binary_frame_payload(const std::string& bytes) {
  if (bytes.size() < 6 || static_cast<unsigned char>(bytes[0]) != 0x82) return "";
  const auto second = static_cast<unsigned char>(bytes[1]);
  const std::size_t length = second & 0x7fu;
  if (!(second & 0x80u) || length > 125 || bytes.size() != 6 + length) return "";
  std::string payload = bytes.substr(6);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] ^= bytes[2 + i % 4];
  return payload;
}

std::vector<std::string> whats(const recorded_client& client) {
  std::vector<std::string> result;
  for (const auto& e : client.events()) result.push_back(e.what);
  return result;
}

TEST(WebsocketUpgradeTest, FailsAnAnswerWithAnUnaskedSubprotocolAsAWrongAccept) {
  struct row {
    const char* name;
    std::string asked;
    upgrade_peer::answer first;
    bool refused;
    bool warned;  // the client's own warning, not the library's check of the accept value
  };
  const std::vector<row> rows{
      {"answers the asked subprotocol", "protobuf", {"protobuf", true}, false, false},
      {"answers no subprotocol", "protobuf", {"", true}, false, false},
      {"answers chat to protobuf", "protobuf", {"chat", true}, true, true},
      {"answers one when none was asked", "", {"protobuf", true}, true, true},
      {"answers a list holding the asked one", "protobuf", {"protobuf, chat", true}, true, true},
      {"answers a wrong accept value", "protobuf", {"protobuf", false}, true, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<upgrade_peer::answer> answers{r.first};
    // After a refusal the client tries again; this answer is one it takes.
    if (r.refused) answers.push_back({r.asked, true});
    upgrade_peer peer(answers);
    ASSERT_NE(peer.port(), 0);
    threaded_log_capture capture;
    recorded_client client;
    client->set_port(peer.port());
    client->set_subprotocol(r.asked, websocket_client::opcode::binary);
    client->start();

    std::vector<std::string> expected;
    if (r.refused) {
      // The peer accepts the next attempt and holds its answer while the refusal is looked at.
      wait_for([&] { return peer.connections().size() == 2 || client.count("open") > 0; });
      EXPECT_EQ(whats(client), std::vector<std::string>{"fail"});
      EXPECT_FALSE(client->send("refused"));
      const auto connections = peer.connections();
      ASSERT_FALSE(connections.empty());
      EXPECT_TRUE(connections[0].gone);
      EXPECT_EQ(connections[0].after_request.size(), 0u) << "written after the request";
      // Without the second attempt there is nothing more to see.
      if (connections.size() != 2) continue;
      peer.answer_the_rest();
      expected.push_back("fail");
    }
    ASSERT_TRUE(wait_for([&] { return client.messages().size() == 1; }));
    expected.insert(expected.end(), {"open", "message:from peer"});
    EXPECT_EQ(whats(client), expected);
    const std::string warning = "warning|Websocket peer on port " + std::to_string(peer.port()) +
                                " answered subprotocol \"" + r.first.subprotocol + "\"";
    EXPECT_EQ(capture.count_containing(warning), r.warned ? 1u : 0u);
    ASSERT_TRUE(client->send("sent"));
    const std::size_t opened = r.refused ? 1 : 0;
    EXPECT_TRUE(wait_for(
        [&] { return binary_frame_payload(peer.connections()[opened].after_request) == "sent"; }));
    client->stop();
  }
}

}  // namespace
