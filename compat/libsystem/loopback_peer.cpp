#include "compat/libsystem/loopback_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace kelv::compat::libsystem {
namespace {

// An IPv6 address (IPv4 ones in their mapped form) and a port in host order.
struct end_point {
  std::array<unsigned char, 16> address{};
  std::uint16_t port = 0;
  bool operator==(const end_point& other) const {
    return port == other.port && address == other.address;
  }
};

bool from_sockaddr(const sockaddr_storage& storage, end_point* out) {
  if (storage.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(storage);
    out->address.fill(0);
    out->address[10] = out->address[11] = 0xff;
    std::memcpy(out->address.data() + 12, &in.sin_addr, 4);
    out->port = ntohs(in.sin_port);
    return true;
  }
  if (storage.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(storage);
    std::memcpy(out->address.data(), &in6.sin6_addr, 16);
    out->port = ntohs(in6.sin6_port);
    return true;
  }
  return false;
}

// "0100007F:1F90" (tcp) or 32 hex digits and a port (tcp6). The kernel prints each 32-bit word
// of the address as the number it holds in memory, so the words are read back the same way.
bool parse_end_point(const std::string& text, end_point* out) {
  const auto colon = text.find(':');
  if (colon == std::string::npos || (colon != 8 && colon != 32)) return false;
  const std::size_t words = colon / 8;
  std::array<unsigned char, 16> bytes{};
  for (std::size_t i = 0; i < words; ++i) {
    std::uint32_t word = 0;
    try {
      std::size_t used = 0;
      word = static_cast<std::uint32_t>(std::stoul(text.substr(i * 8, 8), &used, 16));
      if (used != 8) return false;
    } catch (...) {
      return false;
    }
    std::memcpy(bytes.data() + (words == 1 ? 12 : i * 4), &word, 4);
  }
  if (words == 1) bytes[10] = bytes[11] = 0xff;
  unsigned long port = 0;
  try {
    std::size_t used = 0;
    port = std::stoul(text.substr(colon + 1), &used, 16);
    if (used != text.size() - colon - 1 || port > 0xffff) return false;
  } catch (...) {
    return false;
  }
  out->address = bytes;
  out->port = static_cast<std::uint16_t>(port);
  return true;
}

// The uid column of the entry of `table` whose ends are `local` and `remote`.
bool find_owner(const char* table, const end_point& local, const end_point& remote, uid_t* uid) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // column titles
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local_text, remote_text, state, queues, timer, retransmits;
    unsigned long owner = 0;
    if (!(fields >> slot >> local_text >> remote_text >> state >> queues >> timer >> retransmits >>
          owner)) {
      continue;
    }
    end_point entry_local, entry_remote;
    if (!parse_end_point(local_text, &entry_local) ||
        !parse_end_point(remote_text, &entry_remote)) {
      continue;
    }
    if (entry_local == local && entry_remote == remote) {
      *uid = static_cast<uid_t>(owner);
      return true;
    }
  }
  return false;
}

}  // namespace

int loopback_peer_uid(int fd, uid_t* uid) {
  sockaddr_storage ours{}, theirs{};
  socklen_t ours_length = sizeof ours, theirs_length = sizeof theirs;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ours), &ours_length) != 0) return -1;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &theirs_length) != 0) return -1;
  end_point local, remote;
  if (!from_sockaddr(ours, &local) || !from_sockaddr(theirs, &remote)) {
    errno = ENOTCONN;
    return -1;
  }
  // The peer's socket sees our ends swapped; an IPv6 listener lists an IPv4 client's connection
  // in tcp6 with mapped addresses, which is the form both sides are compared in.
  uid_t owner = 0;
  if (find_owner("/proc/net/tcp", remote, local, &owner) ||
      find_owner("/proc/net/tcp6", remote, local, &owner)) {
    if (uid) *uid = owner;
    return 0;
  }
  errno = ENOENT;
  return -1;
}

}  // namespace kelv::compat::libsystem
