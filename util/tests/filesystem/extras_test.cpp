/*
 * Tests whole-file reads and writes together with helpers for MIME types, shortcuts, link removal,
 * recursive copying and permissions, and unique names. The tree cases prepare a small tree in a
 * scratch folder, call one helper and compare the outcome with what shell tools or plain queries
 * report. The tree operations return a std::error_code, so EXPECT_FALSE on their result means
 * success. Links in these trees may point outside them, and what lies there has to stay as it was.
 */
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "filesystem/extras.h"
#include "filesystem/file_io.h"
#include "support/files.h"
#include "support/scratch.h"
#include "support/shell.h"

namespace fs = kelv::filesystem;
using kelv::testing::scratch_dir;
using kelv::testing::shell;
using kelv::testing::write_file;

namespace {

// ^[0-9a-f]{4}(-[0-9a-f]{4}){3}$
bool is_four_hex_groups(const std::string& name) {
  if (name.size() != 19) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    // Dashes belong at indexes 4, 9 and 14, the places where i % 5 is 4; index 19 is cut off by
    // the length check.
    const bool ok = i % 5 == 4 ? c == '-' : (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    if (!ok) return false;
  }
  return true;
}

}  // namespace

TEST(FileIoTest, WholeFileReadsAndWrites) {
  scratch_dir dir;
  const std::string megabyte(1024 * 1024, 'x');
  // /dev/full refuses the data with a no-space error, so a write that is not checked to its end
  // would wrongly report success.
  EXPECT_FALSE(fs::bin_write("/dev/full", megabyte));
  std::istringstream big_in(megabyte);
  EXPECT_FALSE(fs::bin_write("/dev/full", big_in));

  // 131073 is 2 * 65536 + 1, so copying in blocks of 64 KiB leaves a single byte for the last one.
  std::string odd(131073, '\0');
  // The pattern repeats after 251 bytes, which does not divide such a block, so swapped blocks
  // show. It contains zero, newline and bytes above 127, which text handling could spoil.
  for (std::size_t i = 0; i < odd.size(); ++i) odd[i] = static_cast<char>(i * 7 % 251);
  write_file(dir / "reference", odd);
  std::istringstream odd_in(odd);
  EXPECT_TRUE(fs::bin_write(dir / "new/folders/copy", odd_in));
  EXPECT_EQ(
      std::system(
          ("cmp -s '" + (dir / "reference") + "' '" + (dir / "new/folders/copy") + "'").c_str()),
      0);
  EXPECT_EQ(fs::bin_read(dir / "new/folders/copy"), odd);

  std::istringstream failed("content");
  failed.setstate(std::ios::failbit);
  EXPECT_FALSE(fs::bin_write(dir / "failed", failed));
  // An already failed stream makes the call return false, yet the file is created and empty: the
  // result is an empty string, not nullopt.
  EXPECT_EQ(fs::bin_read(dir / "failed"), std::string());

  EXPECT_TRUE(fs::bin_write(dir / "a/b/c", "abc"));
  EXPECT_EQ(fs::bin_read(dir / "a/b/c"), "abc");
  EXPECT_FALSE(fs::bin_write(dir / "a/b/c/d", "x"));  // parent is a file
  EXPECT_FALSE(fs::bin_write("bare-name", "x"));
  EXPECT_FALSE(fs::exists("bare-name"));
  EXPECT_EQ(fs::bin_read(dir / "missing"), std::nullopt);
  write_file(dir / "empty", "");
  EXPECT_EQ(fs::bin_read(dir / "empty"), std::string());

  std::FILE* f = fs::fopen(dir / "a/b/c", "rb");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  EXPECT_EQ(fs::fopen(dir / "nowhere/x", "wb"), nullptr);
}

TEST(ExtrasTest, MimeTypesAndSmallQueries) {
  EXPECT_EQ(fs::guess_mime_type("a.png"), "image/png");
  EXPECT_EQ(fs::guess_mime_type("a.PNG"), "application/octet-stream");
  EXPECT_EQ(fs::guess_mime_type("archive.tar.json"), "text/json");
  EXPECT_EQ(fs::guess_mime_type("x/noext"), "application/octet-stream");
  EXPECT_EQ(fs::guess_mime_type("p.jpg"), "image/jpg");

  scratch_dir dir;
  write_file(dir / "ro", "x");
  write_file(dir / "rw", "x");
  ::chmod((dir / "ro").c_str(), 0444);
  ::chmod((dir / "rw").c_str(), 0644);
  EXPECT_FALSE(fs::is_writable(dir / "ro"));
  EXPECT_TRUE(fs::is_writable(dir / "rw"));
  EXPECT_TRUE(fs::is_writable(dir / "missing"));

  EXPECT_TRUE(fs::create_shortcut(dir / "rw", dir / "links/deep/rw"));
  EXPECT_EQ(fs::read_symlink(dir / "links/deep/rw").string(), dir / "rw");
  EXPECT_FALSE(fs::create_shortcut(dir / "rw", dir / "links/deep/rw"));
}

TEST(ExtrasTest, RemoveSymlinksKeepsWhatTheyPointAt) {
  scratch_dir dir;
  fs::create_directories(dir / "root/sub");
  fs::create_directories(dir / "other");
  write_file(dir / "other/keep", "x");
  fs::create_symlink(dir / "other", dir / "root/sub/to-folder");
  fs::create_symlink(dir / "nothing", dir / "root/dangling");
  write_file(dir / "root/file", "x");

  // Comparing two error_code objects compares category and number, so an equal number from the
  // system category would not match. 22 is EINVAL on Linux: the root must be an existing folder.
  const auto invalid = std::error_code(22, std::generic_category());
  EXPECT_EQ(fs::remove_symlinks_and_junctions(dir / "root/file"), invalid);
  EXPECT_EQ(fs::remove_symlinks_and_junctions(dir / "missing"), invalid);
  EXPECT_FALSE(fs::remove_symlinks_and_junctions(dir / "root"));
  EXPECT_FALSE(fs::is_symlink(dir / "root/sub/to-folder"));
  // exists() would not do here: it follows links and answers false for a dangling one whether or
  // not it was removed.
  EXPECT_FALSE(fs::is_symlink(dir / "root/dangling"));
  EXPECT_TRUE(fs::exists(dir / "other/keep"));
  EXPECT_TRUE(fs::exists(dir / "root/file"));
}

TEST(ExtrasTest, RecursiveCopyKeepsLinksAndModes) {
  scratch_dir dir;
  const std::string src = dir / "src";
  // The modes differ from one another and from the usual 0644 and 0755, so a copy that leaves them
  // to the umask is noticed. One link each goes to a file, a folder and nowhere.
  ASSERT_EQ(std::system(("mkdir -p '" + src + "/a/b' && cd '" + src +
                         "' && echo one > f1 && echo two > a/f2 && echo three > a/b/f3 && "
                         "chmod 0640 f1 && chmod 0751 a && chmod 0700 a/b && chmod 0600 a/b/f3 && "
                         "ln -s f1 to-file && ln -s a to-folder && ln -s nowhere to-nothing")
                            .c_str()),
            0);
  EXPECT_FALSE(fs::recursive_copy(src, dir / "dst", true));
  EXPECT_EQ(shell("diff -r --no-dereference '" + src + "' '" + (dir / "dst") + "' && echo same"),
            "same");
  // snprintf fills %s and turns %%n %%a into the %n %a that stat expects. Listing from inside the
  // folder gives relative names, so the two trees compare as text.
  const std::string modes = "cd '%s' && find . | sort | xargs stat -c '%%n %%a'";
  char buffer[512];
  std::snprintf(buffer, sizeof buffer, modes.c_str(), src.c_str());
  const std::string src_modes = shell(buffer);
  std::snprintf(buffer, sizeof buffer, modes.c_str(), (dir / "dst").c_str());
  EXPECT_EQ(shell(buffer), src_modes);

  // Onto an existing tree: folders merge, the first existing file stops the copy.
  fs::create_directories(dir / "busy/a");
  write_file(dir / "busy/a/f2", "old");
  const auto ec = fs::recursive_copy(src + "/a", dir / "busy/a", true);
  EXPECT_EQ(ec, std::errc::file_exists);
  EXPECT_EQ(kelv::testing::read_file(dir / "busy/a/f2"), "old");

  EXPECT_EQ(fs::recursive_copy(dir / "missing", dir / "none", true),
            std::errc::no_such_file_or_directory);
  EXPECT_FALSE(fs::exists(dir / "none"));

  // Without keep_links: the link to a folder is followed, the link to a file skipped.
  fs::remove(src + "/to-nothing");
  EXPECT_FALSE(fs::recursive_copy(src, dir / "flat", false));
  EXPECT_TRUE(fs::is_directory(dir / "flat/to-folder"));
  EXPECT_FALSE(fs::is_symlink(dir / "flat/to-folder"));
  EXPECT_TRUE(fs::exists(dir / "flat/to-folder/b/f3"));
  EXPECT_FALSE(fs::exists(dir / "flat/to-file"));
}

TEST(ExtrasTest, RecursivePermissionsTreatsLinksAsLeaves) {
  scratch_dir dir;
  fs::create_directories(dir / "tree/sub");
  fs::create_directories(dir / "outside/inner");
  write_file(dir / "tree/sub/f", "x");
  write_file(dir / "outside/inner/g", "x");
  ::chmod((dir / "outside").c_str(), 0751);
  ::chmod((dir / "outside/inner").c_str(), 0705);
  ::chmod((dir / "outside/inner/g").c_str(), 0604);
  fs::create_symlink(dir / "outside", dir / "tree/sub/planted");

  // owner_all is 0700 and group_read 0040, which gives the 740 expected below. The three outside
  // modes differ from it, so a step through the planted link would show.
  EXPECT_FALSE(
      fs::recursive_permissions(dir / "tree", fs::perms::owner_all | fs::perms::group_read));
  EXPECT_EQ(shell("stat -c %a '" + (dir / "tree") + "' '" + (dir / "tree/sub") + "' '" +
                  (dir / "tree/sub/f") + "'"),
            "740\n740\n740");
  EXPECT_EQ(shell("stat -c %a '" + (dir / "outside") + "' '" + (dir / "outside/inner") + "' '" +
                  (dir / "outside/inner/g") + "'"),
            "751\n705\n604");
  EXPECT_EQ(fs::recursive_permissions(dir / "missing", fs::perms::owner_all),
            std::errc::no_such_file_or_directory);
}

TEST(ExtrasTest, UniquePathsFromManyThreadsAreWellFormedAndDistinct) {
  constexpr int kThreads = 8, kCalls = 10000;
  // Sized up front, so the threads fill separate inner vectors and need no lock.
  std::vector<std::vector<std::string>> names(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&names, t] {
      names[t].reserve(kCalls);
      for (int i = 0; i < kCalls; ++i) {
        names[t].push_back(fs::unique_path("%%%%-%%%%-%%%%-%%%%").string());
      }
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> seen;
  for (const auto& list : names) {
    for (const auto& name : list) {
      ASSERT_TRUE(is_four_hex_groups(name)) << name;
      // insert reports false for a name already present. The 8 * 10000 names have 16 hex digits,
      // or 64 bits, so a chance repeat among them is very unlikely.
      ASSERT_TRUE(seen.insert(name).second) << "repeated " << name;
    }
  }
  EXPECT_EQ(fs::unique_path("no-placeholder").string(), "no-placeholder");
}
