/*
 * Checks the headers Canary::headers returns against the identifier file below a scratch host
 * root. The identifier is the SHA-256 of the platform UUID in lowercase hex; the first call stores
 * it and later calls send what the file holds. The tests put content, a link or folder modes in
 * place before a call, then compare the value sent with what is left on disk. The root belongs to
 * the fixture, so no test sees another's file.
 */
#include "requests/machine_identifier.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "host/machine.h"
#include "support/files.h"
#include "support/host_root.h"
#include "support/log_capture.h"
#include "support/shell.h"

namespace kelv::pipeline {
namespace {

using kelv::testing::read_file;
using kelv::testing::write_file;

// Tests the shape only. regex_match has to cover the whole text, so 63 or 65 digits, an uppercase
// digit or a trailing newline fail.
bool is_identifier(const std::string& text) {
  return std::regex_match(text, std::regex("[0-9a-f]{64}"));
}

class CanaryTest : public ::testing::Test {
 protected:
  std::string folder() const { return root / "Users/Shared/kelv"; }
  std::string file() const { return folder() + "/machine_identifier_op"; }
  std::string sent(const std::string& version = "1.0") {
    return Canary::headers(version).at("kelv-install-id");
  }
  // The identifier derived from this machine's platform UUID, by the real tools.
  std::string expected() const {
    // printf %s adds no newline, which would change the digest, and cut drops the file name column
    // that sha256sum prints after its 64 digits.
    return kelv::testing::shell_output("printf %s " +
                                       kelv::testing::quote(util::platform::get_machine_uuid()) +
                                       " | sha256sum | cut -c1-64");
  }
  struct timespec mtime() const {
    struct stat info {};
    EXPECT_EQ(0, ::stat(file().c_str(), &info));
    return info.st_mtim;
  }

  kelv::testing::host_root root{R"({"platform_uuid": "5C1B3A4E-0000-4000-8000-00000000CAFE"})"};
};

TEST_F(CanaryTest, FirstCallCreatesTheFileLaterCallsReadIt) {
  const std::string first = sent();
  EXPECT_TRUE(is_identifier(first)) << first;
  EXPECT_EQ(expected().substr(0, 64), first);
  EXPECT_EQ(first, read_file(file()));
  struct stat info {};
  ASSERT_EQ(0, ::stat(folder().c_str(), &info));
  EXPECT_EQ(0, info.st_mode & (S_IWGRP | S_IWOTH));
  ASSERT_EQ(0, ::stat(file().c_str(), &info));
  EXPECT_EQ(0644u, info.st_mode & 07777);

  // A rewrite would put the same bytes back, so comparing content could not reveal it; a
  // modification time equal to the nanosecond shows that the second call only read the file.
  const auto written = mtime();
  EXPECT_EQ(first, sent());
  const auto after = mtime();
  EXPECT_EQ(written.tv_sec, after.tv_sec);
  EXPECT_EQ(written.tv_nsec, after.tv_nsec);

  // With the file gone the same value comes back, because it is derived from the machine and not
  // drawn at random.
  ASSERT_EQ(0, ::unlink(file().c_str()));
  EXPECT_EQ(first, sent());
  EXPECT_EQ(first, read_file(file()));
}

// A kept value need not look like an identifier: "abc" is sent as it is, and so are 256
// characters, the longest content accepted. Empty content, or a line break or NUL anywhere, makes
// the call replace the file with a fresh identifier; a CR LF let through would end the header and
// begin another. The NUL case passes its length, as the literal would otherwise stop at "a".
TEST_F(CanaryTest, ContentIsSentAsItStandsUnlessItHoldsControlBytes) {
  const struct {
    std::string content;
    bool kept;
  } cases[] = {
      {"abc", true},    {std::string(256, 'x'), true},   {"", false}, {"abc\r\nX: y", false},
      {"abc\n", false}, {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.content));
    write_file(file(), c.content);
    const std::string value = sent();
    if (c.kept) {
      EXPECT_EQ(c.content, value);
      EXPECT_EQ(c.content, read_file(file()));
    } else {
      EXPECT_TRUE(is_identifier(value)) << value;
      EXPECT_EQ(value, read_file(file()));
    }
  }
}

// In all three situations the caller still gets a well-formed identifier, while the disk stays as
// the test arranged it.
TEST_F(CanaryTest, UnusableFileOrFolderGetsNothingWritten) {
  kelv::testing::log_capture log;
  // A link planted as the file is never followed.
  const std::string target = root / "private";
  write_file(target, "secret");
  ASSERT_EQ(0, ::chmod(target.c_str(), 0600));
  // The placeholder is removed again at once because symlink() fails when the name is taken.
  write_file(file(), "placeholder");
  ASSERT_EQ(0, ::unlink(file().c_str()));
  ASSERT_EQ(0, ::symlink(target.c_str(), file().c_str()));
  std::string value = sent();
  EXPECT_TRUE(is_identifier(value)) << value;
  EXPECT_EQ("secret", read_file(target));
  struct stat info {};
  // lstat describes the link itself, where stat would follow it to the target; the link must not
  // have been replaced by a regular file.
  ASSERT_EQ(0, ::lstat(file().c_str(), &info));
  EXPECT_TRUE(S_ISLNK(info.st_mode));
  EXPECT_EQ(std::string::npos, log.take().find("secret"));
  ASSERT_EQ(0, ::unlink(file().c_str()));

  // Larger than 256 bytes.
  write_file(file(), std::string(257, 'y'));
  value = sent();
  EXPECT_TRUE(is_identifier(value)) << value;
  EXPECT_EQ(std::string(257, 'y'), read_file(file()));
  ASSERT_EQ(0, ::unlink(file().c_str()));

  // A folder others may write to.
  ASSERT_EQ(0, ::chmod(folder().c_str(), 0775));
  value = sent();
  EXPECT_TRUE(is_identifier(value)) << value;
  // F_OK asks only whether the file exists, so a non-zero result means none was created in the
  // group-writable folder.
  EXPECT_NE(0, ::access(file().c_str(), F_OK));
  EXPECT_NE(std::string::npos, log.take().find("error|"));
}

// An empty version still yields its header, with an empty value, so the count stays at two.
TEST_F(CanaryTest, HeadersCarryTheGivenVersion) {
  const auto headers = Canary::headers("");
  EXPECT_EQ(2u, headers.size());
  EXPECT_EQ("", headers.at("kelv-app-version"));
  EXPECT_TRUE(is_identifier(headers.at("kelv-install-id")));
  EXPECT_EQ("4.2.0", Canary::headers("4.2.0").at("kelv-app-version"));
}

}  // namespace
}  // namespace kelv::pipeline
