// Routing a GET to a handler that completes at once, timed until the sender's callback has run,
// from 1, 8 and 64 senders over 1 and 16 queues; against a plain JobQueue (thread pool, the same
// concurrency limit) running the same handler and calling the callback itself. Each reports
// items per second and the mean of the senders' 99th-percentile latencies ("p99_us").
// BM_Flood queues 100,000 requests behind a held one, twice, and reports the resident memory each
// flood added per request ("rss_per_request_1", "..._2", in bytes).
//
//   cmake --preset bench && cmake --build --preset bench --target router_routing_benchmark
//   build/bench/router/benchmarks/router_routing_benchmark

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "concurrent/job_queue.h"
#include "host/machine.h"
#include "kelv/common_protocol/message.pb.h"
#include "router/message_queue.h"
#include "router/request_impl.h"
#include "router/router.h"
#include "router/router_impl.h"
#include "router/send.h"

namespace {

namespace codes = kelv::protocol;
using kelv::router::request;
using clock_type = std::chrono::steady_clock;

// Must be at least the largest Arg given to BM_SendGet, since main registers handlers for
// "/bench/0" up to "/bench/15" and a sender picks its path by number.
constexpr int k_queues = 16;
std::vector<std::shared_ptr<kelv::router::message_queue>> s_queues;
std::unique_ptr<kelv::concurrent::JobQueue> s_baseline;

// Shared by the routed and the plain benchmark so both do the same work. It completes before
// returning, which leaves queueing and callback delivery as the cost being compared.
request::status handle(std::shared_ptr<request> served) { return served->complete_with_success(); }

void wait_until(const std::atomic<bool>& done) {
  while (!done.load(std::memory_order_acquire)) std::this_thread::yield();
}

// Runs once in each benchmark thread on that thread's own samples, which it sorts in place. The
// percentile index is rounded down: 1000 samples give 0.99 * 999 = 989.01, so element 989 is
// taken. Using size() - 1 keeps the index in range even for a single sample.
void report(benchmark::State& state, std::vector<double>& latencies) {
  state.SetItemsProcessed(state.iterations());
  if (latencies.empty()) return;
  std::sort(latencies.begin(), latencies.end());
  const auto at = static_cast<size_t>(0.99 * static_cast<double>(latencies.size() - 1));
  // Counters of the threads are added up at the end; kAvgThreads then divides by the thread count,
  // otherwise 8 threads would show eight times the latency.
  state.counters["p99_us"] = benchmark::Counter(latencies[at], benchmark::Counter::kAvgThreads);
}

double micros_since(clock_type::time_point started) {
  return std::chrono::duration<double, std::micro>(clock_type::now() - started).count();
}

// range(0): queues used.
void BM_SendGet(benchmark::State& state) {
  // Spreads senders over the queues by remainder: with 16 queues, 64 threads put four senders on
  // each, while 8 threads reach just queues 0 to 7. With 1 queue everyone shares "/bench/0".
  const std::string path = "/bench/" + std::to_string(state.thread_index() % state.range(0));
  std::vector<double> latencies;
  for (auto _ : state) {
    // The callback holds a reference to this local, so the iteration must not end before the wait
    // below has seen it set.
    std::atomic<bool> done{false};
    const auto started = clock_type::now();
    kelv::router::send_get(
        path, [&done](std::shared_ptr<request>) { done.store(true, std::memory_order_release); });
    wait_until(done);
    latencies.push_back(micros_since(started));
  }
  report(state, latencies);
}

void BM_PlainJobQueue(benchmark::State& state) {
  codes::Message envelope;
  envelope.set_verb(codes::Message_Verb_GET);
  envelope.set_path("/bench/0");
  std::vector<double> latencies;
  for (auto _ : state) {
    std::atomic<bool> done{false};
    const auto started = clock_type::now();
    const auto callback = [&done](std::shared_ptr<request>) {
      done.store(true, std::memory_order_release);
    };
    // Has no callback of its own; the job calls it by hand after the handler. Creating the request
    // is inside the timed span, as it is for send_get.
    auto served = kelv::router::request_impl::create_request(nullptr, envelope, nullptr);
    s_baseline->enqueue(
        [served, callback](bool) {
          handle(served);
          callback(served);
        },
        "bench");
    wait_until(done);
    latencies.push_back(micros_since(started));
  }
  report(state, latencies);
}

// Reads the VmRSS line, whose value is in KiB: "VmRSS: 2048 kB" gives 2097152. std::stol skips the
// leading blanks and stops at the unit. Gives 0 when the line is not found.
long resident_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6)) * 1024;
  }
  return 0;
}

void BM_Flood(benchmark::State& state) {
  constexpr int k_requests = 100000;
  auto& routing = *kelv::router::router::s_instance;
  auto queue = routing.create_message_queue("flood");
  std::shared_ptr<request> held;
  std::atomic<bool> holding{false};
  queue->register_handler(
      codes::Message_Verb_SET, "/flood/hold",
      [&](std::shared_ptr<request> served) {
        // Stored before the flag is raised, so the benchmark thread can use it once it sees
        // holding set. Returning complete_later leaves the request open until the benchmark
        // completes it.
        held = served;
        holding = true;
        return served->complete_later();
      },
      nullptr);
  queue->register_handler(codes::Message_Verb_GET, "/flood", handle, nullptr);
  std::atomic<int> answered{0};
  // Counts answers to the SET as well as to the GETs, hence the k_requests + 1 in the wait below.
  const auto count = [&answered](std::shared_ptr<request>) { ++answered; };
  for (auto _ : state) {
    // If the second figure is far below the first, the second flood mostly reused memory the
    // process had kept; similar figures mean it grew again.
    for (const char* counter : {"rss_per_request_1", "rss_per_request_2"}) {
      holding = false;
      answered = 0;
      kelv::router::send_set("/flood/hold", count);
      while (!holding) std::this_thread::yield();
      // Taken after the hold has begun, so the difference covers the queued GETs and not the held
      // request.
      const long before = resident_bytes();
      for (int i = 0; i < k_requests; ++i) kelv::router::send_get("/flood", count);
      const long after = resident_bytes();
      state.counters[counter] = static_cast<double>(after - before) / k_requests;
      // Lets the queue move on to the GETs; without it the wait below would not end.
      held->complete_with_success();
      while (answered < k_requests + 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      held.reset();
    }
  }
  // The hold handler captures locals of this function by reference, so the queue is destroyed
  // before they go out of scope.
  kelv::router::destroy_message_queue(queue);
}

BENCHMARK(BM_SendGet)->Arg(1)->Arg(16)->Threads(1)->Threads(8)->Threads(64)->UseRealTime();
BENCHMARK(BM_PlainJobQueue)->Threads(1)->Threads(8)->Threads(64)->UseRealTime();
// One iteration already runs both floods, and a further one would overwrite the counters.
BENCHMARK(BM_Flood)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  spdlog::set_level(spdlog::level::warn);
  kelv::util::singleton<kelv::router::router>::create_singleton("bench");
  auto& routing = *kelv::router::router::s_instance;
  for (int i = 0; i < k_queues; ++i) {
    s_queues.push_back(routing.create_message_queue("bench" + std::to_string(i)));
    s_queues.back()->register_handler(codes::Message_Verb_GET, "/bench/" + std::to_string(i),
                                      handle, nullptr);
  }
  routing.perform_startup();
  s_baseline = std::make_unique<kelv::concurrent::JobQueue>(kelv::concurrent::JobQueue::Started,
                                                            kelv::concurrent::JobQueue::Pool);
  // Uses the router's own limit for this machine's CPU count, so a difference in results does not
  // come from a difference in parallelism.
  s_baseline->setLimit(kelv::concurrent::JobQueue::MaxConcurrent,
                       kelv::router::processing_job_limit(kelv::util::platform::cpu_count()));

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  s_baseline.reset();
  // The routing reference points into s_instance, so shut-down comes before the reset and nothing
  // may use the reference after it.
  routing.perform_shutdown();
  s_queues.clear();
  kelv::router::router::s_instance.reset();
  return 0;
}
