/*
 * Checks the directory iterators against small trees built in a scratch folder: what they list,
 * when they enter links to folders, and how they fail. Iteration hands out entries one at a time,
 * and a default-constructed iterator serves as the end, which is also where an iterator lands
 * after a failed increment. Errors come in two forms, thrown as the facade's filesystem_error or
 * stored in an error_code, and both are tried for construction and increment. Listings are sorted
 * or put in a set, since a folder gives its names in no fixed order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <set>
#include <vector>

#include "filesystem/directory.h"
#include "support/files.h"
#include "support/nobody.h"
#include "support/require.h"
#include "support/scratch.h"

namespace fs = kelv::filesystem;
using kelv::testing::scratch_dir;
using kelv::testing::write_file;

namespace {

// root/{a/{a1,a2}, b/b1, f, link -> b}
void make_tree(const scratch_dir& dir) {
  fs::create_directories(dir / "a");
  fs::create_directories(dir / "b");
  write_file(dir / "a/a1", "1");
  write_file(dir / "a/a2", "2");
  write_file(dir / "b/b1", "3");
  write_file(dir / "f", "4");
  ::symlink((dir / "b").c_str(), (dir / "link").c_str());
}

// Returns sorted paths relative to root. The relative form is computed from the text alone, so an
// entry reached through the link stays link/b1 and is not resolved to b/b1.
std::vector<std::string> walk(const std::string& root, fs::directory_options options) {
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root, options)) {
    out.push_back(entry.get_path().lexically_relative(root).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(DirectoryTest, RecursiveWalkListsLinksToFoldersAndEntersThemOnlyWhenAsked) {
  scratch_dir dir;
  make_tree(dir);
  EXPECT_EQ(walk(dir.path(), fs::directory_options::none),
            (std::vector<std::string>{"a", "a/a1", "a/a2", "b", "b/b1", "f", "link"}));
  EXPECT_EQ(walk(dir.path(), fs::directory_options::follow_directory_symlink),
            (std::vector<std::string>{"a", "a/a1", "a/a2", "b", "b/b1", "f", "link", "link/b1"}));

  std::set<std::string> flat;
  for (const auto& entry : fs::directory_iterator(dir.path()))
    flat.insert(entry.get_path().string());
  EXPECT_EQ(flat.size(), 4u);

  fs::create_directories(dir / "empty");
  fs::directory_iterator empty(dir / "empty");
  // Equality with the end at once means that the . and .. entries are not handed out.
  EXPECT_FALSE(begin(empty) != end(empty));
}

TEST(DirectoryTest, CopiesShareTheStreamAndEntriesStayUntilTheNextDereference) {
  scratch_dir dir;
  make_tree(dir);
  fs::recursive_directory_iterator it(dir.path());
  fs::recursive_directory_iterator copy = it;
  const fs::path first = (*it).get_path();
  // Advancing the copy moves the original too, as both stand on one stream; a copy cannot be used
  // to remember a position.
  ++copy;
  EXPECT_TRUE(it == copy);
  EXPECT_NE(it->get_path(), first);

  fs::directory_iterator flat(dir.path());
  // A reference into storage that the iterator reuses. The increment leaves it as it was, and the
  // next dereference overwrites it, so code that keeps an entry longer must copy it.
  const fs::directory_entry& held = *flat;
  const fs::path held_path = held.get_path();
  ++flat;
  EXPECT_EQ(held.get_path(), held_path);
  EXPECT_NE(flat->get_path(), held_path);
  EXPECT_NE(held.get_path(), held_path);  // refilled by operator->
}

TEST(DirectoryTest, RemovingTheEntryJustHandedOutDoesNotDisturbTheWalk) {
  scratch_dir dir;
  make_tree(dir);
  std::vector<std::string> seen;
  for (fs::recursive_directory_iterator it(dir.path()), end; it != end; ++it) {
    seen.push_back(it->get_path().filename().string());
    // Removes the link itself; b and b1 stay and still turn up in the list, whatever order the
    // folder gives.
    if (it->is_symlink()) fs::remove(it->get_path());
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "a1", "a2", "b", "b1", "f", "link"}));
  EXPECT_FALSE(fs::exists(dir / "link"));
}

TEST(DirectoryTest, FolderRemovedBeforeTheWalkEntersItEndsTheWalkWithTheFacadeError) {
  for (const bool with_code : {false, true}) {
    scratch_dir dir;
    fs::create_directories(dir / "sub/inner");
    fs::recursive_directory_iterator it(dir.path());
    ASSERT_EQ(it->get_path().string(), dir / "sub");
    // The iterator has read sub's name but not opened it; the increment below is what tries to
    // enter.
    fs::remove_all(dir / "sub");
    if (with_code) {
      std::error_code ec;
      it.increment(ec);
      EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
      EXPECT_TRUE(it == fs::recursive_directory_iterator());
    } else {
      try {
        ++it;
        ADD_FAILURE() << "no error";
      } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
        EXPECT_EQ(e.path1().string(), dir / "sub");
      }
      EXPECT_TRUE(it == fs::recursive_directory_iterator());
    }
  }
}

TEST(DirectoryTest, ConstructorsReportMissingFoldersAndFiles) {
  scratch_dir dir;
  write_file(dir / "f", "x");
  try {
    fs::directory_iterator it(dir / "missing");
    ADD_FAILURE();
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(e.path1().string(), dir / "missing");
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
  }
  try {
    fs::recursive_directory_iterator it(dir / "f");
    ADD_FAILURE();
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(e.code(), std::errc::not_a_directory);
  }
  std::error_code ec;
  fs::directory_iterator it(dir / "missing", ec);
  EXPECT_TRUE(ec);
  EXPECT_TRUE(it == fs::directory_iterator());

  fs::directory_entry missing(dir / "missing");
  EXPECT_FALSE(missing.exists());
  fs::directory_entry file(dir / "f");
  EXPECT_TRUE(file.is_regular_file());
  EXPECT_EQ(file.file_size(), 1u);
  EXPECT_TRUE(file < fs::directory_entry(dir / "g"));
}

TEST(DirectoryTest, EntryLastWriteTimeIsExactToTheMillisecond) {
  scratch_dir dir;
  write_file(dir / "f", "x");
  ASSERT_EQ(std::system(("touch -d @1700000000.123456 '" + (dir / "f") + "'").c_str()), 0);
  // touch gets seconds with a fraction; the same instant in microseconds is 1700000000 * 1000000 +
  // 123456, counted from the Unix epoch.
  const auto expected = fs::file_time_type(std::chrono::microseconds(1700000000123456LL));
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    EXPECT_LE(std::chrono::abs(entry.last_write_time() - expected), std::chrono::milliseconds(1));
  }
}

TEST(DirectoryTest, UnreadableFolderFailsOrIsSkippedForAnUnprivilegedUser) {
  KELV_REQUIRE(kelv::testing::needs::root());
  scratch_dir dir;
  fs::create_directories(dir / "tree/locked");
  write_file(dir / "tree/file", "x");
  ::chmod((dir / "tree/locked").c_str(), 0);
  const std::string tree = dir / "tree", locked = dir / "tree/locked";
  // Each failed check returns its own number, so the code reported at the end tells which one it
  // was; 0 means that the whole body passed.
  const int code = kelv::testing::run_as_nobody([&] {
    try {
      fs::directory_iterator it(locked);
      return 1;
    } catch (const fs::filesystem_error& e) {
      if (e.code() != std::errc::permission_denied) return 2;
    }
    try {
      fs::recursive_directory_iterator it(locked);
      return 3;
    } catch (const fs::filesystem_error& e) {
      if (e.code() != std::errc::permission_denied) return 4;
    }
    const auto skip = fs::directory_options::skip_permission_denied;
    if (fs::directory_iterator(locked, skip) != fs::directory_iterator()) return 5;
    if (fs::recursive_directory_iterator(locked, skip) != fs::recursive_directory_iterator()) {
      return 6;
    }
    int listed = 0;
    for (const auto& entry : fs::recursive_directory_iterator(tree, skip)) {
      (void)entry;
      ++listed;
    }
    // locked and file: a folder that cannot be opened is still listed, and just its contents are
    // left out.
    if (listed != 2) return 7;
    try {  // without the option the descent fails with the facade's type
      // tree itself opens without trouble, so the error arises in ++it, when the walk tries to
      // enter locked.
      for (fs::recursive_directory_iterator it(tree), end; it != end; ++it) {
      }
      return 8;
    } catch (const fs::filesystem_error& e) {
      if (e.code() != std::errc::permission_denied) return 9;
    }
    try {  // status through the locked folder is refused, and converted too
      // Refused on the way to x, before it can be known whether x exists; a plainly missing path
      // would give a not_found status instead of an exception.
      fs::status(locked + "/x");
      return 10;
    } catch (const fs::filesystem_error&) {
    }
    return 0;
  });
  EXPECT_EQ(code, 0);
}
