/*
 * Judges the path given after --log by building InstallArguments on real files in a scratch
 * folder: status 0 takes the path, 2 refuses it. Parsing can make folders, so the tests look at
 * the disk afterwards as well as at the status. The last test parses as an unprivileged user,
 * because root passes permission checks that others fail.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "InstallArguments.h"
#include "support/files.h"
#include "support/host_root.h"
#include "support/nobody.h"
#include "support/require.h"
#include "support/scratch.h"

namespace {

class LogPathTest : public kelv::testing::scratch_test {
 protected:
  static std::int64_t statusFor(const std::string& value) {
    return InstallArguments(false, {"/x", "--log", value}).parsingStatus();
  }

  kelv::testing::host_root root;
};

TEST_F(LogPathTest, AcceptsFoldersAndLogFilesOnly) {
  kelv::testing::write_file(path("existing.txt"), "kept");
  // The ending counts with its case: new.log passes, x.LOG does not. A name without an ending, or
  // one with a trailing slash such as a/x.log/, is taken as a folder, and a relative path gets 2
  // even when it ends in .log.
  const struct {
    std::string value;
    std::int64_t status;
  } cases[] = {
      {"rel/x.log", 2},          {"x.log", 2},         {path("x.csv"), 2},   {path("x.LOG"), 2},
      {path("x.Txt"), 2},        {path("a/logs"), 0},  {path("a/logs/"), 0}, {path("a/x.log/"), 0},
      {path("existing.txt"), 0}, {path("new.log"), 0},
  };
  for (const auto& c : cases) {
    const InstallArguments arguments(false, {"/x", "--log", c.value});
    EXPECT_EQ(arguments.parsingStatus(), c.status) << c.value;
    if (c.status == 0) {
      EXPECT_EQ(arguments.logFilePath(), c.value) << c.value;
    }
  }
  // Folders are taken without a look at the disk; files are never created.
  EXPECT_FALSE(std::filesystem::exists(path("a")));
  EXPECT_FALSE(std::filesystem::exists(path("new.log")));
  EXPECT_EQ(kelv::testing::read_file(path("existing.txt")), "kept");
}

TEST_F(LogPathTest, CreatesTheMissingFoldersOfAFileButNotTheFile) {
  EXPECT_EQ(statusFor(path("a/b/x.log")), 0);
  EXPECT_TRUE(std::filesystem::is_directory(path("a/b")));
  EXPECT_FALSE(std::filesystem::exists(path("a/b/x.log")));

  kelv::testing::write_file(path("file"), "");
  EXPECT_EQ(statusFor(path("file/below/x.log")), 2) << "a file where a folder must be";
  // The name ends like a log file and has no trailing slash, so it is judged as a file rather than
  // taken as a folder.
  std::filesystem::create_directories(path("folder.log"));
  EXPECT_EQ(statusFor(path("folder.log")), 2) << "a folder cannot be opened for appending";
}

TEST_F(LogPathTest, RefusesAnythingButARegularFileAtOnce) {
  // Opening a pipe for writing waits for a reader, so a plain blocking open would hang the test
  // here.
  ASSERT_EQ(::mkfifo(path("pipe.log").c_str(), 0600), 0);  // nobody ever reads it
  // /dev/null can be written to, so a trial open alone would let it pass; the kind of file behind
  // the link decides.
  ASSERT_EQ(::symlink("/dev/null", path("null.log").c_str()), 0);
  for (const char* name : {"pipe.log", "null.log"}) EXPECT_EQ(statusFor(path(name)), 2) << name;
}

TEST_F(LogPathTest, MakesFoldersOnlyForAnAcceptedCommandLine) {
  const struct {
    std::vector<std::string> tail;  // after "--log" and its value
    std::int64_t status;
  } cases[] = {{{"--bogus"}, 1}, {{"--analytics", "maybe"}, 2}};
  for (const auto& c : cases) {
    // The bad word comes after the log path, so folders made while the words are still being read
    // would be found below.
    std::vector<std::string> arguments = {"/x", "--log", path("new/dir/f.log")};
    arguments.insert(arguments.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(InstallArguments(false, arguments).parsingStatus(), c.status) << c.tail.front();
    EXPECT_FALSE(std::filesystem::exists(path("new"))) << c.tail.front();
  }
  EXPECT_EQ(
      InstallArguments(false, {"/x", "--log", path("new/dir/f.log"), "--quiet"}).parsingStatus(),
      0);
  EXPECT_TRUE(std::filesystem::is_directory(path("new/dir")));
}

TEST_F(LogPathTest, RefusesWhatTheUserMayNotWrite) {
  KELV_REQUIRE(kelv::testing::needs::root());
  kelv::testing::write_file(path("r.log"), "root's");
  ASSERT_EQ(::chmod(path("r.log").c_str(), 0644), 0);
  std::filesystem::create_directories(path("closed"));
  // The user nobody has no search permission here, so neither x.log nor sub can be looked up.
  ASSERT_EQ(::chmod(path("closed").c_str(), 0700), 0);
  std::filesystem::create_directories(path("shut"));
  ASSERT_EQ(::chmod(path("shut").c_str(), 0755), 0);  // searchable, not writable, for nobody
  const std::string rootLog = path("r.log");
  const std::string hidden = path("closed/x.log");
  const std::string below = path("closed/sub/x.log");
  const std::string unmakeable = path("shut/sub/x.log");
  const int code = kelv::testing::run_as_nobody([&]() {
    int failures = 0;
    // Counts the paths whose status is not 2, so a code of 0 means all four were refused.
    for (const auto& value : {rootLog, hidden, below, unmakeable}) {
      failures += statusFor(value) == 2 ? 0 : 1;
    }
    return failures;
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(kelv::testing::read_file(path("r.log")), "root's");
  EXPECT_FALSE(std::filesystem::exists(path("closed/sub")));
  EXPECT_FALSE(std::filesystem::exists(path("shut/sub")));
}

}  // namespace
