// The updater proxy's costs, in one run:
// - round trips of GET "/bench/echo" through the updater proxy to an echo peer, against the same
//   envelopes sent straight through a ClientNode to that peer (p50, p99 and round trips per
//   second as counters);
// - the memory of 10,000 requests held while nobody listens: VmRSS growth per request, and what a
//   second round (and a third) adds once the one before has expired.
// The same GET answered by a local endpoint shows the router's own share of the proxy's time.
//
// The link checks that the peer is signed, so the peer is a signed copy of this program, started
// with --echo; run_proxy_benchmark.sh makes a host root with a test authority, signs the copy and
// runs it:
//
//   cmake --preset bench
//   cmake --build --preset bench --target router_proxy_benchmark kelv-codesign
//   router/benchmarks/run_proxy_benchmark.sh build/bench

#include <benchmark/benchmark.h>
#include <signal.h>
#include <spdlog/spdlog.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "concurrent/dp_queue.h"
#include "ipc/client_node.h"
#include "ipc/message.h"
#include "ipc/message_reader.h"
#include "ipc/observer.h"
#include "kelv/common_protocol/message.pb.h"
#include "local_connection/local_server.h"
#include "router/endpoint_updater_proxy.h"
#include "router/router.h"
#include "router/send.h"

namespace {

namespace router = kelv::router;
namespace codes = kelv::protocol;
namespace lc = kelv::local_connection;
using std::chrono::milliseconds;

const char* const k_echo_name = "kelv-bench-echo";
const std::string k_path = "/bench/echo";

std::vector<std::uint8_t> ipc_bytes(const codes::Message& message) {
  return kelv::ipc::Message::Serialize("protobuf", message.SerializeAsString());
}

// The echo peer: says hello on every connection, then answers each request with its own verb,
// path and msg_id and result SUCCESS.
void echo_reads(const std::shared_ptr<lc::Connection>& connection,
                const std::shared_ptr<kelv::ipc::MessageReader>& reader) {
  connection->async_read(
      [connection, reader](lc::ErrorCode error, const std::vector<std::uint8_t>& bytes) {
        if (error != lc::Success) return;
        if (reader->Parse(bytes)) {
          while (reader->Size() > 0) {
            codes::Message message;
            if (!message.ParseFromString(reader->Pop().GetPayloadView())) continue;
            message.set_origin("updater");
            message.mutable_result()->set_code(codes::Result_Code_SUCCESS);
            connection->async_write(ipc_bytes(message), [](lc::ErrorCode) {});
          }
        }
        echo_reads(connection, reader);
      });
}

int run_echo_peer(const std::string& name) {
  lc::ConnectionConfig config;
  config.name = name;
  config.securityLevel = lc::AnyPeer;
  config.maximumBufferSize = 64ull * 1024 * 1024;
  auto server = lc::impl::platform::createServer(std::move(config));
  std::mutex mutex;
  std::vector<std::shared_ptr<lc::Connection>> connections;
  server->start([&](std::shared_ptr<lc::Connection> connection) {
    {
      std::lock_guard lock(mutex);
      connections.push_back(connection);
    }
    codes::Message hello;
    hello.set_verb(codes::Message_Verb_OPTIONS);
    hello.set_path("/");
    hello.set_origin("updater");
    connection->async_write(ipc_bytes(hello), [](lc::ErrorCode) {});
    echo_reads(connection, std::make_shared<kelv::ipc::MessageReader>());
  });
  std::printf("listening\n");
  std::fflush(stdout);
  for (;;) ::pause();
}

// The signed echo peer as a child process, killed at the end.
class echo_peer {
 public:
  echo_peer() {
    const char* program = std::getenv("KELV_PROXY_BENCH_PEER");
    if (program == nullptr) throw std::runtime_error("KELV_PROXY_BENCH_PEER is not set");
    int output[2];
    if (::pipe(output) != 0) throw std::runtime_error("pipe");
    m_pid = ::fork();
    if (m_pid == 0) {
      ::dup2(output[1], 1);
      ::execl(program, program, "--echo", k_echo_name, nullptr);
      ::_exit(127);
    }
    ::close(output[1]);
    char c;
    while (::read(output[0], &c, 1) == 1 && c != '\n') {
    }
    ::close(output[0]);
  }
  ~echo_peer() {
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
  }

 private:
  pid_t m_pid = -1;
};

class echo_served : public router::endpoint_base {
 public:
  echo_served() : endpoint_base("echo_served", nullptr) {}
  void on_register() override {
    register_get_handler(
        k_path, [](std::shared_ptr<router::request> r) { return r->complete_with_success(); },
        nullptr);
  }
};

// A started router with an updater proxy for the socket `name` that serves GET "/bench/echo".
void start_router(const std::string& name, router::updater_proxy_settings settings = {}) {
  kelv::concurrent::dpInitialize();
  kelv::util::singleton<router::router>::create_singleton("bench");
  auto proxy = router::endpoint_updater_proxy::create(name, settings);
  proxy->proxy_endpoint(std::make_unique<echo_served>());
  router::router::s_instance->register_endpoint(std::move(proxy));
  router::router::s_instance->perform_startup();
}

void stop_router() {
  router::router::s_instance->perform_shutdown();
  router::router::s_instance.reset();
  kelv::concurrent::dpShutdown(false);
}

void report_latencies(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  double total = 0;
  for (const double each : micros) total += each;
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
  // One sender, one request at a time: round trips per second of wall time.
  state.counters["per_s"] = static_cast<double>(micros.size()) * 1e6 / total;
}

void BM_ThroughUpdaterProxy(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);
  echo_peer peer;
  start_router(k_echo_name);
  // The first answer comes once the link took the hello.
  router::post_get(k_path)->result();
  std::vector<double> micros;
  for (auto _ : state) {
    const auto began = std::chrono::steady_clock::now();
    auto answer = router::post_get(k_path)->result();
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - began)
            .count());
    if (answer->result_code() != codes::Result_Code_SUCCESS) {
      state.SkipWithError("the echo peer did not answer");
      break;
    }
  }
  stop_router();
  report_latencies(state, micros);
}

// The router's own share: the same GET answered by a local endpoint.
void BM_LocalEndpoint(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);
  kelv::concurrent::dpInitialize();
  kelv::util::singleton<router::router>::create_singleton("bench");
  router::router::s_instance->register_endpoint(std::make_unique<echo_served>());
  router::router::s_instance->perform_startup();
  std::vector<double> micros;
  for (auto _ : state) {
    const auto began = std::chrono::steady_clock::now();
    router::post_get(k_path)->result();
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - began)
            .count());
  }
  stop_router();
  report_latencies(state, micros);
}

void BM_StraightThroughClientNode(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);
  echo_peer peer;
  std::mutex mutex;
  std::condition_variable changed;
  std::string connection;
  std::uint64_t answered = 0;
  kelv::ipc::MessageReader reader;
  auto observer = std::make_shared<kelv::ipc::LambdaObserver>(
      [&](std::string_view id) {
        std::lock_guard lock(mutex);
        connection = std::string(id);
        changed.notify_all();
      },
      [&](std::string_view, const std::vector<std::uint8_t>& bytes) {
        std::lock_guard lock(mutex);
        if (!reader.Parse(bytes)) return;
        while (reader.Size() > 0) {
          codes::Message reply;
          reply.ParseFromString(reader.Pop().GetPayloadView());
          if (reply.verb() == codes::Message_Verb_GET) ++answered;
        }
        changed.notify_all();
      },
      [](std::string_view) {}, [](std::string_view) {},
      [](std::string_view, kelv::ipc::LogLevel, const std::string&) {});
  auto node = kelv::ipc::ClientNode::Create();
  node->AddObserver("bench", observer);
  lc::ConnectionConfig config;
  config.name = k_echo_name;
  config.maximumBufferSize = 64ull * 1024 * 1024;
  config.securityLevel = lc::SignedPeer;
  node->Start(config);
  {
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, std::chrono::seconds(10), [&] { return !connection.empty(); })) {
      state.SkipWithError("no connection to the echo peer");
    }
  }
  // The envelope the proxy forwards: verb, path, origin and a growing msg_id.
  codes::Message request;
  request.set_verb(codes::Message_Verb_GET);
  request.set_path(k_path);
  request.set_origin("bench");
  std::vector<double> micros;
  std::uint64_t id = 0;
  for (auto _ : state) {
    if (connection.empty()) break;
    const auto began = std::chrono::steady_clock::now();
    request.set_msg_id(std::to_string(++id));
    node->Send(connection, ipc_bytes(request));
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return answered == id; });
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - began)
            .count());
  }
  node->Stop();
  report_latencies(state, micros);
}

long status_kib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// 10,000 requests held while nobody listens, until they expire; three rounds. The third round
// tells a leak (it grows again) from memory the allocator keeps after the first (it does not).
void BM_HeldRequestsMemory(benchmark::State& state) {
  // 20,000 failed connects and expiries would otherwise be logged.
  spdlog::set_level(spdlog::level::off);
  constexpr int k_held = 10000;
  const milliseconds hold(3000);
  start_router("kelv-bench-nobody", {hold, milliseconds(500)});
  std::atomic<int> answered{0};
  long grown[3] = {0, 0, 0};
  long at_held[3] = {0, 0, 0};
  for (auto _ : state) {
    for (int round = 0; round < 3; ++round) {
      answered = 0;
      const long before = status_kib("VmRSS");
      for (int i = 0; i < k_held; ++i) {
        router::send_get(k_path, [&answered](std::shared_ptr<router::request>) { ++answered; });
      }
      // Every request has reached the proxy well before its hold ends.
      std::this_thread::sleep_for(hold / 2);
      at_held[round] = status_kib("VmRSS");
      grown[round] = at_held[round] - before;
      while (answered < k_held) std::this_thread::sleep_for(milliseconds(20));
    }
  }
  stop_router();
  state.counters["held_bytes_each"] = static_cast<double>(grown[0]) * 1024 / k_held;
  state.counters["second_round_pct"] =
      grown[0] > 0 ? 100.0 * static_cast<double>(at_held[1] - at_held[0]) / grown[0] : 0;
  state.counters["third_round_pct"] =
      grown[0] > 0 ? 100.0 * static_cast<double>(at_held[2] - at_held[1]) / grown[0] : 0;
}

BENCHMARK(BM_ThroughUpdaterProxy)->Unit(benchmark::kMicrosecond)->Iterations(20000);
BENCHMARK(BM_LocalEndpoint)->Unit(benchmark::kMicrosecond)->Iterations(20000);
BENCHMARK(BM_StraightThroughClientNode)->Unit(benchmark::kMicrosecond)->Iterations(20000);
BENCHMARK(BM_HeldRequestsMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--echo") return run_echo_peer(argv[2]);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
