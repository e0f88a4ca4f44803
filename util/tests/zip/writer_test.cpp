#include <gtest/gtest.h>

#include "random_bytes.h"
#include "support/files.h"
#include "support/scratch.h"
#include "support/shell.h"
#include "zip/zip.h"

namespace {

using Scratch = kelv::testing::scratch_test;
using ZipWriterTest = Scratch;

uint32_t load32(const std::string& bytes, size_t at) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

TEST(ZipWriter, EmptyWriterGivesTheEndRecordAlone) {
  kelv::zip::ZipWriter writer;
  const auto archive = writer.Zipped();
  ASSERT_TRUE(archive.HasValue());
  EXPECT_EQ(archive.Value(), std::string("PK\x05\x06", 4) + std::string(18, '\0'));
}

TEST_F(ZipWriterTest, ArchivePassesTheToolsAndUnpacksByteForByte) {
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
  for (int round = 0; round < 2; ++round) {
    for (const auto& [name, content] : entries) EXPECT_EQ(reader.FileData(name).Value(), content);
  }
}

TEST(ZipWriter, EmptyEntryHoldsTheEmptyFinalBlock) {
  kelv::zip::ZipWriter writer;
  ASSERT_TRUE(writer.AddFile("e", "").HasValue());
  const std::string archive = writer.Zipped().Value();
  EXPECT_EQ(load32(archive, 14), 0u);  // CRC-32
  EXPECT_EQ(load32(archive, 18), 2u);  // compressed size
  EXPECT_EQ(load32(archive, 22), 0u);  // uncompressed size
  EXPECT_EQ(archive.substr(31, 2), std::string("\x03\x00", 2));
}

TEST(ZipWriter, RefusesDuplicatesAndUseAfterZipped) {
  kelv::zip::ZipWriter writer;
  ASSERT_TRUE(writer.AddFile("Name", "1").HasValue());
  EXPECT_EQ(writer.AddFile("Name", "2").GetError().message,
            "ZipWriter: cannot add the same file twice!");
  EXPECT_TRUE(writer.AddFile("name", "3").HasValue());
  ASSERT_TRUE(writer.Zipped().HasValue());
  EXPECT_EQ(writer.AddFile("other", "").GetError().message,
            "Zip writer already created output stream!");
  EXPECT_EQ(writer.Zipped().GetError().message, "Zip writer already created output stream!");
}

TEST(ZipWriter, RefusesWhatTheFormatCannotHold) {
  kelv::zip::ZipWriter names;
  EXPECT_TRUE(names.AddFile(std::string(65535, 'n'), "x").HasValue());
  const auto too_long = names.AddFile(std::string(65536, 'n'), "x");
  ASSERT_TRUE(too_long.HasError());
  EXPECT_EQ(too_long.GetError().code, 0);

  kelv::zip::ZipWriter many;
  for (int i = 0; i < 65535; ++i) ASSERT_TRUE(many.AddFile(std::to_string(i), "").HasValue());
  EXPECT_TRUE(many.AddFile("65535", "").HasError());
}

}  // namespace
