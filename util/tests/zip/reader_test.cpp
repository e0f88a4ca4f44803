/*
 * Checks reading ZIP archives from memory: listing, looking up and extracting entries, and above
 * all the behaviour on damaged input. Most tests build a small valid archive, change single bytes
 * at known header offsets and expect a particular error. Others take archives from Python or the
 * zip tool, to cover forms such as repeated names, stored archives inside archives and streamed
 * output. The last test damages one archive at random thousands of times and accepts an error or
 * the complete content of one of its entries, nothing in between.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <set>

#include "random_bytes.h"
#include "support/files.h"
#include "support/scratch.h"
#include "support/shell.h"
#include "zip/zip.h"

namespace {

using Scratch = kelv::testing::scratch_test;
using ZipReaderTest = Scratch;
namespace fs = std::filesystem;

// Tests patch this archive at fixed offsets, so entry order and name lengths matter. The first
// local header starts at 0 and takes 30 bytes, the name "one.txt" 7 more, so its data begins at
// 37.
std::string small_archive() {
  kelv::zip::ZipWriter writer;
  writer.AddFile("one.txt", "the first entry, long enough to be deflated: aaaaaaaaaaaaaaaaaaaa");
  writer.AddFile("two.txt", "second");
  return writer.Zipped().Value();
}

// Offset of the central directory header for `index`, from the end record.
size_t central_header(const std::string& archive, int index) {
  // Reads a little-endian number by starting at its highest byte: the bytes 07 00 give 7.
  auto load = [&](size_t at, int width) {
    uint32_t value = 0;
    for (int i = width - 1; i >= 0; --i)
      value = (value << 8) | static_cast<unsigned char>(archive[at + i]);
    return value;
  };
  // The end record is 22 bytes long without an archive comment, and the directory offset sits at
  // its byte 16, which is 6 from the end. A trailing comment would shift this.
  size_t at = load(archive.size() - 6, 4);
  // A central header has 46 fixed bytes plus the name, whose length is at byte 28: past "one.txt"
  // that is 46 + 7 = 53. Extra fields and entry comments are not added, so this suits only
  // archives without them.
  for (int i = 0; i < index; ++i) at += 46 + load(at + 28, 2);
  return at;
}

TEST(ZipReader, BytesWithoutEndRecordReportNoEntries) {
  kelv::zip::ZipReader reader("this is not an archive at all");
  // Constructing a reader on such bytes reports nothing by itself; the error comes from each later
  // call, with a message of its own.
  EXPECT_EQ(reader.Filenames().GetError().message, "No files found in the zip archive.");
  EXPECT_EQ(reader.Contains("x").GetError().message, "No files found in the ZIP archive.");
  EXPECT_EQ(reader.FileData("x").GetError().message, "Cannot extract unknown file!");
  kelv::zip::ZipReader empty("");
  EXPECT_TRUE(empty.Filenames().HasError());
}

TEST(ZipReader, UnknownEntryAndMethodAreErrors) {
  std::string archive = small_archive();
  kelv::zip::ZipReader reader(archive);
  EXPECT_TRUE(reader.Contains("one.txt").Value());
  EXPECT_FALSE(reader.Contains("ONE.TXT").Value());
  EXPECT_EQ(reader.FileData("three").GetError().message, "Cannot extract unknown file!");

  archive[8] = 12;  // local header method of the first entry
  // The method is stored in both the local and the central header. Changing both makes the entry
  // consistently use 12, which is neither stored (0) nor deflated (8).
  archive[central_header(archive, 0) + 10] = 12;
  kelv::zip::ZipReader patched(archive);
  EXPECT_EQ(patched.FileData("one.txt").GetError().message,
            "UncompressData : Unrecognized compression type!");
}

TEST(ZipReader, DifferingEntryCountsGiveAnEmptyReader) {
  std::string archive = small_archive();
  // Byte 10 of the 22-byte end record is the low byte of the total count, so the counts become 2
  // for this disk and 1 in total. The reader is expected to offer no entries rather than pick one
  // of the counts.
  archive[archive.size() - 12] = 1;  // entries on this disk: 1, total: 2
  kelv::zip::ZipReader reader(archive);
  EXPECT_TRUE(reader.Filenames().HasError());
}

TEST_F(ZipReaderTest, ReadsStoredEntriesAndTakesTheLaterOfTwoSameNames) {
  const std::string script = path("make.py");
  kelv::testing::write_file(script,
                            "import sys, zipfile, warnings\n"
                            "warnings.simplefilter('ignore')\n"
                            "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_STORED) as z:\n"
                            "    z.writestr('same', 'first')\n"
                            "    z.writestr('same', 'second')\n"
                            "    z.writestr('stored', b'\\x00\\x01 raw bytes')\n");
  // Starts as a failure, so a status that was not filled in cannot pass for success.
  int status = -1;
  kelv::testing::shell_output("/usr/bin/python3 " + script + " " + path("a.zip"), &status);
  ASSERT_EQ(status, 0);
  kelv::zip::ZipReader reader(kelv::testing::read_file(path("a.zip")));
  EXPECT_EQ(reader.FileData("same").Value(), "second");
  // The length is given because the text starts with a zero byte, at which a plain literal would
  // end. The two escapes and " raw bytes" make 2 + 10 = 12.
  EXPECT_EQ(reader.FileData("stored").Value(), std::string("\0\1 raw bytes", 12));
}

TEST_F(ZipReaderTest, ArchiveEndingInAStoredArchiveListsItsOwnEntries) {
  kelv::zip::ZipWriter inner;
  inner.AddFile("inner.txt", "inside");
  kelv::testing::write_file(path("src/inner.zip"), inner.Zipped().Value());
  kelv::testing::write_file(path("src/a.txt"), "outside");
  int status = -1;
  // Option -0 stores inner.zip unchanged, so the outer file contains two directories and two end
  // records. A reader has to use the last end record, or it would list inner.txt.
  kelv::testing::shell_output("cd " + path("src") + " && zip -q -0 ../outer.zip a.txt inner.zip",
                              &status);
  ASSERT_EQ(status, 0);
  kelv::zip::ZipReader reader(kelv::testing::read_file(path("outer.zip")));
  const std::vector<std::string> names{"a.txt", "inner.zip"};
  EXPECT_EQ(reader.Filenames().Value(), names);
  EXPECT_EQ(reader.FileData("a.txt").Value(), "outside");
}

TEST(ZipDamage, FlippedDataOrWrongChecksumFailsFileData) {
  const std::string good = small_archive();
  std::string flipped = good;
  // Byte 40 is the fourth of the compressed data. Such damage may surface while inflating or only
  // in the checksum, so just an error is expected and no particular message.
  flipped[30 + 7 + 3] ^= 0x55;  // inside the first entry's deflate data
  kelv::zip::ZipReader reader(flipped);
  EXPECT_TRUE(reader.FileData("one.txt").HasError());

  std::string wrong_crc = good;
  // The central header keeps the right CRC, so the mismatch shows that the local header's value is
  // compared.
  wrong_crc[14] ^= 1;  // local header CRC-32 of the first entry
  kelv::zip::ZipReader crc_reader(wrong_crc);
  EXPECT_EQ(crc_reader.FileData("one.txt").GetError().message, "UncompressData : CRC-32 mismatch!");

  std::string wrong_size = good;
  wrong_size[22] ^= 1;  // local uncompressed size
  kelv::zip::ZipReader size_reader(wrong_size);
  EXPECT_EQ(size_reader.FileData("one.txt").GetError().message, "UncompressData : Size mismatch!");
  // Damage to one entry's header leaves the others readable.
  EXPECT_EQ(size_reader.FileData("two.txt").Value(), "second");
}

TEST(ZipDamage, CentralDirectoryPastTheEndFailsTheRead) {
  std::string archive = small_archive();
  // This is the highest byte of the four-byte offset, so the directory seems to start at
  // 0x7F000000 or later, about 2 GiB into a tiny archive.
  archive[archive.size() - 3] = 0x7F;  // directory offset far beyond the end
  kelv::zip::ZipReader reader(archive);
  EXPECT_TRUE(reader.Filenames().HasError());
}

TEST_F(ZipReaderTest, StreamedArchiveWithDataDescriptorsEndsWithAnError) {
  // The random half barely compresses and the repeated half shrinks strongly, so the entry has a
  // long compressed stream of both kinds.
  kelv::testing::write_file(path("f"),
                            zip_test::random_bytes(100'000, 3) + std::string(100'000, 'x'));
  int status = -1;
  // Written to a pipe, zip cannot seek back: sizes and CRC follow the data in descriptors.
  kelv::testing::shell_output("cd " + dir + " && zip -q - f | cat > a.zip", &status);
  ASSERT_EQ(status, 0);
  const auto start = std::chrono::steady_clock::now();
  kelv::zip::ZipReader reader(kelv::testing::read_file(path("a.zip")));
  const auto names = reader.Filenames();
  ASSERT_TRUE(names.HasValue());
  // Names come from the central directory, which is complete even in a streamed archive.
  // Extraction fails because the local header lacks the sizes.
  EXPECT_EQ(reader.FileData(names.Value().front()).GetError().message,
            "UncompressData : Failed to read compressed data!");
  // Bounds the whole read, constructor included, so an error that is reached only after a very
  // long search also fails the test.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// Every run on a damaged archive ends in a returned error or in content that is whole and right:
// through the reader in memory, and through the file functions, which read the archive file in
// windows and write entries in pieces.
TEST_F(ZipReaderTest, MutatedAndTruncatedArchivesGiveErrorsOrRightContent) {
  // Covers compressible text, random bytes and an empty entry. The empty one also makes empty
  // content count as whole below.
  const std::map<std::string, std::string> entries{
      {"a.txt", std::string(300, 'a') + "tail"},
      {"dir/b.bin", zip_test::random_bytes(200, 5)},
      {"c", ""},
  };
  kelv::zip::ZipWriter writer;
  for (const auto& [name, content] : entries) ASSERT_TRUE(writer.AddFile(name, content).HasValue());
  const std::string good = writer.Zipped().Value();
  std::set<std::string> contents;
  for (const auto& [name, content] : entries) contents.insert(content);
  // A damaged name or offset may lead to another entry's data, which is still whole; content that
  // matches no entry's is wrong.
  const auto whole = [&](const std::string& content) { return contents.count(content) != 0; };

  // The fixed seed makes each run damage the archive in the same way, so the round number in a
  // failure message is enough to repeat it.
  std::mt19937 generator(12345);
  for (int round = 0; round < 10'000; ++round) {
    std::string bad = good;
    // Every fourth round cuts the archive to between 0 and size - 1 bytes, so at least one byte is
    // lost. The others overwrite one to four bytes, where a new value may happen to equal the old.
    if (round % 4 == 0) {
      bad.resize(generator() % good.size());
    } else {
      const int flips = 1 + static_cast<int>(generator() % 4);
      for (int i = 0; i < flips; ++i)
        bad[generator() % bad.size()] = static_cast<char>(generator());
    }
    // 500 of the 10,000 rounds also go through the file functions. As 20 is a multiple of 4, these
    // are rounds with a truncated archive.
    if (round % 20 == 0) {
      const std::string archive = path("bad.zip");
      const std::string out = path("out");
      kelv::testing::write_file(archive, bad);
      (void)kelv::zip::UnzipFilesToFolder(archive, out);
      // The folder may be missing if unpacking failed early. The result of unpacking is ignored,
      // so files left behind after an error must be whole too.
      if (fs::exists(out)) {
        for (const auto& file : fs::recursive_directory_iterator(out)) {
          if (!file.is_regular_file()) continue;
          const std::string name = fs::relative(file.path(), out).string();
          EXPECT_TRUE(whole(kelv::testing::read_file(file.path().string())))
              << "round " << round << ": " << name;
        }
        // Files from this round would otherwise be checked again in a later one.
        fs::remove_all(out);
      }
      for (const auto& entry : entries) {
        const auto one = kelv::zip::UnzipFileToBuffer(archive, entry.first);
        EXPECT_TRUE(one.HasError() || whole(one.Value())) << "round " << round;
      }
    }
    // Moves bad away, so this has to come after the last use of it in the file checks.
    kelv::zip::ZipReader reader(std::move(bad));
    const auto names = reader.Filenames();
    if (names.HasError()) continue;
    for (const auto& name : names.Value()) {
      const auto content = reader.FileData(name);
      EXPECT_TRUE(content.HasError() || whole(content.Value()))
          << "round " << round << ": " << name;
    }
  }
}

}  // namespace
