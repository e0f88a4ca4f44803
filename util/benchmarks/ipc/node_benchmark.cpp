// An IPC message's round trip through a client node, an echoing server in another process and a
// message reader (serialise, send, receive, parse, pop), against a bare blocking socket-pair echo
// of frames of the same payload size; and the client's resident memory under steady traffic
// ("rss_above_idle_kib": the highest VmRSS seen during the run, sampled every 32 round trips and
// at the end, less VmRSS of the connected, idle client).
//
//   cmake --preset bench && cmake --build --preset bench --target util_ipc_node_benchmark
//   build/bench/util/benchmarks/ipc/util_ipc_node_benchmark

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "ipc/client_node.h"
#include "ipc/message_reader.h"
#include "local_connection/local_server.h"

namespace lc = kelv::local_connection;

namespace {

long vm_rss_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// One frame (4-byte length, payload) each way over a blocking stream socket.
bool send_frame(int fd, const std::vector<std::uint8_t>& payload) {
  const auto length = static_cast<std::uint32_t>(payload.size());
  return ::send(fd, &length, 4, MSG_NOSIGNAL) == 4 &&
         ::send(fd, payload.data(), payload.size(), MSG_NOSIGNAL) ==
             static_cast<ssize_t>(payload.size());
}

bool receive_frame(int fd, std::vector<std::uint8_t>& payload) {
  std::uint32_t length = 0;
  if (::recv(fd, &length, 4, MSG_WAITALL) != 4) return false;
  payload.resize(length);
  return ::recv(fd, payload.data(), length, MSG_WAITALL) == static_cast<ssize_t>(length);
}

void BM_SocketPairEcho(benchmark::State& state) {
  int pair[2];
  ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pair[0]);
    std::vector<std::uint8_t> frame;
    while (receive_frame(pair[1], frame) && send_frame(pair[1], frame)) {
    }
    ::_exit(0);
  }
  ::close(pair[1]);
  const std::vector<std::uint8_t> payload(static_cast<std::size_t>(state.range(0)), 7);
  std::vector<std::uint8_t> answer;
  for (auto _ : state) {
    if (!send_frame(pair[0], payload) || !receive_frame(pair[0], answer)) {
      state.SkipWithError("echo failed");
      break;
    }
  }
  ::close(pair[0]);
  ::waitpid(child, nullptr, 0);
  state.SetBytesProcessed(state.iterations() * state.range(0) * 2);
}

// A server in a child process echoing every frame of every connection.
pid_t start_echo_server(const std::string& name) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    lc::ConnectionConfig config;
    config.name = name;
    config.securityLevel = lc::AnyPeer;
    auto server = lc::impl::platform::createServer(std::move(config));
    std::function<void(std::shared_ptr<lc::Connection>)> echo =
        [&echo](std::shared_ptr<lc::Connection> c) {
          c->async_read([c, &echo](lc::ErrorCode code, const std::vector<std::uint8_t>& data) {
            if (code != lc::Success) {
              c->close();
              return;
            }
            c->async_write(data, [](lc::ErrorCode) {});
            echo(c);
          });
        };
    server->start(echo);
    if (::write(ready[1], "r", 1) != 1) ::_exit(1);
    for (;;) ::pause();
  }
  char c;
  if (::read(ready[0], &c, 1) != 1) return -1;
  ::close(ready[0]);
  ::close(ready[1]);
  return child;
}

// What the node delivers, cut into messages by a reader.
struct answers {
  std::mutex mutex;
  std::condition_variable changed;
  std::string id;
  kelv::ipc::MessageReader reader;
  long popped = 0;

  std::shared_ptr<kelv::ipc::LambdaObserver> observer() {
    return std::make_shared<kelv::ipc::LambdaObserver>(
        [this](std::string_view opened) {
          std::lock_guard<std::mutex> lock(mutex);
          id = opened;
          changed.notify_all();
        },
        [this](std::string_view, const std::vector<std::uint8_t>& data) {
          std::lock_guard<std::mutex> lock(mutex);
          reader.Parse(data);
          while (reader.Size() > 0) {
            benchmark::DoNotOptimize(reader.Pop());
            ++popped;
          }
          changed.notify_all();
        },
        [](std::string_view) {}, [](std::string_view) {},
        [](std::string_view, kelv::ipc::LogLevel, const std::string&) {});
  }
};

void BM_NodeEcho(benchmark::State& state) {
  char root[] = "/tmp/kelv-bench-XXXXXX";
  if (!::mkdtemp(root)) {
    state.SkipWithError("no scratch folder");
    return;
  }
  ::setenv("KELV_HOST_ROOT", root, 1);
  ::mkdir((std::string(root) + "/tmp").c_str(), 0700);
  const pid_t child = start_echo_server("bench");
  lc::ConnectionConfig config;
  config.name = "bench";
  config.securityLevel = lc::AnyPeer;
  auto node = kelv::ipc::ClientNode::Create();
  answers received;
  auto observer = received.observer();
  node->AddObserver("bench", observer);
  node->Start(config);
  std::string id;
  {
    std::unique_lock<std::mutex> lock(received.mutex);
    received.changed.wait(lock, [&] { return !received.id.empty(); });
    id = received.id;
  }
  const std::string payload(static_cast<std::size_t>(state.range(0)), 'p');
  const long idle = vm_rss_kib();
  long most = idle;
  long expected = 0;
  for (auto _ : state) {
    node->Send(id, kelv::ipc::Message::Serialize("protobuf", payload));
    std::unique_lock<std::mutex> lock(received.mutex);
    received.changed.wait(lock, [&] { return received.popped > expected; });
    if (++expected % 32 == 0) most = std::max(most, vm_rss_kib());
  }
  state.counters["rss_above_idle_kib"] = static_cast<double>(std::max(most, vm_rss_kib()) - idle);
  state.SetBytesProcessed(state.iterations() * state.range(0) * 2);
  node->Stop();
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  std::filesystem::remove_all(root);
}

}  // namespace

BENCHMARK(BM_SocketPairEcho)->Arg(1024)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_NodeEcho)->Arg(1024)->Arg(1 << 20)->UseRealTime();
BENCHMARK_MAIN();
