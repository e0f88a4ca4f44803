// Endpoint costs against their plain counterparts, in one run:
// - a subscription event routed to a SUBSCRIBE route with 1, 4 and 16 subscribers, timed until
//   every subscriber ran, against creating and joining as many std::threads;
// - shut-down of a router with 100 idle endpoints against 100 sleeps of 10 ms (each endpoint's
//   queue is polled every 10 ms until idle).
//
//   cmake --preset bench && cmake --build --preset bench --target router_endpoints_benchmark
//   build/bench/router/benchmarks/router_endpoints_benchmark

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "router/endpoint_base.h"
#include "router/endpoint_lifecycler.h"
#include "router/router.h"
#include "router/send.h"

namespace {

namespace router = kelv::router;
using router::request;

class bench_endpoint : public router::endpoint_base {
 public:
  explicit bench_endpoint(const std::string& name) : endpoint_base(name, nullptr) {}
};

void BM_SubscriptionEvent(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);
  kelv::util::singleton<router::router>::create_singleton("bench");
  router::router::s_instance->perform_startup();
  const auto subscribers = static_cast<int>(state.range(0));
  std::atomic<int> ran{0};
  auto endpoint = std::make_shared<bench_endpoint>("subscribed");
  for (int i = 0; i < subscribers; ++i) {
    endpoint->register_subscription("/bench/event", [&ran](std::shared_ptr<request> r) {
      ran.fetch_add(1, std::memory_order_acq_rel);
      return r->complete_with_success();
    });
  }
  router::endpoint_lifecycler::start_endpoint_now(endpoint);
  for (auto _ : state) {
    ran.store(0);
    router::send_broadcast("/bench/event", nullptr, nullptr);
    while (ran.load(std::memory_order_acquire) < subscribers) std::this_thread::yield();
  }
  endpoint->unregister_routes();
  endpoint.reset();
  router::router::s_instance->perform_shutdown();
  router::router::s_instance.reset();
}

void BM_PlainThreads(benchmark::State& state) {
  const auto count = static_cast<int>(state.range(0));
  std::atomic<int> ran{0};
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) threads.emplace_back([&ran] { ran.fetch_add(1); });
    for (auto& each : threads) each.join();
  }
}

void BM_ShutdownOfIdleEndpoints(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);
  for (auto _ : state) {
    state.PauseTiming();
    kelv::util::singleton<router::router>::create_singleton("bench");
    for (int i = 0; i < 100; ++i) {
      router::router::s_instance->register_endpoint(
          std::make_unique<bench_endpoint>("idle" + std::to_string(i)));
    }
    router::router::s_instance->perform_startup();
    state.ResumeTiming();
    router::router::s_instance->perform_shutdown();
    state.PauseTiming();
    router::router::s_instance.reset();
    state.ResumeTiming();
  }
}

void BM_HundredSleeps(benchmark::State& state) {
  for (auto _ : state) {
    for (int i = 0; i < 100; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

BENCHMARK(BM_SubscriptionEvent)->Arg(1)->Arg(4)->Arg(16)->UseRealTime();
BENCHMARK(BM_PlainThreads)->Arg(1)->Arg(4)->Arg(16)->UseRealTime();
BENCHMARK(BM_ShutdownOfIdleEndpoints)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HundredSleeps)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
