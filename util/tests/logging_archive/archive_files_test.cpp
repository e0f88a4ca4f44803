/*
 * Builds archives in a temporary folder and judges them with outside tools such as zipinfo, unzip
 * and Python's zipfile module, so the writer is not checked against itself. The fixture makes a
 * new folder for each test and removes it afterwards. Commands go through a helper that folds
 * output and failure into one string, which the tests compare with the expected text.
 */
#include "logging_archive/archive_files.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace stdfs = std::filesystem;

std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  std::array<char, 4096> buffer{};
  size_t got = 0;
  while ((got = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
    out.append(buffer.data(), got);
  const int status = ::pclose(pipe);
  // The marker makes a failing command differ from its expected output. For a pipeline the shell
  // reports the last command's status, here that of cmp or wc.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out += "<failed>";
  return out;
}

void writeFile(const std::string& path, const std::string& content) {
  stdfs::create_directories(stdfs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class ArchiveFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = "/tmp/kelv-archive-XXXXXX";
    // mkdtemp writes the final name over the X characters, so it needs a writable string, and the
    // path is copied only afterwards.
    ASSERT_TRUE(::mkdtemp(pattern.data()));
    s = pattern;
  }
  void TearDown() override { stdfs::remove_all(s); }
  std::string s;
};

TEST_F(ArchiveFiles, NamesRelativeToBaseAndKeepsBigFilesWhole) {
  writeFile(s + "/dump/logs/x.log", "x log");
  writeFile(s + "/other.log", "other");
  writeFile(s + "/dump/empty.log", "");
  // 3 MiB of random bytes, which hardly compress, so the entry stays large in the archive too.
  ASSERT_EQ(run("head -c 3145728 /dev/urandom > " + s + "/dump/big.bin"), "");
  const std::string out = s + "/dump.zip";
  // Six paths give four entries, in list order: the missing file and the folder are left out, and
  // the file outside the base gets a "../" name.
  kelv::util::logging::archive_files({s + "/dump/logs/x.log", s + "/other.log", s + "/dump/big.bin",
                                      s + "/missing", s + "/dump/empty.log", s + "/dump"},
                                     out, s + "/dump");
  EXPECT_EQ(run("zipinfo -1 " + out), "logs/x.log\n../other.log\nbig.bin\nempty.log\n");
  EXPECT_EQ(run("unzip -p " + out + " big.bin | cmp - " + s + "/dump/big.bin"), "");
  EXPECT_EQ(run("unzip -p " + out + " empty.log | wc -c"), "0\n");
  EXPECT_EQ(
      run(std::string(::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3") +
          " -m zipfile -t " + out + " >/dev/null"),
      "");
}

TEST_F(ArchiveFiles, EmptyBaseNamesEntriesByTheListedTextAndDuplicatesAreLeftOut) {
  writeFile(s + "/a.txt", "a");
  const std::string out = s + "/plain.zip";
  kelv::util::logging::archive_files({s + "/a.txt", s + "/a.txt"}, out, "");
  EXPECT_EQ(run("zipinfo -1 " + out), s + "/a.txt\n");
}

TEST_F(ArchiveFiles, EmptyListWritesOnlyTheEndRecord) {
  const std::string out = s + "/empty.zip";
  writeFile(out, "previous content that must go");
  kelv::util::logging::archive_files({}, out, "");
  // The whole file is compared, so any remainder of the earlier, longer content would show after
  // the end record.
  EXPECT_EQ(run("xxd -p " + out), "504b0506000000000000000000000000000000000000\n");
}

TEST_F(ArchiveFiles, LinkAtTheArchivePathLeavesItsTargetAlone) {
  writeFile(s + "/a.txt", "a");
  writeFile(s + "/victim", "victim");
  stdfs::create_symlink(s + "/victim", s + "/out.zip");
  kelv::util::logging::archive_files({s + "/a.txt"}, s + "/out.zip", s);
  // Writing through the link would change the target, and replacing the link would fail the next
  // check, so both must be left as they were.
  EXPECT_EQ(readFile(s + "/victim"), "victim");
  EXPECT_TRUE(stdfs::is_symlink(s + "/out.zip"));
}

TEST_F(ArchiveFiles, MissingFolderOfTheArchiveIsNotCreated) {
  writeFile(s + "/a.txt", "a");
  kelv::util::logging::archive_files({s + "/a.txt"}, s + "/no/out.zip", s);
  EXPECT_FALSE(stdfs::exists(s + "/no"));
}

}  // namespace
