// The test server's listeners and connections on Boost.Asio, with OpenSSL for TLS and Beast's
// parser for requests. One request per connection; every answer says "Connection: close".
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "server.h"
#include "utils/string.h"

namespace kelv::test_server {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// Upper bound on one read and write of an unpaced file body, and the exact size of each block of
// an endless body.
constexpr std::size_t kChunk = 1 << 20;
// Caps both the bytes buffered while looking for the blank line and the parser's own header limit,
// so the two cannot disagree. A longer header fails the read and the connection closes without an
// answer.
constexpr std::size_t kHeaderLimit = 1 << 16;
// A client gets this long for its TLS handshake and request header.
constexpr auto kRequestTime = std::chrono::seconds(30);
// A proxy tunnel with no traffic either way for this long is closed.
constexpr auto kTunnelQuiet = std::chrono::seconds(30);
constexpr auto kUpstreamConnectTime = std::chrono::seconds(10);
// After an answer the server stops sending and waits this long for the client to close first, so
// that unread input cannot turn the close into a reset that loses the answer's end.
constexpr auto kLinger = std::chrono::seconds(10);
// A paced body goes out in this many pieces a second.
constexpr std::uint64_t kPacePieces = 100;

// Wall-clock time, because it goes into the log for comparison with other clocks. Deadlines and
// pacing use steady_clock instead, which clock adjustments do not move.
double epoch_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::string http_date() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  ::gmtime_r(&now, &parts);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
  return text;
}

// A JSON string of bytes taken as Latin-1, with everything outside printable ASCII escaped.
std::string json_string(const std::string& bytes) {
  std::string out = "\"";
  for (const unsigned char c : bytes) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    }
  }
  return out + "\"";
}

// The path of a request target without query or fragment (the script's key).
std::string target_path(std::string target) {
  const auto scheme = target.find("://");
  if (scheme != std::string::npos && target.find_first_of("/?#") > scheme) {
    const auto path = target.find_first_of("/?#", scheme + 3);
    target = path == std::string::npos ? "" : target.substr(path);
  }
  return target.substr(0, target.find_first_of("?#"));
}

// The file below `folder` that a request path names: percent-decoded, "." and ".." resolved
// within the folder, so no path leads out of it.
std::string file_below(const std::string& folder, const std::string& path) {
  // Decoding comes before splitting, so an encoded dot or slash is treated like a literal one:
  // "%2e%2e" is resolved as "..". A percent sign without two hex digits after it stays as it is.
  std::string decoded;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%' && i + 2 < path.size() &&
        std::isxdigit(static_cast<unsigned char>(path[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(path[i + 2]))) {
      decoded += utils::string::DecodeHex(path.substr(i + 1, 2));
      i += 2;
    } else {
      decoded += path[i];
    }
  }
  std::vector<std::string> parts;
  std::size_t from = 0;
  while (from <= decoded.size()) {
    auto end = decoded.find('/', from);
    if (end == std::string::npos) end = decoded.size();
    const std::string part = decoded.substr(from, end - from);
    // Going up from the top is a no-op, which keeps the result under the folder: "/a/../../b"
    // pushes a, pops it, ignores the second "..", and ends as folder + "/b".
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    from = end + 1;
  }
  std::string file = folder;
  for (const auto& part : parts) file += "/" + part;
  return file;
}

// "bytes=FIRST-[LAST]", the only form served as a range; false for anything else.
bool parse_range(const std::string& text, std::uint64_t& first,
                 std::optional<std::uint64_t>& last) {
  const std::string prefix = "bytes=";
  if (text.rfind(prefix, 0) != 0) return false;
  const auto dash = text.find('-', prefix.size());
  // A dash straight after the prefix is the suffix form, such as "bytes=-500", which is rejected
  // here. A list such as "bytes=0-1,5-6" fails later, at the comma. Order is not checked, so
  // "bytes=9-5" passes and serve_get() answers it with 416.
  if (dash == std::string::npos || dash == prefix.size()) return false;
  const auto digits = [](const std::string& s, std::uint64_t& value) {
    value = 0;
    for (const char c : s) {
      if (c < '0' || c > '9') return false;
      // Numbers too large for 64 bits stick at UINT64_MAX instead of wrapping to a small offset.
      // The threshold leaves room for a last digit of 9, and once the maximum is reached each
      // further digit keeps it there.
      value = value > (UINT64_MAX - 9) / 10 ? UINT64_MAX : value * 10 + (c - '0');
    }
    return true;
  };
  if (!digits(text.substr(prefix.size(), dash - prefix.size()), first)) return false;
  const std::string tail = text.substr(dash + 1);
  last.reset();
  if (tail.empty()) return true;
  std::uint64_t value = 0;
  if (!digits(tail, value)) return false;
  last = value;
  return true;
}

struct listener;

// What all connections share: the settings, the ports, how far each script list has been played,
// the log, and when the last request came.
struct server_state {
  // Held by reference, so the options must outlive this object.
  const options& settings;
  // Run by one thread in serve(), so handlers never overlap and the members here need no locks.
  asio::io_context io;
  std::map<std::string, int> ports;
  // Counts the requests that have matched each script key. The counts belong to the server and not
  // to a connection, since a connection carries a single request.
  std::map<std::string, std::size_t> played;
  // Negative means no log is kept, and log() then does nothing.
  int log_fd = -1;
  // Compared with the idle limit in watch_limits(). New requests and tunnel traffic move it
  // forward; sending a long body does not.
  std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();

  explicit server_state(const options& s) : settings(s) {}

  void touch() { last_activity = std::chrono::steady_clock::now(); }

  // Picks the scripted behaviour for one request and uses it up. A key of listener name, space and
  // path wins over the bare path, whose count all listeners without such a key share. With two
  // entries listed, requests one and two get them and the third gets a default fault; an exhausted
  // listener key does not fall back to the bare path's list.
  fault next_fault(const std::string& listener_name, const std::string& path) {
    for (const std::string& key : {listener_name + " " + path, path}) {
      const auto found = settings.script.find(key);
      if (found == settings.script.end()) continue;
      const std::size_t n = played[key]++;
      return n < found->second.size() ? found->second[n] : fault{};
    }
    return {};
  }

  // Replaces each "{name}" by that listener's port, so a script can name ports that are only known
  // once the server has bound them. The search resumes at the inserted digits, which cannot start
  // a new mark, so the loop ends.
  std::string with_ports(std::string text) const {
    for (const auto& [name, port] : ports) {
      const std::string mark = "{" + name + "}";
      for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at)) {
        text.replace(at, mark.size(), std::to_string(port));
      }
    }
    return text;
  }

  void log(const std::string& line) {
    if (log_fd < 0) return;
    // One write per line, so a reader never sees half an entry.
    if (::write(log_fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      std::cerr << "kelv_test_server: cannot write the log " << settings.log << "\n";
    }
  }
};

// One bound port. Accept handlers and connections keep references to it, so it must stay at the
// same address while the server runs. The acceptor is null for a noaccept listener, and tls is set
// only for the kinds that start with "tls".
struct listener {
  std::string name;
  std::string kind;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::unique_ptr<ssl::context> tls;
  std::vector<int> held;  // a noaccept listener's socket and the connections that fill it
};

// One client connection, from handshake to close. It has no owner besides its pending handlers:
// each holds a shared_ptr, and the object dies when the last one has run. A GET goes through
// read_request(), on_request() and serve_get() to answer(), send_file() or send_endless(), and
// then finish(); a CONNECT goes through open_tunnel() and relay() to end_tunnel().
class connection : public std::enable_shared_from_this<connection> {
 public:
  connection(server_state& state, listener& where, tcp::socket socket)
      : m_state(state),
        m_listener(where),
        m_socket(std::move(socket)),
        m_timer(state.io),
        m_body_timer(state.io) {
    if (where.tls) m_tls = std::make_unique<ssl::stream<tcp::socket&>>(m_socket, *where.tls);
  }

  // Kept apart from the constructor because shared_from_this() works only once a shared_ptr owns
  // the object. One timer covers handshake and header together; cancelling it later gives its
  // handler an error, which is ignored.
  void start() {
    m_timer.expires_after(kRequestTime);
    m_timer.async_wait([self = shared_from_this()](error_code ec) {
      if (!ec) self->close();
    });
    if (!m_tls) return read_request();
    m_tls->async_handshake(ssl::stream_base::server, [self = shared_from_this()](error_code ec) {
      if (ec) return self->close();
      self->read_request();
    });
  }

 private:
  // Runs `op` on the stream the request came on: TLS or the bare socket.
  template <class Op>
  void on_stream(Op&& op) {
    if (m_tls)
      op(*m_tls);
    else
      op(m_socket);
  }

  // Keeps the connection alive until the write completes, which is why callers can pass
  // continuations that capture a bare `this`. Only the buffer descriptors are copied, so the bytes
  // must live in members or static storage until then.
  template <class Then>
  void write(const std::vector<asio::const_buffer>& buffers, Then then) {
    on_stream([&](auto& stream) {
      asio::async_write(
          stream, buffers,
          [self = shared_from_this(), then](error_code ec, std::size_t n) mutable { then(ec, n); });
    });
  }

  void read_request() {
    // Taken after the TLS handshake, so the logged start does not include it.
    m_start = epoch_seconds();
    m_state.touch();
    on_stream([&](auto& stream) {
      asio::async_read_until(
          stream, asio::dynamic_buffer(m_input, kHeaderLimit), "\r\n\r\n",
          [self = shared_from_this()](error_code ec, std::size_t n) { self->on_request(ec, n); });
    });
  }

  // `size` counts the header including its blank line. m_input may already hold bytes beyond it,
  // which matter only to a tunnel.
  void on_request(error_code ec, std::size_t size) {
    if (ec) return close();
    m_timer.cancel();
    const std::string header = m_input.substr(0, size);
    std::size_t from = header.find("\r\n");
    const std::string request_line = header.substr(0, from);
    from += 2;
    while (from < header.size()) {
      const auto end = header.find("\r\n", from);
      // The blank line that ends the header shows up as end == from and is skipped. "Host: a" is
      // stored as the client sent it, without the line end, so the log shows the raw spelling and
      // order.
      if (end > from) m_lines.push_back(header.substr(from, end - from));
      from = end + 2;
    }
    // Set from the raw line before parsing, because write_log() skips a request without a method
    // and a malformed request should still be logged with its 400.
    m_method = request_line.substr(0, request_line.find(' '));
    http::request_parser<http::empty_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());  // bodies are never read
    error_code parse_error;
    parser.put(asio::buffer(header), parse_error);
    if (!parser.is_header_done()) {
      const auto space = request_line.find(' ');
      // Takes the text between the first two spaces. Without a second space the computed length is
      // huge and substr stops at the end of the line.
      if (space != std::string::npos)
        m_target = request_line.substr(space + 1, request_line.find(' ', space + 1) - space - 1);
      return answer_error(400);
    }
    const auto& request = parser.get();
    m_method = std::string(request.method_string());
    m_target = std::string(request.target());
    m_range = std::string(request[http::field::range]);
    // A connect listener serves nothing but CONNECT, and the other kinds refuse it. Methods
    // besides GET and CONNECT get 501 on either sort, since that test comes before the listener's
    // kind is looked at for GET.
    if (m_method == "CONNECT") {
      if (m_listener.kind != "connect") return answer_error(405);
      return open_tunnel(size);
    }
    if (m_method != "GET") return answer_error(501);
    if (m_listener.kind == "connect") return answer_error(405);
    serve_get();
  }

  std::string head(int status, const std::vector<std::pair<std::string, std::string>>& fields,
                   const std::string& reason = "") {
    // Remembered here for the log, so each answer has to build its head before write_log() runs.
    m_status = status;
    std::string text = "HTTP/1.1 " + std::to_string(status) + " ";
    text += reason.empty() ? std::string(http::obsolete_reason(static_cast<http::status>(status)))
                           : reason;
    text += "\r\nServer: KelvTestServer\r\nDate: " + http_date() + "\r\n";
    for (const auto& [name, value] : fields) text += name + ": " + value + "\r\n";
    return text + "\r\n";
  }

  // A whole answer at once: the head and a short body.
  void answer(int status, std::vector<std::pair<std::string, std::string>> fields,
              std::string body) {
    // The length must be read before the body is moved into m_text. Head and text are members
    // because the asynchronous write still reads them after this function returns.
    fields.emplace_back("Content-Length", std::to_string(body.size()));
    fields.emplace_back("Connection", "close");
    m_head = head(status, fields);
    m_text = std::move(body);
    // Logged before the bytes go out: a client that has read the whole answer finds the request
    // in the log already.
    m_sent += m_text.size();
    write_log();
    write({asio::buffer(m_head), asio::buffer(m_text)},
          [this](error_code ec, std::size_t) { finish(!ec); });
  }

  void answer_error(int status) {
    answer(status, {{"Content-Type", "text/plain"}},
           std::to_string(status) + " " +
               std::string(http::obsolete_reason(static_cast<http::status>(status))) + "\n");
  }

  void serve_get() {
    const std::string path = target_path(m_target);
    // Uses up a script entry even when the file turns out not to exist. A scripted status replaces
    // the whole answer, then endless is considered, and the remaining settings only alter how a
    // file is sent.
    m_fault = m_state.next_fault(m_listener.name, path);
    if (m_fault.status) {
      std::vector<std::pair<std::string, std::string>> fields;
      if (m_fault.location) fields.emplace_back("Location", m_state.with_ports(*m_fault.location));
      return answer(*m_fault.status, std::move(fields), m_fault.body);
    }
    if (m_fault.endless) {
      // No Content-Length is given, so for the client the body ends only when the connection does.
      m_head = head(200, {{"Connection", "close"}});
      return write({asio::buffer(m_head)}, [this](error_code ec, std::size_t) {
        if (ec) return finish(false);
        send_endless();
      });
    }
    const std::string file = file_below(m_state.settings.folder, path);
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return answer_error(404);
    m_file = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (m_file < 0) return answer_error(404);
    const std::uint64_t size = static_cast<std::uint64_t>(info.st_size);
    std::uint64_t first = 0;
    // For an empty file this wraps to the maximum. The length below therefore tests for size 0
    // first, and any valid range on an empty file ends in 416 because first >= 0 holds.
    std::uint64_t last = size - 1;
    int status = 200;
    std::optional<std::uint64_t> wanted_last;
    if (!m_range.empty() && !m_fault.ignore_range && parse_range(m_range, first, wanted_last)) {
      if (wanted_last) last = std::min(*wanted_last, size - 1);
      if (first >= size || first > last) {
        return answer(416, {{"Content-Range", "bytes */" + std::to_string(size)}}, "");
      }
      status = 206;
    }
    // parse_range() may have stored a start before it rejected the rest, as with "bytes=5-x"; the
    // full file must still be sent from 0.
    if (status == 200) first = 0;
    const std::uint64_t length = size == 0 ? 0 : last - first + 1;
    std::vector<std::pair<std::string, std::string>> fields;
    if (status == 206) {
      fields.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" +
                                               std::to_string(last) + "/" + std::to_string(size));
    }
    // Only the announced length changes, not what is sent: with 100 bytes and extra_length 5 the
    // head promises 105 and the body stops at 100.
    fields.emplace_back("Content-Length",
                        std::to_string(static_cast<std::int64_t>(length) + m_fault.extra_length));
    fields.emplace_back("Connection", "close");
    m_offset = first;
    m_left = length;
    // m_left becomes the number of bytes that will really go out, while the head keeps the uncut
    // length. Both cuts may apply, and the smaller one wins.
    if (m_fault.close_after) m_left = std::min(m_left, *m_fault.close_after);
    if (m_fault.stall_after) m_left = std::min(m_left, *m_fault.stall_after);
    m_head = head(status, fields);
    // An empty body has no last piece for send_file() to log ahead of, so it is logged before the
    // head. When the client is left waiting for more, the entry is written at finish() instead.
    if (m_left == 0 && !m_fault.stall_after && m_fault.extra_length <= 0) write_log();
    write({asio::buffer(m_head)}, [this](error_code ec, std::size_t) {
      if (ec) return finish(false);
      m_body_start = std::chrono::steady_clock::now();
      send_file();
    });
  }

  // Sends one piece and is called again from that write's handler, directly or after a timer,
  // until m_left is 0. Only one write is in flight, so m_buffer can be reused for each piece.
  void send_file() {
    if (m_left == 0) return file_sent();
    std::uint64_t piece = kChunk;
    if (m_fault.trickle) {
      piece = m_fault.trickle;
    } else if (m_fault.pace) {
      // A pace of 1000 gives pieces of 10 bytes. Below 100 the division gives 0, so at least one
      // byte is sent and paced_due() alone keeps the rate.
      piece = std::max<std::uint64_t>(1, m_fault.pace / kPacePieces);
    }
    const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(m_left, piece));
    if (m_buffer.size() < step) m_buffer.resize(step);
    const ssize_t n = ::pread(m_file, m_buffer.data(), step, static_cast<off_t>(m_offset));
    // The file may have become shorter since stat(), or the read may fail; the body then ends
    // early, below the announced length.
    if (n <= 0) return file_sent();
    // The last piece of a complete answer: logged before it goes out, as answer() does.
    if (static_cast<std::uint64_t>(n) == m_left && !m_fault.stall_after && !m_fault.close_after &&
        m_fault.extra_length <= 0) {
      // Counts the piece only for the log entry. With 90 bytes sent and 10 to go the entry says
      // 100, the count returns to 90, and the write handler brings it to 100 again.
      m_sent += static_cast<std::uint64_t>(n);
      write_log();
      m_sent -= static_cast<std::uint64_t>(n);
    }
    write({asio::buffer(m_buffer.data(), static_cast<std::size_t>(n))},
          [this](error_code ec, std::size_t sent) {
            m_sent += sent;
            m_offset += sent;
            m_left -= sent;
            if (ec) return finish(false);
            // No wait follows the last piece, so a slowed body ends as soon as its final bytes are
            // written.
            if ((!m_fault.trickle && !m_fault.pace) || m_left == 0) return send_file();
            if (m_fault.trickle) {
              // Trickle waits a full second after each finished write, so delays add up, unlike
              // with the pace below.
              m_body_timer.expires_after(std::chrono::seconds(1));
            } else {
              m_body_timer.expires_at(paced_due());
            }
            m_body_timer.async_wait([self = shared_from_this()](error_code timer_error) {
              if (timer_error) return self->finish(false);
              self->send_file();
            });
          });
  }

  // When the next piece of a paced body is due: once the body sent so far has taken its time at
  // the rate, counted from the body's start, so a late piece is made up rather than carried.
  std::chrono::steady_clock::time_point paced_due() const {
    // At a pace of 1000 with 500 bytes sent the next piece is due 0.5 seconds after m_body_start.
    // If that moment has passed, the timer fires at once.
    const std::chrono::duration<double> taken(static_cast<double>(m_sent) /
                                              static_cast<double>(m_fault.pace));
    return m_body_start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(taken);
  }

  // Reached when m_left is 0 or the file has no more to give. Without a stall the request is
  // finished as whole, even if close_after cut the body short.
  void file_sent() {
    if (!m_fault.stall_after) return finish(true);
    // Stalled: nothing more is sent; the connection lasts until the client gives up.
    m_socket.async_wait(tcp::socket::wait_read,
                        [self = shared_from_this()](error_code ec) { self->wait_for_close(ec); });
  }

  // Reads straight from the descriptor, also under TLS, since the bytes are thrown away and only
  // the end matters. Data, EAGAIN and EINTR mean the client is still there and the wait is
  // renewed; a result of 0 or another error ends the request.
  void wait_for_close(error_code ec) {
    if (!ec) {
      const ssize_t n =
          ::recv(m_socket.native_handle(), m_drain.data(), m_drain.size(), MSG_DONTWAIT);
      if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR))) {
        m_socket.async_wait(tcp::socket::wait_read,
                            [self = shared_from_this()](error_code e) { self->wait_for_close(e); });
        return;
      }
    }
    finish(false);
  }

  void send_endless() {
    // Shared by all connections, so each endless answer needs no block of its own. Being static,
    // it also outlives any write that uses it.
    static const std::string block(kChunk, 'x');
    write({asio::buffer(block)}, [this](error_code ec, std::size_t sent) {
      // Added before the error check because a failed write may still have sent part of the block.
      // A write error is the only way out of this cycle.
      m_sent += sent;
      if (ec) return finish(false);
      send_endless();
    });
  }

  void open_tunnel(std::size_t header_size) {
    // A client may send tunnel data without waiting for the answer; whatever arrived with the
    // header is kept for the upstream.
    m_pending = m_input.substr(header_size);
    const std::string& target = m_target;
    // The last colon separates the port, so "[a:b]:80" splits into "[a:b]" and "80", and the
    // brackets are then removed for the resolver.
    const auto colon = target.rfind(':');
    std::string host = colon == std::string::npos ? "" : target.substr(0, colon);
    if (host.size() > 1 && host.front() == '[' && host.back() == ']')
      host = host.substr(1, host.size() - 2);
    const std::string port = colon == std::string::npos ? "" : target.substr(colon + 1);
    m_upstream = std::make_unique<tcp::socket>(m_state.io);
    m_resolver = std::make_unique<tcp::resolver>(m_state.io);
    // One deadline for resolving and connecting together. On expiry it answers nothing itself:
    // cancelling and closing make the pending operation fail, and that handler sends the 502.
    m_timer.expires_after(kUpstreamConnectTime);
    m_timer.async_wait([self = shared_from_this()](error_code ec) {
      if (!ec) {
        self->m_resolver->cancel();
        error_code ignored;
        self->m_upstream->close(ignored);
      }
    });
    m_resolver->async_resolve(
        host, port,
        [self = shared_from_this()](error_code ec, const tcp::resolver::results_type& results) {
          if (ec) {
            self->m_timer.cancel();
            return self->answer_error(502);
          }
          asio::async_connect(*self->m_upstream, results,
                              [self](error_code connect_error, const tcp::endpoint&) {
                                self->m_timer.cancel();
                                if (connect_error) return self->answer_error(502);
                                self->tunnel_established();
                              });
        });
  }

  // Uses m_socket directly because connect listeners have no TLS. Relaying starts only after the
  // answer and the pending bytes are written, which keeps the client's bytes in order.
  void tunnel_established() {
    m_head = head(200, {}, "Connection established");
    asio::async_write(
        m_socket, asio::buffer(m_head), [self = shared_from_this()](error_code ec, std::size_t) {
          if (ec) return self->end_tunnel();
          // Bytes the client sent before the answer go ahead of the rest.
          asio::async_write(*self->m_upstream, asio::buffer(self->m_pending),
                            [self](error_code pending_error, std::size_t) {
                              if (pending_error) return self->end_tunnel();
                              self->quiet_watch();
                              self->relay(self->m_socket, *self->m_upstream, self->m_up);
                              self->relay(*self->m_upstream, self->m_socket, self->m_down);
                            });
        });
  }

  // Setting a new expiry cancels the previous wait, whose handler gets an error and does nothing,
  // so each call restarts the quiet period.
  void quiet_watch() {
    m_timer.expires_after(kTunnelQuiet);
    m_timer.async_wait([self = shared_from_this()](error_code ec) {
      if (!ec) self->end_tunnel();
    });
  }

  // Handles one direction. The next read starts only after the buffer has been written in full, so
  // a slow receiver holds back its sender. The references point into this connection, which `self`
  // keeps alive. An end or error on one side closes both.
  void relay(tcp::socket& from, tcp::socket& to, std::array<char, 65536>& buffer) {
    from.async_read_some(asio::buffer(buffer), [self = shared_from_this(), &from, &to, &buffer](
                                                   error_code ec, std::size_t n) {
      if (ec || self->m_tunnel_over) return self->end_tunnel();
      self->m_state.touch();
      self->quiet_watch();
      asio::async_write(to, asio::buffer(buffer.data(), n),
                        [self, &from, &to, &buffer](error_code write_error, std::size_t) {
                          if (write_error || self->m_tunnel_over) return self->end_tunnel();
                          self->relay(from, to, buffer);
                        });
    });
  }

  void end_tunnel() {
    // Both directions and the quiet timer can end up here, and closing the sockets makes the other
    // pending operations fail and call it again; only the first call acts.
    if (m_tunnel_over) return;
    m_tunnel_over = true;
    m_timer.cancel();
    error_code ignored;
    m_upstream->close(ignored);
    write_log();
    close();
  }

  void write_log() {
    // Writes at most one entry per connection. The flag lets answer() and send_file() log early
    // while finish() still calls this every time.
    if (m_logged || m_method.empty()) return;
    m_logged = true;
    std::string line = "{\"listener\": " + json_string(m_listener.name) +
                       ", \"method\": " + json_string(m_method) +
                       ", \"target\": " + json_string(m_target) + ", \"headers\": [";
    for (std::size_t i = 0; i < m_lines.size(); ++i) {
      if (i) line += ", ";
      line += json_string(m_lines[i]);
    }
    line += "], \"tls\": ";
    line += m_tls ? json_string(::SSL_get_version(m_tls->native_handle())) : "null";
    char times[96];
    // The end is the time of logging, which for a complete answer lies just before its last bytes
    // are sent.
    std::snprintf(times, sizeof times, ", \"start\": %.6f, \"end\": %.6f}\n", m_start,
                  epoch_seconds());
    line += ", \"status\": " + std::to_string(m_status) + ", \"bytes\": " + std::to_string(m_sent) +
            times;
    m_state.log(line);
  }

  // The request is over: logged, then the connection closes (gently when the answer went out
  // whole).
  void finish(bool whole) {
    write_log();
    if (m_file >= 0) {
      ::close(m_file);
      m_file = -1;
    }
    // After a failure or a stall there is no answer's end left to protect, so the socket closes at
    // once.
    if (!whole) return close();
    error_code ignored;
    m_socket.shutdown(tcp::socket::shutdown_send, ignored);
    m_timer.expires_after(kLinger);
    m_timer.async_wait([self = shared_from_this()](error_code ec) {
      if (!ec) self->close();
    });
    drain();
  }

  // Discards input until the client closes or the linger timer closes the socket; either gives the
  // read an error and ends the loop. It reads below TLS because nothing needs decrypting.
  void drain() {
    m_socket.async_read_some(asio::buffer(m_drain),
                             [self = shared_from_this()](error_code ec, std::size_t) {
                               if (ec) return self->close();
                               self->drain();
                             });
  }

  // May be called repeatedly: the second cancel and close do nothing, and m_file is reset to -1 so
  // its descriptor is not closed twice. Pending handlers then finish with errors and release the
  // object. It writes no log entry, so callers that want one must log first.
  void close() {
    m_timer.cancel();
    m_body_timer.cancel();
    error_code ignored;
    m_socket.close(ignored);
    if (m_file >= 0) {
      ::close(m_file);
      m_file = -1;
    }
  }

  server_state& m_state;
  listener& m_listener;
  // Declared before m_tls, which refers to it, so that the TLS stream is destroyed first.
  tcp::socket m_socket;
  std::unique_ptr<ssl::stream<tcp::socket&>> m_tls;
  // Serves one stage at a time: request deadline, upstream connect, tunnel quiet time, or linger.
  // Each new stage replaces the wait of the one before.
  asio::steady_timer m_timer;
  asio::steady_timer m_body_timer;
  std::string m_input;
  // The request.
  std::string m_method;
  std::string m_target;
  std::string m_range;
  std::vector<std::string> m_lines;
  double m_start = 0;
  // The answer.
  fault m_fault;
  int m_status = 0;
  // Body bytes only; neither heads nor tunnel traffic are counted. paced_due() relies on it as
  // well as the log.
  std::uint64_t m_sent = 0;
  bool m_logged = false;
  std::string m_head;
  std::string m_text;
  int m_file = -1;
  std::uint64_t m_offset = 0;
  std::uint64_t m_left = 0;
  std::chrono::steady_clock::time_point m_body_start;
  std::vector<char> m_buffer;
  std::array<char, 4096> m_drain{};
  // A proxy tunnel.
  std::string m_pending;
  std::unique_ptr<tcp::resolver> m_resolver;
  std::unique_ptr<tcp::socket> m_upstream;
  // Each direction has its own buffer because both relays are in progress at the same time.
  std::array<char, 65536> m_up{};
  std::array<char, 65536> m_down{};
  bool m_tunnel_over = false;
};

// Keeps one accept pending per listener and renews it even after an error, so a failed accept does
// not stop the port. The new connection survives this statement through the handlers that start()
// registers.
void accept_next(server_state& state, listener& where) {
  where.acceptor->async_accept([&state, &where](error_code ec, tcp::socket socket) {
    if (!ec) std::make_shared<connection>(state, where, std::move(socket))->start();
    accept_next(state, where);
  });
}

// Kind "tls" allows 1.2 and anything newer, "tls13" raises the minimum to 1.3, and "tls12" sets
// minimum and maximum to 1.2. A certificate or key that cannot be loaded throws, which serve()
// reports before it exits.
std::unique_ptr<ssl::context> tls_context(const options& settings, const std::string& kind) {
  auto context = std::make_unique<ssl::context>(ssl::context::tls_server);
  context->use_certificate_chain_file(settings.certificate);
  context->use_private_key_file(settings.key, ssl::context::pem);
  SSL_CTX* native = context->native_handle();
  ::SSL_CTX_set_min_proto_version(native, kind == "tls13" ? TLS1_3_VERSION : TLS1_2_VERSION);
  if (kind == "tls12") ::SSL_CTX_set_max_proto_version(native, TLS1_2_VERSION);
  return context;
}

// A listener whose backlog is full: connections to it never complete.
void fill_backlog(listener& where, const asio::ip::address& address, int& port) {
  const int family = address.is_v6() ? AF_INET6 : AF_INET;
  const tcp::endpoint any(address, 0);
  const int socket = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket < 0 || ::bind(socket, any.data(), static_cast<socklen_t>(any.size())) != 0 ||
      ::listen(socket, 0) != 0) {
    throw std::runtime_error("cannot listen on " + address.to_string());
  }
  where.held.push_back(socket);
  // The socket was bound to port 0, so the system chose the port and it has to be asked for before
  // the fillers can connect to it.
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  ::getsockname(socket, reinterpret_cast<sockaddr*>(&bound), &length);
  tcp::endpoint endpoint;
  std::memcpy(endpoint.data(), &bound, length);
  port = endpoint.port();
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, since a connect to a full queue would otherwise hang here. Its result is
    // ignored: an unfinished attempt is expected.
    const int filler = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ::connect(filler, endpoint.data(), static_cast<socklen_t>(endpoint.size()));
    where.held.push_back(filler);
  }
  // Gives the fillers time to take their places before the port is announced.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

// Checks every 200 ms instead of setting an exact timer, so the process may outlive a limit by
// about that long. The references are to locals of serve(), which stays inside run() meanwhile.
void watch_limits(server_state& state, asio::steady_timer& timer,
                  std::chrono::steady_clock::time_point begun) {
  timer.expires_after(std::chrono::milliseconds(200));
  timer.async_wait([&state, &timer, begun](error_code) {
    using seconds = std::chrono::duration<double>;
    const auto now = std::chrono::steady_clock::now();
    if (seconds(now - state.last_activity).count() > state.settings.idle ||
        seconds(now - begun).count() > state.settings.total) {
      // _exit() skips destructors and stdio flushing, hence the explicit flush. Log entries need
      // none, as they are written directly to the descriptor.
      std::fflush(stdout);
      ::_exit(0);
    }
    watch_limits(state, timer, begun);
  });
}

}  // namespace

// Binds all listeners first, then prints their ports as the first line of output, then serves. A
// failure during setup prints a message and returns 1 with nothing on standard output.
int serve(const options& settings) {
  ::signal(SIGPIPE, SIG_IGN);
  server_state state(settings);
  std::vector<std::unique_ptr<listener>> listeners;
  try {
    if (!settings.log.empty()) {
      state.log_fd = ::open(settings.log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (state.log_fd < 0) throw std::runtime_error("cannot open the log " + settings.log);
    }
    for (const auto& wanted : settings.listeners) {
      // Allocated separately so that its address stays the same when the vector grows; accept
      // handlers keep references to it.
      auto where = std::make_unique<listener>();
      where->name = wanted.name;
      where->kind = wanted.kind;
      const auto address = asio::ip::make_address(wanted.address);
      int port = 0;
      if (wanted.kind == "noaccept") {
        fill_backlog(*where, address, port);
      } else if (wanted.kind == "tls" || wanted.kind == "tls13" || wanted.kind == "tls12" ||
                 wanted.kind == "plain" || wanted.kind == "connect") {
        if (wanted.kind.rfind("tls", 0) == 0) where->tls = tls_context(settings, wanted.kind);
        where->acceptor = std::make_unique<tcp::acceptor>(state.io);
        // Port 0 lets the system pick a free port, which is read back after binding.
        const tcp::endpoint endpoint(address, 0);
        where->acceptor->open(endpoint.protocol());
        where->acceptor->set_option(tcp::acceptor::reuse_address(true));
        where->acceptor->bind(endpoint);
        where->acceptor->listen();
        port = where->acceptor->local_endpoint().port();
      } else {
        throw std::runtime_error("unknown listener kind \"" + wanted.kind + "\" for " +
                                 wanted.name);
      }
      state.ports[wanted.name] = port;
      listeners.push_back(std::move(where));
    }
  } catch (const std::exception& e) {
    std::cerr << "kelv_test_server: " << e.what() << "\n";
    return 1;
  }
  // Accepting starts only after all listeners are set up, so the port table is complete before
  // with_ports() can be used by a request.
  for (auto& where : listeners) {
    if (where->acceptor) accept_next(state, *where);
  }
  asio::steady_timer limits(state.io);
  watch_limits(state, limits, std::chrono::steady_clock::now());

  std::string first_line;
  if (settings.named) {
    std::set<std::string> named;
    for (const auto& wanted : settings.listeners) {
      // A repeated name has a single entry in the port table, that of its last listener, and is
      // printed once so the JSON object has no duplicate keys. Two listeners might give {"a":
      // 41000, "b": 41001}.
      if (!named.insert(wanted.name).second) continue;
      first_line += first_line.empty() ? "{" : ", ";
      first_line += json_string(wanted.name) + ": " + std::to_string(state.ports[wanted.name]);
    }
    first_line += "}";
  } else {
    first_line = std::to_string(state.ports["server"]);
  }
  std::printf("%s\n", first_line.c_str());
  // Output to a pipe is buffered in blocks, so without this a waiting reader would not see the
  // ports while the server runs.
  std::fflush(stdout);

  // watch_limits() always leaves a timer pending, so run() does not run out of work; the process
  // normally ends through the _exit() there.
  state.io.run();
  return 0;
}

}  // namespace kelv::test_server
