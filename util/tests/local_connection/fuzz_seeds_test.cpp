/*
 * Replays the stored fuzzing seeds through feed_connection() and compares the number of frames
 * each yields with a fixed table, so a change in framing shows up in an ordinary test run.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "local_connection/fuzz/connection_input.h"
#include "support/files.h"

TEST(ConnectionFuzzSeedsTest, EverySeedReplaysToItsFrames) {
  const std::map<std::string, std::size_t> frames = {
      {"three-frames.bin", 3}, {"above-maximum.bin", 0}, {"cut-payload.bin", 0},
      {"cut-length.bin", 0},   {"exact-maximum.bin", 2},
  };
  const std::filesystem::path seeds =
      std::filesystem::path(KELV_SOURCE_DIR) / "util/src/local_connection/fuzz/seeds";
  std::size_t replayed = 0;
  for (const auto& entry : std::filesystem::directory_iterator(seeds)) {
    const std::string bytes = kelv::testing::read_file(entry.path().string());
    const auto found = frames.find(entry.path().filename().string());
    // A seed missing from the table fails here, and a table entry without its file fails the final
    // count, so both must change together.
    ASSERT_NE(found, frames.end()) << entry.path();
    EXPECT_EQ(kelv::local_connection::fuzzing::feed_connection(
                  reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
              found->second)
        << entry.path();
    ++replayed;
  }
  EXPECT_EQ(replayed, frames.size());
}
