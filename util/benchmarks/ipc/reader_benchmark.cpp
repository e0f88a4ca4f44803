// One 1 MiB record through the IPC reader, whole and in 4 KiB chunks (the chunked run must not
// re-scan what it already holds). One long-lived reader, as a link keeps one.
//
//   cmake --preset bench && cmake --build --preset bench --target util_ipc_benchmark
//   build/bench/util/benchmarks/ipc/util_ipc_benchmark

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "ipc/message_reader.h"

namespace {

const std::vector<std::uint8_t>& record() {
  static const std::vector<std::uint8_t> bytes =
      kelv::ipc::Message::Serialize("protobuf", std::string(1 << 20, 'x'));
  return bytes;
}

void BM_ParseOneChunk(benchmark::State& state) {
  kelv::ipc::MessageReader reader;
  for (auto _ : state) {
    reader.Parse(record());
    benchmark::DoNotOptimize(reader.Pop());
  }
}

void BM_ParseFourKiBChunks(benchmark::State& state) {
  const auto& bytes = record();
  std::vector<std::vector<std::uint8_t>> chunks;
  for (std::size_t at = 0; at < bytes.size(); at += 4096) {
    chunks.emplace_back(bytes.begin() + at, bytes.begin() + std::min(bytes.size(), at + 4096));
  }
  kelv::ipc::MessageReader reader;
  for (auto _ : state) {
    for (const auto& chunk : chunks) reader.Parse(chunk);
    benchmark::DoNotOptimize(reader.Pop());
  }
}

}  // namespace

BENCHMARK(BM_ParseOneChunk);
BENCHMARK(BM_ParseFourKiBChunks);
BENCHMARK_MAIN();
