/*
 * Frames JSON objects as newline-terminated lines over a Unix stream socket and pairs passed
 * descriptors with the lines that announce them. fill() moves received bytes into m_buffer and
 * descriptors into m_descriptors; take_line() cuts one line off the front and, if it is marked,
 * takes the oldest descriptor. The receiving methods try the buffer before they read, since one
 * read may bring several lines.
 */
#include "compat/launchd/channel.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

#include "compat/core/host.h"

namespace kelv::compat::launchd {

namespace {

// A line longer than this is not a request of ours.
constexpr std::size_t kMaxLine = 1 << 20;

}  // namespace

std::string socket_path() { return host_path("/var/run/kelv-launchd.sock"); }

Channel::Channel(unique_fd socket) : m_socket(std::move(socket)) {}

std::optional<Channel> Channel::connect() {
  const std::string path = socket_path();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must fit with its terminating zero: 107 characters pass where sun_path holds 108
  // bytes, as on Linux.
  if (path.size() >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  unique_fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) return std::nullopt;
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return std::nullopt;
  }
  return Channel(std::move(socket));
}

bool Channel::send(const nlohmann::json& body, int attached) {
  nlohmann::json copy = body;
  if (attached >= 0) copy["descriptor"] = true;
  // dump() escapes newlines inside strings, so the one added here is the line's only raw newline.
  // Invalid UTF-8 is replaced instead of throwing.
  const std::string line =
      copy.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  std::size_t sent = 0;
  bool first = true;
  while (sent < line.size()) {
    iovec part{const_cast<char*>(line.data() + sent), line.size() - sent};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    // A stream socket may accept part of a line. The descriptor rides on the first part that goes
    // out and on no later one, or the receiver would queue duplicates; an interrupted call leaves
    // `first` set, so the retry attaches it again.
    if (first && attached >= 0) {
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      cmsghdr* header = CMSG_FIRSTHDR(&message);
      header->cmsg_level = SOL_SOCKET;
      header->cmsg_type = SCM_RIGHTS;
      header->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(header), &attached, sizeof(int));
    }
    const ssize_t n = ::sendmsg(m_socket.get(), &message, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
    first = false;
  }
  return true;
}

bool Channel::fill(bool block, bool& would_block) {
  would_block = false;
  char data[4096];
  iovec part{data, sizeof data};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = ::recvmsg(m_socket.get(), &message, MSG_CMSG_CLOEXEC | (block ? 0 : MSG_DONTWAIT));
  } while (n < 0 && errno == EINTR);
  // Having nothing to read counts as success with would_block set, which tells it apart from a
  // closed stream.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    would_block = true;
    return true;
  }
  if (n <= 0) return false;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
    // cmsg_len includes the header, so it is taken off first: 8 bytes of payload are two 4-byte
    // descriptors.
    const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
      m_descriptors.emplace_back(fd);
    }
  }
  m_buffer.append(data, static_cast<std::size_t>(n));
  // An unfinished line above 1 MiB fails, but a buffer above it that holds a newline passes,
  // because take_line() can still shorten it.
  return m_buffer.size() <= kMaxLine || m_buffer.find('\n') != std::string::npos;
}

std::optional<Message> Channel::take_line() {
  const std::size_t end = m_buffer.find('\n');
  if (end == std::string::npos) return std::nullopt;
  Message message;
  message.body = nlohmann::json::parse(m_buffer.substr(0, end), nullptr, false);
  m_buffer.erase(0, end + 1);
  // Text that does not parse is no object either; the null body tells the callers that a line was
  // used up but was bad.
  if (!message.body.is_object()) {
    message.body = nullptr;
    return message;
  }
  // A line that says so carries the next descriptor received.
  if (message.body.value("descriptor", false) && !m_descriptors.empty()) {
    message.descriptor = std::move(m_descriptors.front());
    m_descriptors.pop_front();
  }
  return message;
}

std::optional<Message> Channel::receive() {
  for (;;) {
    if (auto line = take_line()) {
      if (line->body.is_null()) return std::nullopt;
      return line;
    }
    bool would_block = false;
    if (!fill(true, would_block)) return std::nullopt;
  }
}

std::optional<Message> Channel::try_receive(bool& closed) {
  closed = false;
  for (;;) {
    if (auto line = take_line()) {
      // A bad line is skipped here, where receive() gives up.
      if (line->body.is_null()) continue;
      return line;
    }
    bool would_block = false;
    if (!fill(false, would_block)) {
      closed = true;
      return std::nullopt;
    }
    if (would_block) return std::nullopt;
  }
}

std::optional<Message> Channel::request(const nlohmann::json& body) {
  if (!send(body)) return std::nullopt;
  for (;;) {
    auto message = receive();
    if (!message) return std::nullopt;
    if (message->body.contains("event")) {
      m_events.push_back(std::move(*message));
      continue;
    }
    return message;
  }
}

}  // namespace kelv::compat::launchd
