/*
 * Checks a ZIP writer from three sides: raw bytes at fixed header offsets, outside tools run
 * through the shell, and the project's own reader. Each test adds entries with AddFile, then calls
 * Zipped once to get the whole archive as a string; after that the writer refuses further calls.
 * Tests that need a file on disk use the scratch fixture, while the others work in memory. The
 * offset arithmetic relies on headers with no extra fields and an archive with no trailing
 * comment.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <sstream>

#include "random_bytes.h"
#include "support/files.h"
#include "support/scratch.h"
#include "support/shell.h"
#include "zip/zip.h"

namespace {

using Scratch = kelv::testing::scratch_test;
using ZipWriterTest = Scratch;

// Reads a little-endian value from the top byte down, so 34 12 00 00 gives 0x1234. The cast stops
// bytes above 0x7f from sign-extending, and at + 3 must lie inside the string.
uint32_t load32(const std::string& bytes, size_t at) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

TEST(ZipWriter, EmptyWriterGivesTheEndRecordAlone) {
  kelv::zip::ZipWriter writer;
  const auto archive = writer.Zipped();
  ASSERT_TRUE(archive.HasValue());
  // With no entries, the counts, directory size, offset and comment length are all zero: 4
  // signature bytes plus 18 make the 22-byte record.
  EXPECT_EQ(archive.Value(), std::string("PK\x05\x06", 4) + std::string(18, '\0'));
}

TEST_F(ZipWriterTest, ArchivePassesTheToolsAndUnpacksByteForByte) {
  // Deliberately not in name order, so the sorted list expected from the reader differs from the
  // order of adding.
  const std::pair<std::string, std::string> entries[] = {
      {"empty", ""},
      {"random.bin", zip_test::random_bytes(1 << 20, 1)},
      {"a/b.txt", "hello, archive\n"},
  };
  kelv::zip::ZipWriter writer;
  for (const auto& [name, content] : entries) ASSERT_TRUE(writer.AddFile(name, content).HasValue());
  const auto archive = writer.Zipped();
  ASSERT_TRUE(archive.HasValue());
  const std::string file = path("out.zip");
  kelv::testing::write_file(file, archive.Value());

  int status = -1;
  kelv::testing::shell_output("unzip -t '" + file + "' 2>&1", &status);
  EXPECT_EQ(status, 0);
  kelv::testing::shell_output("/usr/bin/python3 -m zipfile -t '" + file + "' 2>&1", &status);
  EXPECT_EQ(status, 0);
  for (const auto& [name, content] : entries) {
    EXPECT_EQ(kelv::testing::shell_output("unzip -p '" + file + "' '" + name + "'", &status),
              content)
        << name;
  }

  // Read back with our own reader: names in byte order, contents unchanged, twice.
  kelv::zip::ZipReader reader(archive.Value());
  const std::vector<std::string> names{"a/b.txt", "empty", "random.bin"};
  EXPECT_EQ(reader.Filenames().Value(), names);
  // The second round shows that reading an entry does not use it up.
  for (int round = 0; round < 2; ++round) {
    for (const auto& [name, content] : entries) EXPECT_EQ(reader.FileData(name).Value(), content);
  }
}

TEST_F(ZipWriterTest, MarksUtf8NamesAndStampsTheTime) {
  const std::string utf8 = "ünï/名前.txt";
  kelv::zip::ZipWriter writer;
  ASSERT_TRUE(writer.AddFile(utf8, "first").HasValue());
  ASSERT_TRUE(writer.AddFile("plain.txt", "second").HasValue());
  const std::time_t written = std::time(nullptr);
  const std::string archive = writer.Zipped().Value();
  const std::string file = path("names.zip");
  kelv::testing::write_file(file, archive);

  // General-purpose flags of both local headers and both central ones.
  const size_t second_local = 30 + utf8.size() + load32(archive, 18);
  // The directory offset sits 16 bytes into the 22-byte end record, hence 6 bytes before the end.
  const size_t first_central = load32(archive, archive.size() - 6);
  const size_t second_central = first_central + 46 + utf8.size();
  // Bit 3 would move the sizes behind the data; the compressed size read at offset 18 above
  // depends on it being clear.
  EXPECT_EQ(archive[6] & 0x08, 0);
  // The UTF-8 mark is bit 11, 0x0800, so it shows up as 0x08 in the second byte of the
  // little-endian flags.
  for (const size_t flags : {size_t{6}, first_central + 8}) {
    EXPECT_EQ(static_cast<unsigned char>(archive[flags + 1]) & 0x08, 0x08) << flags;
  }
  for (const size_t flags : {second_local + 6, second_central + 8}) {
    EXPECT_EQ(static_cast<unsigned char>(archive[flags + 1]) & 0x08, 0) << flags;
  }

  int status = -1;
  const std::string listing = kelv::testing::shell_output(
      "LC_ALL=C.UTF-8 unzip -Z -v " + kelv::testing::quote(file) + " 2>&1", &status);
  EXPECT_EQ(status, 0);
  EXPECT_NE(listing.find("  " + utf8 + "\n"), std::string::npos) << listing;
  kelv::testing::shell_output("cd " + dir + " && LC_ALL=C.UTF-8 unzip -q -d out names.zip 2>&1",
                              &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(kelv::testing::read_file(path("out/" + utf8)), "first");

  // zipinfo's "yy-Mmm-dd hh:mm" of each entry: within a minute of the write, local time.
  const std::string times =
      kelv::testing::shell_output("zipinfo -T " + kelv::testing::quote(file) +
                                  " | awk '$7 ~ /^[0-9]+[.][0-9]+$/ { print $7 }'");
  // The awk filter keeps just the lines whose seventh field looks like digits.digits, dropping the
  // listing's header and totals.
  std::istringstream lines(times);
  std::string stamp;
  int entries = 0;
  while (std::getline(lines, stamp)) {
    std::tm parsed{};
    ASSERT_NE(strptime(stamp.c_str(), "%Y%m%d.%H%M%S", &parsed), nullptr) << stamp;
    // Lets mktime work out daylight saving; the zero left by the initializer would shift summer
    // stamps by an hour.
    parsed.tm_isdst = -1;
    EXPECT_LE(std::abs(std::difftime(std::mktime(&parsed), written)), 60.0) << stamp;
    ++entries;
  }
  // Without this count, an empty listing would skip the loop and pass.
  EXPECT_EQ(entries, 2) << times;
}

TEST(ZipWriter, EmptyEntryHoldsTheEmptyFinalBlock) {
  kelv::zip::ZipWriter writer;
  ASSERT_TRUE(writer.AddFile("e", "").HasValue());
  const std::string archive = writer.Zipped().Value();
  EXPECT_EQ(load32(archive, 14), 0u);  // CRC-32
  EXPECT_EQ(load32(archive, 18), 2u);  // compressed size
  EXPECT_EQ(load32(archive, 22), 0u);  // uncompressed size
  // Data starts at 31, after 30 header bytes and a one-byte name. The explicit length keeps the
  // null byte in the expected string.
  EXPECT_EQ(archive.substr(31, 2), std::string("\x03\x00", 2));
}

TEST(ZipWriter, RefusesDuplicatesAndUseAfterZipped) {
  kelv::zip::ZipWriter writer;
  ASSERT_TRUE(writer.AddFile("Name", "1").HasValue());
  EXPECT_EQ(writer.AddFile("Name", "2").GetError().message,
            "ZipWriter: cannot add the same file twice!");
  // Names are compared case-sensitively, and the refused duplicate leaves the writer usable.
  EXPECT_TRUE(writer.AddFile("name", "3").HasValue());
  ASSERT_TRUE(writer.Zipped().HasValue());
  EXPECT_EQ(writer.AddFile("other", "").GetError().message,
            "Zip writer already created output stream!");
  EXPECT_EQ(writer.Zipped().GetError().message, "Zip writer already created output stream!");
}

TEST(ZipWriter, RefusesWhatTheFormatCannotHold) {
  kelv::zip::ZipWriter names;
  EXPECT_TRUE(names.AddFile(std::string(65535, 'n'), "x").HasValue());
  // Name lengths are stored in 16 bits, so 65536 would wrap to 0.
  const auto too_long = names.AddFile(std::string(65536, 'n'), "x");
  ASSERT_TRUE(too_long.HasError());
  EXPECT_EQ(too_long.GetError().code, 0);

  kelv::zip::ZipWriter many;
  // Uses the names 0 to 65534, so the refusal of 65535 below comes from the entry count, not from
  // a duplicate.
  for (int i = 0; i < 65535; ++i) ASSERT_TRUE(many.AddFile(std::to_string(i), "").HasValue());
  EXPECT_TRUE(many.AddFile("65535", "").HasError());
}

}  // namespace
