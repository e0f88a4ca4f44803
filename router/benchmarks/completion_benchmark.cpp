// Completing a request with a callback, timed until the callback has run on the "router
// callback" queue, against a plain DpQueue::async of the same closure on a queue of the same
// size; from 1 and 8 threads at once. Each iteration makes its request too, as a sender does.
//
//   cmake --preset bench && cmake --build --preset bench --target router_completion_benchmark
//   build/bench/router/benchmarks/router_completion_benchmark

#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <thread>

#include "concurrent/dp_queue.h"
#include "kelv/common_protocol/message.pb.h"
#include "router/request_impl.h"

namespace {

using kelv::router::request;

std::shared_ptr<kelv::concurrent::DpQueue> s_plain_queue;

void wait_until(const std::atomic<bool>& done) {
  while (!done.load(std::memory_order_acquire)) std::this_thread::yield();
}

void BM_CompleteWithSuccess(benchmark::State& state) {
  for (auto _ : state) {
    std::atomic<bool> done{false};
    auto completed = kelv::router::request_impl::create_direct_request(
        "/bench", nullptr,
        [&done](std::shared_ptr<request>) { done.store(true, std::memory_order_release); });
    completed->complete_with_success();
    wait_until(done);
  }
}

void BM_PlainDpQueueAsync(benchmark::State& state) {
  for (auto _ : state) {
    std::atomic<bool> done{false};
    s_plain_queue->async([&done](bool) { done.store(true, std::memory_order_release); });
    wait_until(done);
  }
}

BENCHMARK(BM_CompleteWithSuccess)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_PlainDpQueueAsync)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  kelv::router::rdp_initialize();
  s_plain_queue = std::make_shared<kelv::concurrent::DpQueue>("plain callback", 4);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  s_plain_queue.reset();
  kelv::router::rdp_shutdown();
  return 0;
}
