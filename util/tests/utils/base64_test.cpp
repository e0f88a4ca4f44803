/*
 * Checks base64 encoding and decoding in two ways: against the system's base64 command and against
 * fixed tables. The fixture makes a scratch folder, writes the input there, runs the command
 * through the shell and reads the output back, so both directions can be compared byte for byte.
 * The tables cover what the command cannot show: custom alphabets, absent padding and the exact
 * error for each kind of bad text. Running the fixture's tests needs a shell and a base64 command
 * that knows -w0 and -d.
 */
#include "utils/base64.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace {

namespace b64 = utils::encoding::base64;
using b64::DecodeError;
using Bytes = std::vector<std::uint8_t>;

Bytes ToBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// A scratch folder for the files handed to the system's base64 tool.
class Base64Tool : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable
    // string; afterwards it holds the real path.
    std::string pattern = (std::filesystem::temp_directory_path() / "kelv-base64-XXXXXX").string();
    // A fatal failure in SetUp keeps the test body from running, so no test writes through an
    // unset m_dir.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    m_dir = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(m_dir); }

  void WriteFile(const std::string& name, const std::string& content) {
    // Binary mode keeps the bytes unchanged. The stream closes when the function returns, so the
    // content is on file before the command reads it.
    std::ofstream out(m_dir / name, std::ios::binary);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }

  std::string ReadFile(const std::string& name) {
    std::ifstream in(m_dir / name, std::ios::binary);
    // istreambuf_iterator reads raw characters; istream_iterator would skip whitespace and lose
    // bytes of decoded data.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // Runs `base64 <args> in > out` in the scratch folder and returns the output file.
  std::string RunTool(const std::string& args, const std::string& input) {
    WriteFile("in", input);
    // The single quotes keep a folder path with spaces together as one shell word.
    const std::string command = "base64 " + args + " '" + (m_dir / "in").string() + "' > '" +
                                (m_dir / "out").string() + "'";
    // An ASSERT macro cannot be used in a function that returns a value, so a failing command is
    // recorded and the output is read anyway.
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return ReadFile("out");
  }

  std::filesystem::path m_dir;
};

std::vector<Bytes> ToolCases() {
  // Lengths 0 to 3 cover an empty input and each possible remainder of a three-byte group: one
  // byte left needs two padding characters, two bytes need one, and three need none.
  std::vector<Bytes> cases = {{}, {0x41}, {0x41, 0x42}, {0x41, 0x42, 0x43}, {0xff}, {0x00, 0xfb}};
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  cases.push_back(all);
  // The fixed seed yields the same mebibyte in each run, so a mismatch can be reproduced.
  std::mt19937 random(20261216);
  Bytes mebibyte(1 << 20);
  // The generator returns 32 bits, and the cast keeps the low eight.
  for (auto& b : mebibyte) b = static_cast<std::uint8_t>(random());
  cases.push_back(mebibyte);
  return cases;
}

TEST_F(Base64Tool, EncodingMatchesTheTool) {
  for (const Bytes& input : ToolCases()) {
    // -w0 turns off line wrapping; by default the tool inserts newlines, and the strings would
    // differ on long inputs.
    const std::string expected = RunTool("-w0", std::string(input.begin(), input.end()));
    EXPECT_EQ(b64::Encode(input, b64::DefaultBase64Config), expected) << input.size() << " bytes";
  }
}

TEST_F(Base64Tool, DecodingReadsTheToolsOutput) {
  for (const Bytes& input : ToolCases()) {
    const std::string encoded = RunTool("-w0", std::string(input.begin(), input.end()));
    const auto decoded = b64::Decode(encoded, b64::DefaultBase64Config);
    ASSERT_TRUE(decoded.HasValue()) << input.size() << " bytes";
    EXPECT_EQ(decoded.Value(), input) << input.size() << " bytes";
    // And the tool reads what we write.
    const std::string ours = b64::Encode(input, b64::DefaultBase64Config);
    EXPECT_EQ(ToBytes(RunTool("-d", ours)), input) << input.size() << " bytes";
  }
}

TEST(Base64, PaddingAndAlphabetConfiguration) {
  // 0x41 is 01000001. Its first six bits are 16, "Q"; the last two, filled up with four zero bits,
  // are 16 again, which gives "QQ" and two padding characters.
  EXPECT_EQ(b64::Encode({0x41}, b64::DefaultBase64Config), "QQ==");
  EXPECT_EQ(b64::Encode({0x41}, {0, '+', '/'}), "QQ");
  EXPECT_EQ(b64::Encode({0x41, 0x42}, {0, '+', '/'}), "QUI");
  // URL-safe alphabet: 0xfb 0xff gives the values 62 and 63.
  const b64::Base64Config url{'=', '-', '_'};
  // The 16 bits split into 111110, 111111 and 1111 filled up with 00, that is 62, 63 and 60. Only
  // the first two depend on the configured characters; 60 is "8" in both alphabets.
  EXPECT_EQ(b64::Encode({0xfb, 0xff}, b64::DefaultBase64Config), "+/8=");
  EXPECT_EQ(b64::Encode({0xfb, 0xff}, url), "-_8=");
  EXPECT_EQ(b64::Decode("-_8", url).Value(), (Bytes{0xfb, 0xff}));
  // The default alphabet has no "-", so decoding stops at the first character.
  EXPECT_EQ(b64::Decode("-_8", b64::DefaultBase64Config).GetError(),
            DecodeError::InvalidCharacterInFirstTwoPositions);
  // Any non-zero padding field keeps "=" padding.
  EXPECT_EQ(b64::Encode({0x41}, {'*', '+', '/'}), "QQ==");
  // With padding off every "=" goes, even one chosen as an alphabet character.
  EXPECT_EQ(b64::Encode({0xfb, 0xff}, {0, '=', '/'}), "/8");
}

struct DecodeCase {
  std::string text;
  Bytes bytes;
};

TEST(Base64, DecodesWithAndWithoutPadding) {
  // In "QR==", Q is 010000 and R is 010001. The byte takes the first eight bits, 01000001 or 0x41,
  // and the remaining 0001 is dropped, so different texts can decode to the same bytes.
  const std::vector<DecodeCase> cases = {
      {"", {}},
      {"QQ", {0x41}},
      {"QQ==", {0x41}},
      {"QQ=x", {0x41}},  // the fourth character is not looked at after "=" in the third
      {"QUI", {0x41, 0x42}},
      {"QUI=", {0x41, 0x42}},
      {"QUJD", {0x41, 0x42, 0x43}},
      {"QR==", {0x41}},  // bits outside the produced bytes are ignored
  };
  for (const auto& c : cases) {
    const auto result = b64::Decode(c.text, b64::DefaultBase64Config);
    ASSERT_TRUE(result.HasValue()) << c.text;
    EXPECT_FALSE(result.HasError()) << c.text;
    EXPECT_EQ(result.Value(), c.bytes) << c.text;
  }
}

struct ErrorCase {
  std::string text;
  DecodeError error;
};

TEST(Base64, ReportsEachDecodeError) {
  // Short text is filled up with padding before it is judged, so "Q" is reported as misplaced
  // padding and not as a wrong length. In "QUJD QUJD" the space is the first character of the
  // second group. In the last two rows each group is well formed on its own, but a padded group
  // may only come last.
  const std::vector<ErrorCase> cases = {
      {"=QQQ", DecodeError::PaddingInFirstTwoPositions},
      {"Q===", DecodeError::PaddingInFirstTwoPositions},
      {"Q", DecodeError::PaddingInFirstTwoPositions},  // padded to Q===
      {"!QQQ", DecodeError::InvalidCharacterInFirstTwoPositions},
      {"Q!QQ", DecodeError::InvalidCharacterInFirstTwoPositions},
      {"QQ!Q", DecodeError::InvalidThirdCharacter},
      {"QUJ!", DecodeError::InvalidFourthCharacter},
      {"QUJD QUJD", DecodeError::InvalidCharacterInFirstTwoPositions},
      {"QQ==QUJD", DecodeError::PaddingInMiddle},
      {"QUI=QUJD", DecodeError::PaddingInMiddle},
  };
  for (const auto& c : cases) {
    const auto result = b64::Decode(c.text, b64::DefaultBase64Config);
    ASSERT_TRUE(result.HasError()) << c.text;
    EXPECT_FALSE(result.HasValue()) << c.text;
    EXPECT_EQ(result.GetError(), c.error) << c.text;
  }
}

TEST(Base64, DecodeErrorMessages) {
  // The last two rows use numbers that belong to none of the named errors, and they must get the
  // fallback text.
  const std::vector<std::pair<DecodeError, std::string>> table = {
      {DecodeError::LengthNotMultipleOfFour,
       "Invalid base64 sequence: length is not a multiple of 4."},
      {DecodeError::PaddingInFirstTwoPositions,
       "Invalid padding: padding characters found in the first two positions."},
      {DecodeError::InvalidCharacterInFirstTwoPositions,
       "Invalid characters in the first two positions."},
      {DecodeError::InvalidThirdCharacter, "Invalid character in the third position."},
      {DecodeError::InvalidFourthCharacter, "Invalid character in the fourth position."},
      {DecodeError::PaddingInMiddle, "Invalid padding: padding characters in the middle."},
      {static_cast<DecodeError>(6), "Unknown error"},
      {static_cast<DecodeError>(-1), "Unknown error"},
  };
  for (const auto& [error, text] : table) {
    EXPECT_EQ(b64::DecodeErrorMessage(error), text) << static_cast<int>(error);
  }
  for (int value = 0; value <= 5; ++value) {
    EXPECT_EQ(static_cast<int>(static_cast<DecodeError>(value)), value);
  }
}

}  // namespace
