/*
 * Checks that a file is replaced as a whole or left alone, with no temporary file remaining either
 * way. The tests work in scratch folders and compare the folder's listing as well as the content.
 * The one-call replace_file runs over a table of what may be at the target; the streamed
 * file_replacement (create, write, commit) is tried without a commit and with one that must not
 * overwrite.
 */
#include "compat/core/replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "support/scratch.h"

namespace {

namespace fs = std::filesystem;
using kelv::compat::sync_rule;

// A file that cannot be opened reads as an empty string, so a missing file fails a comparison with
// expected text.
std::string read(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The names in `folder`, sorted, so that a left-over new file shows.
std::string names(const fs::path& folder) {
  // directory_iterator promises no order; the set sorts the names so that they can be compared
  // with a fixed text.
  std::set<std::string> found;
  for (const auto& entry : fs::directory_iterator(folder)) found.insert(entry.path().filename());
  std::string text;
  for (const auto& name : found) text += name + ";";
  return text;
}

TEST(ReplaceFile, ReplacesWholeOrLeavesTheOldAndNothingNew) {
  struct Case {
    const char* name;
    // A plain function pointer, so the setups can be lambdas only without captures; the path comes
    // in as the argument.
    void (*before)(const fs::path& target);  // what is at the target before
    bool replaced;
    const char* after;  // the folder's names afterwards
  };
  const Case cases[] = {
      {"nothing there", [](const fs::path&) {}, true, "target;"},
      {"an old file", [](const fs::path& t) { std::ofstream(t) << "old"; }, true, "target;"},
      {"a link, replaced and not followed",
       [](const fs::path& t) { fs::create_symlink(t.parent_path() / "elsewhere", t); }, true,
       "target;"},
      {"a folder with a file in it",
       [](const fs::path& t) {
         // A file cannot be renamed over a folder, which makes this the failing case; the file
         // inside shows that the folder was left as it was.
         fs::create_directory(t);
         std::ofstream(t / "kept") << "x";
       },
       false, "target;"},
  };
  for (const auto rule : {sync_rule::durable, sync_rule::not_synced}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) +
                   (rule == sync_rule::durable ? ", durable" : ", not synced"));
      // A fresh folder for each of the 2 × 4 runs, so the listing holds only what that run made.
      kelv::testing::scratch_dir scratch;
      const fs::path target = scratch / "target";
      c.before(target);
      std::error_code ec;
      EXPECT_EQ(kelv::compat::replace_file(target, "new", 0640, rule, ec), c.replaced) << ec;
      EXPECT_EQ(names(scratch.path()), c.after);
      if (c.replaced) {
        EXPECT_FALSE(ec);
        EXPECT_EQ(read(target), "new");
        struct stat st {};
        // lstat shows a link as a link, so one still in place would fail the regular-file check.
        ASSERT_EQ(::lstat(target.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        // The umask may take bits away from 0640 but none may be added: 0600 passes, while 0644
        // leaves 0004 and fails.
        EXPECT_EQ(st.st_mode & 0777 & ~0640u, 0u);
      } else {
        EXPECT_TRUE(ec);
        EXPECT_EQ(read(target / "kept"), "x");
      }
    }
  }
}

TEST(ReplaceFile, AStreamedReplacementNotCommittedLeavesNothing) {
  kelv::testing::scratch_dir scratch;
  std::ofstream(scratch / "target") << "old";
  // Declared before the replacement that works in this folder, so it is closed after it.
  const kelv::compat::unique_fd folder(::open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY));
  {
    kelv::compat::file_replacement file(folder.get());
    std::error_code ec;
    ASSERT_TRUE(file.create(".target.", 0644, ec)) << ec;
    ASSERT_TRUE(file.write("half", ec)) << ec;
    // The new file's name is made from a prefix with a leading dot, and '.' sorts before 't',
    // hence the order.
    EXPECT_EQ(names(scratch.path()), file.name() + ";target;");
  }
  // Leaving the block destroyed the uncommitted replacement, and its file must go with it.
  EXPECT_EQ(names(scratch.path()), "target;");
  EXPECT_EQ(read(scratch / "target"), "old");

  std::error_code ec;
  EXPECT_FALSE(
      kelv::compat::replace_file(scratch / "missing/target", "new", 0644, sync_rule::durable, ec));
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
}

TEST(ReplaceFile, ACommitThatKeepsTheExistingFileFailsOverItAndLeavesNothingNew) {
  kelv::testing::scratch_dir scratch;
  std::ofstream(scratch / "taken") << "first";
  const kelv::compat::unique_fd folder(::open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY));
  // The same steps run for both names, so what is already at the target alone decides the result.
  for (const char* leaf : {"taken", "free"}) {
    SCOPED_TRACE(leaf);
    kelv::compat::file_replacement file(folder.get());
    std::error_code ec;
    ASSERT_TRUE(file.create(".entry.", 0644, ec)) << ec;
    ASSERT_TRUE(file.write("second", ec)) << ec;
    const bool landed =
        file.commit(leaf, sync_rule::durable, ec, kelv::compat::existing_rule::kept);
    EXPECT_EQ(landed, std::string(leaf) == "free") << ec;
    EXPECT_EQ(ec, landed ? std::error_code() : std::make_error_code(std::errc::file_exists));
  }
  EXPECT_EQ(read(scratch / "taken"), "first");
  EXPECT_EQ(read(scratch / "free"), "second");
  EXPECT_EQ(names(scratch.path()), "free;taken;");
}

}  // namespace
