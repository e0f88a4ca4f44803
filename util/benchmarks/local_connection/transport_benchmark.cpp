// Round trips through a local client and a server in another process, against a bare blocking
// socket-pair echo loop of the same frames; and the client's resident memory under steady 1 MiB
// traffic ("rss_growth_kib": VmRSS after the run less VmRSS before it).
//
//   cmake --preset bench && cmake --build --preset bench --target util_local_connection_benchmark
//   build/bench/util/benchmarks/local_connection/util_local_connection_benchmark

#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "local_connection/local_client.h"
#include "local_connection/local_server.h"

namespace lc = kelv::local_connection;

namespace {

long vm_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The prefix is six characters long, so substr(6) starts at the padding. stol skips the blanks
    // and stops at the unit: "VmRSS:   5120 kB" gives 5120.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Repeats read until size bytes have arrived, because a stream socket may return fewer than asked
// for. End of stream and errors both give false; a size of 0 gives true without a read.
bool read_all(int fd, void* data, std::size_t size) {
  auto* p = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = ::read(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The counterpart of read_all: a write may take only part of the data, so it goes on from where
// the last one stopped.
bool write_all(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Sends a 4-byte length in host byte order and then the payload, and reads an answer of the same
// form. Host order is enough because both ends run on one machine. The whole frame goes out before
// any reading, which works for frames larger than the socket buffer because the echoing side reads
// a full frame before it answers.
bool frame_round_trip(int fd, const std::vector<std::uint8_t>& out, std::vector<std::uint8_t>& in) {
  const auto length = static_cast<std::uint32_t>(out.size());
  std::uint32_t back = 0;
  if (!write_all(fd, &length, 4) || !write_all(fd, out.data(), out.size())) return false;
  if (!read_all(fd, &back, 4)) return false;
  // Keeps its capacity between calls, so answers of a steady size allocate only once.
  in.resize(back);
  return read_all(fd, in.data(), back);
}

void BM_SocketPairEcho(benchmark::State& state) {
  int pair[2];
  ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
  const pid_t child = ::fork();
  // The child drops its copy of the parent's end; while it held one, the parent's close would
  // never reach it as end of stream.
  if (child == 0) {
    ::close(pair[0]);
    std::vector<std::uint8_t> buffer;
    for (;;) {
      std::uint32_t length = 0;
      // End of stream is the normal way out. _exit skips the exit handlers and stdio buffers
      // inherited from the parent.
      if (!read_all(pair[1], &length, 4)) ::_exit(0);
      buffer.resize(length);
      if (!read_all(pair[1], buffer.data(), length) || !write_all(pair[1], &length, 4) ||
          !write_all(pair[1], buffer.data(), length)) {
        ::_exit(0);
      }
    }
  }
  ::close(pair[1]);
  const std::vector<std::uint8_t> payload(static_cast<std::size_t>(state.range(0)), 7);
  std::vector<std::uint8_t> answer;
  for (auto _ : state) {
    if (!frame_round_trip(pair[0], payload, answer)) state.SkipWithError("echo failed");
  }
  ::close(pair[0]);
  ::waitpid(child, nullptr, 0);
  // Counts both directions: ten round trips of 1 MiB make 20 MiB.
  state.SetBytesProcessed(state.iterations() * state.range(0) * 2);
}

// A server in a child process echoing every frame; the client here waits for each answer.
void BM_TransportEcho(benchmark::State& state) {
  // mkdtemp fills in this array, so it must be writable. The environment variable is set before
  // the fork so that the child inherits the same value.
  char root[] = "/tmp/kelv-bench-XXXXXX";
  ::mkdtemp(root);
  ::setenv("KELV_HOST_ROOT", root, 1);
  ::mkdir((std::string(root) + "/tmp").c_str(), 0700);
  // The child writes one byte once server->start has returned, and the parent's read blocks until
  // then, so the client does not start ahead of the server.
  int ready[2];
  ::pipe(ready);
  const pid_t child = ::fork();
  if (child == 0) {
    lc::ConnectionConfig config;
    config.name = "bench";
    config.securityLevel = lc::AnyPeer;
    auto server = lc::impl::platform::createServer(std::move(config));
    // The handler names itself to arm the next read, hence a std::function captured by reference.
    // It must outlive the callbacks, and does, as the child never leaves the pause loop below.
    std::function<void(std::shared_ptr<lc::Connection>)> echo =
        [&echo](std::shared_ptr<lc::Connection> c) {
          // Capturing c by value keeps the connection alive while the read is pending.
          c->async_read([c, &echo](lc::ErrorCode code, const std::vector<std::uint8_t>& data) {
            // A failed read closes the connection and arms no further one, which ends the chain.
            if (code != lc::Success) {
              c->close();
              return;
            }
            c->async_write(data, [](lc::ErrorCode) {});
            echo(c);
          });
        };
    server->start(echo);
    ::write(ready[1], "r", 1);
    for (;;) ::pause();
  }
  char c;
  ::read(ready[0], &c, 1);
  lc::ConnectionConfig config;
  config.name = "bench";
  config.securityLevel = lc::AnyPeer;
  lc::LocalClient client(config);
  std::mutex mutex;
  std::condition_variable changed;
  std::shared_ptr<lc::Connection> connection;
  int answers = 0;
  client.start([&](std::shared_ptr<lc::Connection> handed) {
    std::lock_guard<std::mutex> lock(mutex);
    connection = std::move(handed);
    changed.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate covers a connection handed over before this wait begins, whose notification
    // would otherwise be missed.
    changed.wait(lock, [&] { return connection != nullptr; });
  }
  const std::vector<std::uint8_t> payload(static_cast<std::size_t>(state.range(0)), 7);
  // Read with the connection open and the payload already filled, so neither counts as growth.
  const long before = vm_rss_kib();
  int expected = 0;
  for (auto _ : state) {
    ++expected;
    // The read is armed before the write, so a receiver is in place when the answer comes. The
    // mutex is not held over these calls, which leaves it free for the callback.
    connection->async_read([&](lc::ErrorCode, const std::vector<std::uint8_t>&) {
      std::lock_guard<std::mutex> lock(mutex);
      ++answers;
      changed.notify_all();
    });
    connection->async_write(payload, [](lc::ErrorCode) {});
    std::unique_lock<std::mutex> lock(mutex);
    // Waiting here keeps a single message in flight, so the loop measures round trips and not
    // queued throughput.
    changed.wait(lock, [&] { return answers >= expected; });
  }
  state.counters["rss_growth_kib"] = static_cast<double>(vm_rss_kib() - before);
  state.SetBytesProcessed(state.iterations() * state.range(0) * 2);
  // Comes before the locals go: the mutex and condition variable are declared after client and are
  // therefore destroyed before it, while the callbacks refer to them.
  client.stop();
  connection.reset();
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  std::system((std::string("rm -rf ") + root).c_str());
}

}  // namespace

// Wall time, because the echoing is done by another process.
BENCHMARK(BM_SocketPairEcho)->Arg(1024)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_TransportEcho)->Arg(1024)->Arg(1 << 20)->UseRealTime();
BENCHMARK_MAIN();
