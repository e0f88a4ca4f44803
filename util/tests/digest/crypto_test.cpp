/*
 * Checks the library's digests against the sha256sum and md5sum tools and against fixed values.
 * Tool comparisons write the bytes into the test's scratch folder and hash that file with the
 * tool, so both sides work on the same content. Random content comes from fixed seeds, so a
 * failing case repeats with the same bytes.
 */
#include "digest/crypto.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>

#include "support/scratch.h"
#include "support/shell.h"

namespace {

// The first word of a `sha256sum` / `md5sum` line.
std::string tool_digest(const std::string& tool, const std::string& path) {
  const std::string line = kelv::testing::shell_output(tool + " '" + path + "'");
  // Output without a blank comes back whole, because find gives npos; a tool that fails then shows
  // up as a mismatch, not an exception.
  return line.substr(0, line.find(' '));
}

class Files : public kelv::testing::scratch_test {
 protected:
  std::string write(const std::string& name, const std::string& content) {
    const std::string path = dir + "/" + name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before a caller hashes it.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
};

std::string random_bytes(size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (auto& c : bytes) c = static_cast<char>(generator());
  return bytes;
}

using Sha256FromFile = Files;

TEST_F(Sha256FromFile, EqualsSha256sumAcrossBlockBoundaries) {
  // SHA-256 works in 64-byte blocks: 2048 fills 32 of them exactly, while 5000 is 78 blocks plus 8
  // bytes.
  for (const size_t size : {size_t{0}, size_t{2048}, size_t{5000}, size_t{10'000'000}}) {
    SCOPED_TRACE(size);
    const std::string content = random_bytes(size, static_cast<unsigned>(size));
    const std::string path = write("f" + std::to_string(size), content);
    const std::string digest = kelv::util::crypto::sha256FromFile(path);
    EXPECT_EQ(digest, tool_digest("sha256sum", path));
    EXPECT_EQ(digest, kelv::util::crypto::sha256(content));
  }
}

TEST_F(Sha256FromFile, GivesEmptyTextForAMissingFile) {
  EXPECT_EQ(kelv::util::crypto::sha256FromFile(dir + "/missing"), "");
}

using Md5 = Files;

TEST_F(Md5, EqualsMd5sumAndKnownDigests) {
  EXPECT_EQ(kelv::util::crypto::md5(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(kelv::util::crypto::sha256(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The explicit length 3 keeps the leading zero byte, which would otherwise end the text at once.
  const std::string table[] = {"a", "abc", "message digest", std::string("\0\xff\x80", 3),
                               random_bytes(100'000, 7)};
  int index = 0;
  for (const auto& text : table) {
    const std::string path = write("m" + std::to_string(index++), text);
    EXPECT_EQ(kelv::util::crypto::md5(text), tool_digest("md5sum", path)) << index;
    EXPECT_EQ(kelv::util::crypto::sha256(text), tool_digest("sha256sum", path)) << index;
  }
}

TEST(ToHash, FollowsTheXorHashWithSignedBytes) {
  struct Case {
    std::string text;
    std::string hash;
  };
  // The seed 5381 is 0x1505, the hash of empty text. For "a", 5381 * 33 = 0x2b5a5, and XOR 0x61
  // gives 0x2b5c4.
  const Case cases[] = {
      {"", "1505"},
      {"a", "2b5c4"},
      {"abc", "b873285"},
      // 0xFF enters as -1: (5381 * 33) XOR all-ones.
      {"\xff", "fffffffffffd4a5a"},
  };
  for (const auto& c : cases) EXPECT_EQ(kelv::util::crypto::to_hash(c.text), c.hash) << c.text;
}

}  // namespace
