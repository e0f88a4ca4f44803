// Binary round trips through the websocket client and websocketpp's echo server on 127.0.0.1,
// against a bare blocking TCP echo loop (TCP_NODELAY on both ends) of the same sizes; and the
// resident memory under steady 1 MiB traffic ("rss_growth_kib": VmRSS after the run less VmRSS
// with the connection open and idle).
//
//   cmake --preset bench && cmake --build --preset bench --target util_websocket_benchmark
//   build/bench/util/benchmarks/websocket/util_websocket_benchmark

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "compat/libsystem/sysctl.h"
#include "server/echo_server.h"
#include "websocket/websocket_client.h"

namespace {

long vm_rss_kib() {
  // Converts bytes to whole KiB, rounding down: 5,000,000 becomes 4882. A missing value counts as
  // 0.
  return static_cast<long>(kelv::compat::libsystem::task_phys_footprint().value_or(0) / 1024);
}

// Blocking sockets: send writes everything, MSG_WAITALL reads everything unless the peer goes.
bool send_all(int fd, const std::string& data) {
  return ::send(fd, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
}
// Reads exactly as many bytes as the string already holds, so the caller must size it first. No
// length travels with the data; both ends know the size beforehand.
bool receive_all(int fd, std::string& data) {
  return ::recv(fd, data.data(), data.size(), MSG_WAITALL) == static_cast<ssize_t>(data.size());
}

// Turns off Nagle's algorithm, which can hold back a small segment while earlier data is
// unacknowledged and would add that delay to the round trip.
void no_delay(int fd) {
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void BM_BareTcpEcho(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so bind lets the kernel choose a free one. getsockname then writes the
  // chosen port back into address, which the connect below uses.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(listener, reinterpret_cast<sockaddr*>(&address), length);
  ::listen(listener, 1);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  // The socket is listening before this thread starts, so the connect may come before the accept;
  // the connection waits in the backlog.
  std::thread echo([listener, size] {
    const int fd = ::accept(listener, nullptr, nullptr);
    no_delay(fd);
    std::string buffer(size, '\0');
    // Takes in a whole message before answering, so the two ends do not both block in send on a
    // large one. The loop ends when the peer shuts down and the read falls short.
    while (receive_all(fd, buffer) && send_all(fd, buffer)) {
    }
    ::close(fd);
  });
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::connect(fd, reinterpret_cast<sockaddr*>(&address), length);
  no_delay(fd);
  const std::string payload(size, '\7');
  std::string answer(size, '\0');
  for (auto _ : state) {
    if (!send_all(fd, payload) || !receive_all(fd, answer)) {
      state.SkipWithError("echo failed");
      break;
    }
  }
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  // Works only after the shutdown above, which ends the echo thread's blocked recv. The listener
  // is closed after the join because the thread uses it for accept.
  echo.join();
  ::close(listener);
  state.SetBytesProcessed(state.iterations() * state.range(0) * 2);
}

void BM_WebsocketEcho(benchmark::State& state) {
  // Declared before the client and so destroyed after it.
  kelv::testing::websocket_echo_server server;
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  long answers = 0;
  // The callbacks capture the locals above by reference; these are declared before the client and
  // so outlive it.
  kelv::util::websocket_client client(
      [&] {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        changed.notify_all();
      },
      [&](const std::string&) {
        std::lock_guard<std::mutex> lock(mutex);
        // Counts messages without comparing their content.
        ++answers;
        changed.notify_all();
      },
      {}, {});
  // Port and subprotocol are set before start, which opens the connection.
  client.set_port(server.port());
  client.set_subprotocol("protobuf", kelv::util::websocket_client::opcode::binary);
  client.start();
  {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return open; });
  }
  const std::string payload(static_cast<std::size_t>(state.range(0)), '\7');
  // Taken with the connection open and the payload filled, so neither shows up as growth.
  const long idle = vm_rss_kib();
  long expected = 0;
  for (auto _ : state) {
    ++expected;
    if (!client.send(payload)) {
      state.SkipWithError("send failed");
      break;
    }
    std::unique_lock<std::mutex> lock(mutex);
    // One message is in flight at a time, as in the bare TCP loop, so the two timings compare like
    // with like.
    changed.wait(lock, [&] { return answers >= expected; });
  }
  state.counters["rss_growth_kib"] = static_cast<double>(vm_rss_kib() - idle);
  state.SetBytesProcessed(state.iterations() * state.range(0) * 2);
  client.stop();
}

}  // namespace

// Wall time, since the TCP echo runs on a thread of its own that the measuring thread's CPU time
// would leave out.
BENCHMARK(BM_BareTcpEcho)->Arg(1024)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_WebsocketEcho)->Arg(1024)->Arg(1 << 20)->UseRealTime();
BENCHMARK_MAIN();
