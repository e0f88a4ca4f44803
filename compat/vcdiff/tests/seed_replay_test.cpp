// Replays the fuzzer's seeds (deltas made by xdelta3 against the fixed source) and deterministic
// mutations of them: the decoder must end every run in an answer, never a crash or a hang.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "compat/vcdiff/fuzz/fuzz_target.h"

namespace {

using namespace kelv::compat::vcdiff;
using bytes = std::vector<std::uint8_t>;

struct seed {
  std::string name;
  bytes delta;
};

std::vector<seed> seeds() {
  std::vector<seed> out;
  const std::filesystem::path dir =
      std::filesystem::path(KELV_SOURCE_DIR) / "compat/vcdiff/fuzz/corpus";
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    out.push_back({entry.path().filename().string(),
                   bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>())});
  }
  std::sort(out.begin(), out.end(), [](const seed& a, const seed& b) { return a.name < b.name; });
  return out;
}

// The decoder runs on one thread: the mutation replays are for the address sanitizer, not for
// the thread sanitizer's far slower run.
#if defined(__SANITIZE_THREAD__)
#define SKIP_UNDER_TSAN() GTEST_SKIP() << "single-threaded; covered by the address sanitizer run"
#else
#define SKIP_UNDER_TSAN() (void)0
#endif

fuzz::result run(const bytes& delta, std::size_t chunk = 16384) {
  return fuzz::decode_all(delta, fuzz::fixed_source(), chunk);
}

// Positions to mutate: every byte of the headers and the first window's header, then a stride
// through the rest (a wider one in the sanitizer builds, which run many times slower).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t every_byte_up_to = 64, stride = 173;
#else
constexpr std::size_t every_byte_up_to = 96, stride = 37;
#endif

std::vector<std::size_t> positions(std::size_t size) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < size; i += (i < every_byte_up_to ? 1 : stride)) {
    out.push_back(i);
  }
  return out;
}

TEST(VcdiffSeeds, DecodeWholeAndInAnyChunking) {
  const auto all = seeds();
  ASSERT_GE(all.size(), 20u);
  for (const auto& s : all) {
    const auto whole = run(s.delta);
    ASSERT_EQ(whole.end, status::need_input) << s.name << ": " << to_string(whole.error);
    ASSERT_FALSE(whole.output.empty()) << s.name;
    for (std::size_t chunk : {1, 7, 4096}) {
      const auto split = run(s.delta, chunk);
      EXPECT_EQ(split.end, status::need_input) << s.name << " in chunks of " << chunk;
      EXPECT_EQ(split.output, whole.output) << s.name << " in chunks of " << chunk;
    }
  }
}

TEST(VcdiffSeeds, SurviveCuts) {
  SKIP_UNDER_TSAN();
  for (const auto& s : seeds()) {
    const auto whole = run(s.delta).output;
    for (std::size_t cut : positions(s.delta.size())) {
      const auto r = run(bytes(s.delta.begin(), s.delta.begin() + cut));
      if (r.end == status::error) {
        EXPECT_EQ(r.error, error_code::unexpected_end) << s.name << " cut at " << cut;
      } else {
        // A cut between windows is a shorter delta: a prefix of the target, never other bytes.
        ASSERT_LE(r.output.size(), whole.size());
        EXPECT_TRUE(std::equal(r.output.begin(), r.output.end(), whole.begin()))
            << s.name << " cut at " << cut;
      }
    }
  }
}

TEST(VcdiffSeeds, SurviveBitFlips) {
  SKIP_UNDER_TSAN();
  for (const auto& s : seeds()) {
    for (std::size_t at : positions(s.delta.size())) {
      bytes d = s.delta;
      d[at] ^= static_cast<std::uint8_t>(1u << (at % 8));
      run(d);
    }
  }
}

TEST(VcdiffSeeds, SurviveIntegerEdits) {
  SKIP_UNDER_TSAN();
  // Bytes that make integers longer, huge, zero or end early.
  for (const auto& s : seeds()) {
    for (std::size_t at : positions(s.delta.size())) {
      for (std::uint8_t value : {0x80, 0xff}) {
        bytes d = s.delta;
        d[at] = value;
        run(d);
      }
      bytes d = s.delta;
      d.insert(d.begin() + static_cast<std::ptrdiff_t>(at), 0xff);
      run(d);
    }
  }
}

}  // namespace
