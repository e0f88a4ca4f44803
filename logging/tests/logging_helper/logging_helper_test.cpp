/*
 * Exercises the static helpers that merge path lists, pack log folders into a zip, delete or empty
 * paths and copy files. Each file test builds a small real tree in a Scratch folder, calls one
 * helper and then inspects the disk. Archives are checked with external zip tools, so they are not
 * judged by the code that wrote them. Symbolic links recur throughout, because the helpers must
 * act on the link and leave its target alone. Where a helper reports problems through spdlog's
 * default logger, CapturedLog collects the text.
 */
#include "logging_helper/logging_helper.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "../common/scratch.h"
#include "support/require.h"

namespace kelv::logging {
namespace {

namespace stdfs = std::filesystem;
using test::quote;
using test::read_file;
using test::run;
using test::Scratch;
using test::write_file;

// Routes the default logger into a string with "<level>|<text>" lines.
class CapturedLog {
 public:
  // The sink keeps a reference to m_out, so the stream has to outlive the logger's use of it. The
  // previous default logger is not saved.
  CapturedLog() {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(m_out);
    sink->set_pattern("%l|%v");
    auto logger = std::make_shared<spdlog::logger>("capture", sink);
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);
  }
  // Unregisters the logger before m_out is destroyed, so that nothing can write to a dead stream.
  ~CapturedLog() { spdlog::set_default_logger(nullptr); }
  std::string text() const { return m_out.str(); }

 private:
  std::ostringstream m_out;
};

// Lists one entry name per line, sorted, so the tests do not depend on the order in which files
// were packed.
std::string zipList(const std::string& archive) {
  return run("zipinfo -1 " + quote(archive) + " | sort").output;
}

TEST(MergePaths, LocationsThenExtrasInOrder) {
  EXPECT_EQ(LoggingHelper::MergePaths({}, {"b", "a"}), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(LoggingHelper::MergePaths({"/l1", "/l2"}, {}),
            (std::vector<std::string>{"/l1", "/l2"}));
  // A path present in both lists appears twice, because merging does not remove duplicates.
  EXPECT_EQ(LoggingHelper::MergePaths({"/l"}, {"/l"}), (std::vector<std::string>{"/l", "/l"}));
}

// Sets up a folder with two files that have content, one empty file, a link to an outside file and
// a link to an outside folder.
class ArchiveLogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = scratch / "dir";
    write_file(dir + "/a.log", "A");
    write_file(dir + "/b.log", "");
    write_file(dir + "/old/c.log", "C content\n");
    write_file(scratch / "outside/secret.txt", "secret");
    stdfs::create_symlink(scratch / "outside/secret.txt", dir + "/secret.log");
    stdfs::create_directories(scratch / "outside/sub");
    write_file(scratch / "outside/sub/linked.log", "via folder link");
    stdfs::create_directory_symlink(scratch / "outside/sub", dir + "/linkdir");
  }
  Scratch scratch;
  std::string dir;
};

TEST_F(ArchiveLogsTest, PacksNonEmptyRegularFilesAndSkipsLinks) {
  const std::string out = scratch / "out/logs.zip";  // folder created on the way
  LoggingHelper::ArchivedFiles archived;
  ASSERT_TRUE(LoggingHelper::ArchiveLogs({dir}, out, archived));
  // Names are stored relative to the given folder. The empty b.log and both links are missing from
  // the list.
  EXPECT_EQ(zipList(out), "a.log\nold/c.log\n");
  EXPECT_EQ(run("unzip -t " + quote(out)).status, 0);
  // A second, independent reader checks the archive as well.
  EXPECT_EQ(run(test::python() + " -m zipfile -t " + quote(out)).status, 0);
  EXPECT_EQ(
      run("unzip -p " + quote(out) + " old/c.log | cmp - " + quote(dir + "/old/c.log")).status, 0);
  EXPECT_EQ(archived.packed.size(), 2u);
  ASSERT_EQ(archived.empty.size(), 1u);
  // Empty files are not packed but are reported separately, with their full path.
  EXPECT_EQ(archived.empty[0].string(), dir + "/b.log");
}

TEST_F(ArchiveLogsTest, NamedPlainFileMissingPathAndFolderLinkAddNothing) {
  const std::string out = scratch / "only.zip";
  stdfs::create_directory_symlink(dir, scratch / "dirlink");
  ASSERT_TRUE(
      LoggingHelper::ArchiveLogs({dir + "/a.log", scratch / "missing", scratch / "dirlink"}, out));
  // 22 bytes is the length of zip's end-of-central-directory record alone. Even a.log, which has
  // content, is not packed when named directly, because only folders are searched.
  EXPECT_EQ(stdfs::file_size(out), 22u);  // an archive without entries
}

TEST_F(ArchiveLogsTest, FirstFolderWinsForNamesThatDifferOnlyInCase) {
  write_file(scratch / "one/app.log", "first");
  write_file(scratch / "two/App.log", "second");
  write_file(scratch / "two/app.log", "third");
  const std::string out = scratch / "case.zip";
  ASSERT_TRUE(LoggingHelper::ArchiveLogs({scratch / "one", scratch / "two"}, out));
  // App.log and app.log count as the same name, so both files in the second folder lose to the one
  // already packed from the first.
  EXPECT_EQ(zipList(out), "app.log\n");
  EXPECT_EQ(run("unzip -p " + quote(out) + " app.log").output, "first");
}

TEST_F(ArchiveLogsTest, UnwritableArchivePathGivesFalse) {
  write_file(scratch / "file", "x");
  // A plain file stands where a parent folder is needed, so the output folder cannot be created.
  EXPECT_FALSE(LoggingHelper::ArchiveLogs({dir}, scratch / "file/sub/out.zip"));
}

TEST(RemoveFSItem, LinkToFolderLosesOnlyTheLinkAndMissingPathIsQuiet) {
  Scratch scratch;
  CapturedLog log;
  write_file(scratch / "target/keep.txt", "k");
  stdfs::create_directory_symlink(scratch / "target", scratch / "link");
  LoggingHelper::RemoveFSItem(scratch / "link");
  // symlink_status looks at the link itself, while a plain exists call would follow it to the
  // target.
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(scratch / "link")));
  EXPECT_EQ(read_file(scratch / "target/keep.txt"), "k");

  LoggingHelper::RemoveFSItem(scratch / "missing");
  write_file(scratch / "tree/a/b.txt", "b");
  LoggingHelper::RemoveFSItem(scratch / "tree");
  EXPECT_FALSE(stdfs::exists(scratch / "tree"));
  // Neither the missing path nor the successful removals may produce a log line.
  EXPECT_EQ(log.text(), "");
}

TEST(CleanDirectory, EmptiesNestedFoldersAndKeepsTheFolder) {
  Scratch scratch;
  write_file(scratch / "logs/a.log", "a");
  write_file(scratch / "logs/sub/deep/b.log", "b");
  LoggingHelper::CleanDirectory(scratch / "logs");
  EXPECT_TRUE(stdfs::is_directory(scratch / "logs"));
  EXPECT_TRUE(stdfs::is_empty(scratch / "logs"));
  // A missing folder is accepted quietly, but a plain file throws and must keep its content.
  LoggingHelper::CleanDirectory(scratch / "missing");
  write_file(scratch / "plain", "p");
  EXPECT_THROW(LoggingHelper::CleanDirectory(scratch / "plain"), std::runtime_error);
  EXPECT_EQ(read_file(scratch / "plain"), "p");
}

// Runs CleanDirectory on a link to a folder, as root or in a child that drops to nobody.
void cleanLinkedFolder(bool asNobody) {
  // Opens up the scratch folder and the target for everyone, so that in the unprivileged run the
  // link can be removed and the target's survival is not owed to denied access.
  Scratch scratch;
  ::chmod(scratch.path().c_str(), 0777);
  write_file(scratch / "target/keep.txt", "k");
  ::chmod((scratch / "target").c_str(), 0777);
  ::chmod((scratch / "target/keep.txt").c_str(), 0666);
  stdfs::create_directory_symlink(scratch / "target", scratch / "link");
  ::lchown((scratch / "link").c_str(), 65534, 65534);
  if (!asNobody) {
    LoggingHelper::CleanDirectory(scratch / "link");
  } else {
    // Giving up root cannot be undone within a process, so it happens in a child and the test
    // runner keeps its rights.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The group must change first, because after the user id is dropped the process may no
      // longer change its group. Exit status 2 marks a failure here.
      if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) {
        ::_exit(2);
      }
      LoggingHelper::CleanDirectory(scratch / "link");
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // Tells a normal exit from death by a signal, since the exit status has meaning only for the
    // former.
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
  }
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(scratch / "link")));
  EXPECT_EQ(read_file(scratch / "target/keep.txt"), "k");
}

TEST(CleanDirectory, LinkToFolderLosesOnlyTheLinkAsRoot) {
  // Root is needed even for this variant, because the helper hands the link over to another owner.
  KELV_REQUIRE(kelv::testing::needs::root());
  cleanLinkedFolder(false);
}

TEST(CleanDirectory, LinkToFolderLosesOnlyTheLinkAsNobody) {
  KELV_REQUIRE(kelv::testing::needs::root());
  cleanLinkedFolder(true);
}

TEST(CopyFilesTo, CopiesPlainFilesOnlyAndReplacesExisting) {
  Scratch scratch;
  write_file(scratch / "src/one.txt", "1");
  write_file(scratch / "src/sub/deep.txt", "d");
  write_file(scratch / "outside.txt", "o");
  stdfs::create_symlink(scratch / "outside.txt", scratch / "src/link.txt");
  write_file(scratch / "dst/one.txt", "old");
  // Only one.txt should arrive, replacing the old copy. The subfolder is not entered and the link
  // is neither followed nor recreated.
  LoggingHelper::CopyFilesTo(scratch / "src", scratch / "dst");
  EXPECT_EQ(read_file(scratch / "dst/one.txt"), "1");
  EXPECT_FALSE(stdfs::exists(scratch / "dst/sub"));
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(scratch / "dst/link.txt")));
}

TEST(CopyFilesTo, DestinationThatIsAFileIsReportedAndNothingCopied) {
  Scratch scratch;
  CapturedLog log;
  write_file(scratch / "src/one.txt", "1");
  write_file(scratch / "dst", "file");
  LoggingHelper::CopyFilesTo(scratch / "src", scratch / "dst");
  EXPECT_EQ(log.text(), "error|Destination directory " + (scratch / "dst") +
                            " does not exist or is not a directory\n");
  EXPECT_EQ(read_file(scratch / "dst"), "file");

  // src exists as a folder from the first part, so the missing source is the only problem left to
  // report.
  LoggingHelper::CopyFilesTo(scratch / "nosrc", scratch / "src");
  // Searches instead of comparing the whole text, because the log still holds the message from the
  // first call.
  EXPECT_NE(log.text().find("error|Source directory " + (scratch / "nosrc") +
                            " does not exist or is not a directory\n"),
            std::string::npos);
}

TEST(CopyFileTo, FailureIsLoggedWithCodeAndMessage) {
  Scratch scratch;
  CapturedLog log;
  LoggingHelper::CopyFileTo(scratch / "missing", scratch / "to");
  // Code 2 is ENOENT, the error for a missing file. The message after it depends on the system, so
  // it is left out of the match.
  EXPECT_NE(log.text().find("error|Failed to copy file! Error code: (2) "), std::string::npos)
      << log.text();
}

}  // namespace
}  // namespace kelv::logging
