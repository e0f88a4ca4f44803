/*
 * Calls the removal functions directly on a temporary host root and checks both the returned error
 * code and what is left on disk. An empty error code means success, so EXPECT_FALSE on a call
 * expects it to work. The fixture keeps a second folder outside the root, and several tests plant
 * links to it. Its state is recorded before each test and compared afterwards, so a removal that
 * went through a link fails the test even where the body does not look.
 */
#include "installer/src/removal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

#include "removals_access.h"
#include "support/files.h"
#include "support/host_root.h"
#include "support/scratch.h"

namespace kelv::installer {
namespace {

namespace removal = kelv::installer::removal;
using kelv::testing::make_folders;
using kelv::testing::write_file;
using testing::code;
using testing::present;

class Removal : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(m_outside / "f", "outside");
    write_file(m_outside / "sub/g", "outside too");
    // Taken after both files are written, since TearDown compares against exactly this state.
    m_canary = testing::tree_state(m_outside.path());
  }
  void TearDown() override { EXPECT_EQ(testing::tree_state(m_outside.path()), m_canary); }

  std::string at(const std::string& relative) const { return m_root / relative; }
  // Makes the parent folders first and stores the target text as given, so a link may dangle. A
  // failed assertion here leaves only this helper, and the test goes on.
  void link(const std::string& target, const std::string& relative) const {
    make_folders(kelv::filesystem::path(at(relative)).parent_path().string());
    ASSERT_EQ(::symlink(target.c_str(), at(relative).c_str()), 0) << relative;
  }

  kelv::testing::scratch_dir m_outside;
  kelv::testing::host_root m_root;
  std::string m_canary;
};

// Runs each of the nine cases with four operations, 36 runs in all, and expects the same code from
// each operation. A link in a parent position gives ELOOP, while a link as the last element is
// itself the item: removed by three operations, moved to "aside" by rename. Either way the old
// name is gone.
TEST_F(Removal, NeverFollowsALinkAndRefusesPathsOutsideTheRoot) {
  using operation = std::function<std::error_code(const std::string&)>;
  const operation remove = [](const std::string& p) { return removal::remove(p); };
  const operation tree = [](const std::string& p) { return removal::remove_tree(p); };
  const operation rename = [](const std::string& p) { return removal::rename(p, "aside"); };
  const operation any_case = [](const std::string& p) { return removal::remove_tree_any_case(p); };
  const std::string outside = m_outside.path();
  struct {
    const char* what;
    std::function<void()> make;
    std::string path;  // relative to the root unless absolute
    std::error_code expected;
    const char* gone;  // relative to the root, or nullptr
  } cases[] = {
      {"parent is a link", [&] { link(outside, "a"); }, "a/f", code(ELOOP), nullptr},
      {"deeper parent is a link", [&] { link(outside, "x/y/a"); }, "x/y/a/sub/g", code(ELOOP),
       nullptr},
      {"the item is a link to a file", [&] { link(outside + "/f", "l"); }, "l", {}, "l"},
      {"the item is a link to a folder", [&] { link(outside, "l"); }, "l", {}, "l"},
      {"dot-dot leaves the root", [] {}, "a/../../x", code(EPERM), nullptr},
      {"dot element", [&] { write_file(at("f"), ""); }, "./f", code(EPERM), nullptr},
      {"outside the root", [] {}, outside + "/f", code(EPERM), nullptr},
      {"the root itself", [] {}, "", code(EPERM), nullptr},
      {"relative path", [] {}, "relative/f", code(EPERM), nullptr},
  };
  for (const auto& c : cases) {
    for (const auto& [name, run] : {std::pair{"remove", remove},
                                    {"remove_tree", tree},
                                    {"rename", rename},
                                    {"remove_tree_any_case", any_case}}) {
      // The operations share one root, so what the last run left must go: refused runs leave their
      // links, and a rename leaves "aside". Otherwise making the same link again would fail.
      // remove_all takes a link itself, not its target.
      for (const char* leftover : {"a", "x", "l", "f", "aside"}) {
        std::filesystem::remove_all(at(leftover));
      }
      c.make();
      // Joined by hand so that dot elements reach the function unchanged: "a/../../x" becomes the
      // root plus "/a/../../x". The empty path becomes the root without a trailing slash.
      const std::string path = c.path.rfind("/", 0) == 0 || c.path.rfind("relative", 0) == 0
                                   ? c.path
                                   : m_root.path() + (c.path.empty() ? "" : "/" + c.path);
      const std::error_code error = run(path);
      EXPECT_EQ(error, c.expected) << c.what << ": " << name << ": " << error.message();
      if (c.gone && !c.expected) {
        EXPECT_FALSE(present(at(c.gone))) << c.what << ": " << name;
      }
    }
  }
  EXPECT_EQ(code(ELOOP).message(), "Too many levels of symbolic links");
}

TEST_F(Removal, TreesGoWithoutEnteringLinks) {
  write_file(at("t/a/b/file"), "x");
  write_file(at("t/a/c/d/file"), "x");
  make_folders(at("t/empty"));
  // Three kinds of link inside the tree: to a folder, to a file and to nothing. The tree must go
  // with them while their targets stay, which TearDown checks.
  link(m_outside.path(), "t/a/to_outside");
  link(m_outside.path() + "/f", "t/a/b/to_file");
  link("dangling", "t/dangling");
  ASSERT_FALSE(removal::remove_tree(at("t")));
  EXPECT_FALSE(present(at("t")));
  EXPECT_TRUE(present(at("")));
  // Missing items and items behind a file count as removed.
  write_file(at("file"), "x");
  EXPECT_FALSE(removal::remove_tree(at("t")));
  EXPECT_FALSE(removal::remove(at("t/x")));
  EXPECT_FALSE(removal::remove(at("file/x")));
  // Unlike the removals above, a rename reports a missing item, because nothing then carries the
  // new name.
  EXPECT_EQ(removal::rename(at("t"), "u"), code(ENOENT));
}

TEST_F(Removal, OneRemovalTakesFilesAndEmptyFoldersOnly) {
  write_file(at("full/f"), "x");
  make_folders(at("empty"));
  const std::error_code error = removal::remove(at("full"));
  EXPECT_TRUE(removal::is_not_empty(error)) << error.message();
  EXPECT_TRUE(present(at("full/f")));
  EXPECT_FALSE(removal::remove(at("empty")));
  EXPECT_FALSE(removal::remove(at("full/f")));
  EXPECT_FALSE(present(at("empty")));
  EXPECT_FALSE(present(at("full/f")));
}

// The new name must be a single element in the item's own folder, and an existing item of that
// name is kept. A plain POSIX rename would silently replace d/taken.
TEST_F(Removal, RenameStaysInItsFolderAndReplacesNothing) {
  write_file(at("d/a.txt"), "a");
  write_file(at("d/taken"), "b");
  int before = 0;
  // The first counted call: the item exists, so the hook runs, and the taken name then gives
  // EEXIST. The successful rename below brings the count to two, and the missing item adds
  // nothing.
  EXPECT_EQ(removal::rename(at("d/a.txt"), "taken", [&] { ++before; }), code(EEXIST));
  EXPECT_EQ(kelv::testing::read_file(at("d/taken")), "b");
  EXPECT_EQ(removal::rename(at("d/a.txt"), "../up"), code(EPERM));
  EXPECT_EQ(removal::rename(at("d/a.txt"), ".."), code(EPERM));
  EXPECT_FALSE(removal::rename(at("d/a.txt"), "b.txt", [&] { ++before; }));
  EXPECT_EQ(kelv::testing::read_file(at("d/b.txt")), "a");
  EXPECT_FALSE(present(at("d/a.txt")));
  // The hook runs once the item is found, also when the rename itself then fails.
  EXPECT_EQ(before, 2);
  EXPECT_EQ(removal::rename(at("d/none"), "x", [&] { ++before; }), code(ENOENT));
  EXPECT_EQ(before, 2);
}

// The folders differ by case in the last element, in the parent, or by one extra letter. Only the
// last element is compared without case, and as a whole name, so KelvPilvexx and the folder below
// .KELVSHRD must stay. The fixture needs a file system that tells case apart.
TEST_F(Removal, TheLastElementMatchesIgnoringCase) {
  write_file(at("Shared/.kelvshrd/KelvPilvex/analytics/a"), "x");
  write_file(at("Shared/.kelvshrd/kelvpilvex/b"), "x");
  write_file(at("Shared/.kelvshrd/KelvPilvexx/c"), "x");
  write_file(at("Shared/.KELVSHRD/KelvPilvex/d"), "x");
  std::error_code error;
  EXPECT_TRUE(removal::exists_any_case(at("Shared/.kelvshrd/KELVPILVEX"), error));
  // .Kelvshrd matches neither spelling of the parent on disk. A missing parent is a plain "no",
  // with the error left empty.
  EXPECT_FALSE(removal::exists_any_case(at("Shared/.Kelvshrd/KelvPilvex"), error));
  EXPECT_FALSE(error);
  // One call takes both spellings, KelvPilvex and kelvpilvex.
  ASSERT_FALSE(removal::remove_tree_any_case(at("Shared/.kelvshrd/kelvpilvex")));
  EXPECT_FALSE(present(at("Shared/.kelvshrd/KelvPilvex")));
  EXPECT_FALSE(present(at("Shared/.kelvshrd/kelvpilvex")));
  EXPECT_TRUE(present(at("Shared/.kelvshrd/KelvPilvexx/c")));
  EXPECT_TRUE(present(at("Shared/.KELVSHRD/KelvPilvex/d")));
  EXPECT_FALSE(removal::exists_any_case(at("Shared/.kelvshrd/kelvpilvex"), error));
  // A link in the last place is itself removed.
  link(m_outside.path(), "Shared/.kelvshrd/KELVPILVEX");
  EXPECT_TRUE(removal::exists_any_case(at("Shared/.kelvshrd/kelvpilvex"), error));
  EXPECT_FALSE(removal::remove_tree_any_case(at("Shared/.kelvshrd/kelvpilvex")));
  EXPECT_FALSE(present(at("Shared/.kelvshrd/KELVPILVEX")));
}

TEST_F(Removal, TheSeamAnswersInsteadOfTheOperation) {
  write_file(at("f"), "x");
  std::vector<std::string> seen;
  // The seam is asked before the work of a step: a code it returns becomes the result and the file
  // stays, while an empty code lets the operation go on.
  const auto previous = removal::set_seam([&](removal::step step, const std::string& path) {
    seen.push_back(std::to_string(static_cast<int>(step)) + " " + path);
    return step == removal::step::remove ? code(EBUSY) : std::error_code();
  });
  EXPECT_EQ(removal::remove(at("f")), code(EBUSY));
  EXPECT_TRUE(present(at("f")));
  EXPECT_FALSE(removal::rename(at("f"), "g"));
  EXPECT_FALSE(removal::remove_tree(at("g")));
  // The seam holds a reference to the local vector, so the former one must be back before this
  // test returns.
  removal::set_seam(previous);
  // A rename reports two steps, 2 with the old path and 3 with the new one.
  EXPECT_EQ(seen, (std::vector<std::string>{"0 " + at("f"), "2 " + at("f"), "3 " + at("g"),
                                            "1 " + at("g")}));
}

}  // namespace
}  // namespace kelv::installer
