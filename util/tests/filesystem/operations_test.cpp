/*
 * Checks the basic filesystem operations of the facade: copying, status and permissions, write
 * times, free space, path resolution, the temporary folder and removal of very deep trees. Many
 * operations are called in a throwing form and in one that fills an error_code, and the tests pin
 * down which situations count as an error. Results are compared with independent readings from
 * lstat, touch, Python or std::filesystem where the facade's own answer would prove little. Some
 * cases change process-wide state, namely the working directory and the environment, or fork a
 * child to keep a limit away from other tests.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "filesystem/operations.h"
#include "support/environment.h"
#include "support/files.h"
#include "support/host_root.h"
#include "support/nobody.h"
#include "support/require.h"
#include "support/scratch.h"
#include "support/shell.h"

namespace fs = kelv::filesystem;
using kelv::testing::scratch_dir;
using kelv::testing::shell;
using kelv::testing::write_file;

namespace {

// Uses lstat so that a link is described and not its target, and keeps permission, set-id and
// sticky bits without the file type. st starts zeroed, so a missing path gives 0.
unsigned mode_of(const std::string& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

}  // namespace

TEST(OperationsTest, CopyOntoExistingFileThrowsTheFacadeErrorWithThePlatformText) {
  scratch_dir dir;
  const std::string a = dir / "a", b = dir / "b";
  write_file(a, "1");
  write_file(b, "2");
  // The standard library's message for the same failure is taken first, because its wording varies
  // between implementations; the facade must repeat it exactly.
  std::string platform_text;
  try {
    std::filesystem::copy_file(a, b);
  } catch (const std::filesystem::filesystem_error& e) {
    platform_text = e.what();
  }
  ASSERT_FALSE(platform_text.empty());
  try {
    fs::copy_file(a, b);
    FAIL() << "no exception";
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(e.code(), std::make_error_code(std::errc::file_exists));
    EXPECT_EQ(e.path1().string(), a);
    EXPECT_EQ(e.path2().string(), b);
    EXPECT_EQ(std::string(e.what()), platform_text);
  }
  std::error_code ec;
  EXPECT_FALSE(fs::copy_file(a, b, ec));
  EXPECT_EQ(ec, std::errc::file_exists);
}

TEST(OperationsTest, MissingPathsAndErrorCodes) {
  scratch_dir dir;
  const std::string missing = dir / "missing";
  std::error_code ec = std::make_error_code(std::errc::io_error);
  EXPECT_FALSE(fs::exists(missing, ec));
  EXPECT_FALSE(ec);
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_FALSE(fs::is_directory(missing, ec));
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);

  const fs::file_status st = fs::status(missing);
  // The numeric values are tested, not just the enumerator names: not_found is 1, with 0xFFFF as
  // the permissions of a path that has none.
  EXPECT_EQ(static_cast<int>(st.type), 1);
  EXPECT_EQ(static_cast<unsigned>(st.permissions), 0xFFFFu);
  EXPECT_EQ(fs::symlink_status(missing).type, fs::file_type::not_found);
  EXPECT_FALSE(fs::remove(missing, ec));
  EXPECT_FALSE(ec);
  EXPECT_FALSE(fs::is_junction(dir.path()));
  EXPECT_EQ(fs::last_write_time(missing, ec), fs::file_time_type::min());
  EXPECT_TRUE(ec);

  EXPECT_TRUE(fs::create_directory(dir / "d"));
  EXPECT_FALSE(fs::create_directory(dir / "d"));
  write_file(dir / "f", "");
  EXPECT_THROW(fs::create_directories(dir / "f/x/y"), fs::filesystem_error);
  EXPECT_EQ(fs::status(dir / "d").type, fs::file_type::directory);
  EXPECT_EQ(static_cast<int>(fs::symlink_status(dir / "f").type), 2);
}

TEST(OperationsTest, PermissionOptions) {
  scratch_dir dir;
  const std::string f = dir / "f", link = dir / "link";
  write_file(f, "x");
  ::chmod(f.c_str(), 0644);
  // With add and remove given together the bits are taken away: 0644 without 0200 and 0004 is
  // 0440.
  fs::permissions(f, fs::perms::owner_write | fs::perms::others_read,
                  fs::perm_options::add | fs::perm_options::remove);
  EXPECT_EQ(mode_of(f), 0440u);
  fs::permissions(f, fs::perms::group_write, fs::perm_options::add);
  EXPECT_EQ(mode_of(f), 0460u);
  // With no option set the mode is replaced, not added to; adding 0700 to 0460 would have given
  // 0760.
  fs::permissions(f, fs::perms::owner_all, static_cast<fs::perm_options>(0));
  EXPECT_EQ(mode_of(f), 0700u);
  std::error_code ec;
  fs::permissions(f, static_cast<fs::perms>(0100644), ec);  // bits above 07777 are dropped
  EXPECT_FALSE(ec);
  EXPECT_EQ(mode_of(f), 0644u);

  ASSERT_EQ(::symlink(f.c_str(), link.c_str()), 0);
  // Linux has no changeable mode on a link. The call succeeds and changes nothing, and the check
  // on f shows that it did not fall through to the target.
  EXPECT_NO_THROW(fs::permissions(link, fs::perms::none,
                                  fs::perm_options::replace | fs::perm_options::nofollow));
  fs::permissions(link, fs::perms::none, fs::perm_options::replace | fs::perm_options::nofollow,
                  ec);
  EXPECT_FALSE(ec);
  EXPECT_EQ(mode_of(f), 0644u);
  EXPECT_EQ(static_cast<unsigned>(fs::status(link).permissions), 0644u);
}

TEST(OperationsTest, LastWriteTimeIsExactToTheMillisecond) {
  scratch_dir dir;
  const std::string f = dir / "f";
  write_file(f, "x");
  ASSERT_EQ(std::system(("touch -d @1700000000.123456 '" + f + "'").c_str()), 0);
  const auto expected = fs::file_time_type(std::chrono::microseconds(1700000000123456LL));
  const auto read = fs::last_write_time(f);
  EXPECT_LE(std::chrono::abs(read - expected), std::chrono::milliseconds(1));

  const auto target = fs::file_time_type(std::chrono::microseconds(1600000000654321LL));
  std::error_code ec;
  fs::last_write_time(f, target, ec);
  ASSERT_FALSE(ec);
  const long long ns = std::stoll(
      shell("python3 -c 'import os,sys; print(os.stat(sys.argv[1]).st_mtime_ns)' '" + f + "'"));
  EXPECT_LE(std::llabs(ns / 1000 - target.time_since_epoch().count()), 1000LL);

  // A fresh write is stamped between the clock readings either side of it (the kernel's
  // timestamps lag the clock by at most a tick).
  const auto before = std::chrono::system_clock::now();
  write_file(f, "y");
  const auto after = std::chrono::system_clock::now();
  const auto written = fs::last_write_time(f);
  EXPECT_GE(written, before - std::chrono::milliseconds(20));
  EXPECT_LE(written, after + std::chrono::milliseconds(1));
}

TEST(OperationsTest, DiskSpaceMatchesStatvfsAndFailsWithAllOnes) {
  scratch_dir dir;
  // Other programs write to the same disk meanwhile: compare with readings taken either side.
  auto python_reading = [&] {
    return std::stoull(shell(
        "python3 -c 'import os,sys; s=os.statvfs(sys.argv[1]); print(s.f_bavail*s.f_frsize)' '" +
        dir.path() + "'"));
  };
  // A burst of writes between two readings can move the free space by more than any slack, so a
  // few rounds are allowed: one of them must agree.
  std::error_code ec;
  const unsigned long long mib = 1024 * 1024;
  bool agreed = false;
  std::string readings;
  for (int round = 0; round < 20 && !agreed; ++round) {
    const unsigned long long before = python_reading();
    const auto free_bytes = fs::get_disk_space_remaining(dir.path(), ec);
    const unsigned long long after = python_reading();
    ASSERT_FALSE(ec);
    // Accepts a value up to one MiB outside the two readings: with 100 and 98 MiB it may lie from
    // 97 to 101. The slack is added on both sides, since subtracting it from a small unsigned
    // reading would wrap round.
    agreed =
        free_bytes + mib >= std::min(before, after) && free_bytes <= std::max(before, after) + mib;
    readings += std::to_string(before) + " " + std::to_string(free_bytes) + " " +
                std::to_string(after) + "\n";
  }
  EXPECT_TRUE(agreed) << readings;

  EXPECT_EQ(fs::get_disk_space_remaining(dir / "missing/x", ec), 18446744073709551615ull);
  EXPECT_TRUE(ec);
}

TEST(OperationsTest, AbsoluteAndCanonicalWithBase) {
  scratch_dir dir;
  // The base b is relative too and is resolved against the working directory, which therefore has
  // to be known. The change affects the whole process, so the test moves on to / at its end.
  fs::current_path(dir.path());
  fs::create_directories(dir / "b/p");
  EXPECT_EQ(fs::absolute("p", "b").string(), dir.path() + "/b/p");
  EXPECT_EQ(fs::absolute("", "b").string(), dir.path() + "/b");
  EXPECT_EQ(fs::absolute("/x", "b").string(), "/x");
  EXPECT_EQ(fs::absolute("p", "/base/").string(), "/base/p");
  EXPECT_EQ(fs::canonical("p/../p", "b").string(), dir.path() + "/b/p");
  std::error_code ec;
  EXPECT_TRUE(fs::canonical("nope", "b", ec).empty());
  EXPECT_TRUE(ec);
  fs::current_path("/");
}

TEST(OperationsTest, TemporaryFolderIsPrivateToTheUser) {
  kelv::testing::host_root dir;
  {
    kelv::testing::scoped_environment tmpdir("TMPDIR", dir.path());
    EXPECT_EQ(fs::temp_directory_path().string(), dir.path());
  }

  // With TMPDIR gone the folder lies under the host root and carries the effective user id: user
  // 1000 gets tmp/kelv-1000.
  kelv::testing::scoped_environment no_tmpdir("TMPDIR", std::nullopt);
  const std::string expected = dir.path() + "/tmp/kelv-" + std::to_string(::geteuid());
  EXPECT_EQ(fs::temp_directory_path().string(), expected);
  EXPECT_EQ(mode_of(expected), 0700u);
  std::error_code ec;
  EXPECT_EQ(fs::temp_directory_path(ec).string(), expected);
  EXPECT_FALSE(ec);

  auto expect_refused = [&](const char* why) {
    try {
      fs::temp_directory_path();
      ADD_FAILURE() << why << ": accepted";
    } catch (const fs::filesystem_error& e) {
      EXPECT_EQ(e.path1().string(), expected) << why;
      EXPECT_TRUE(e.code()) << why;
    }
    std::error_code code;
    EXPECT_TRUE(fs::temp_directory_path(code).empty()) << why;
    EXPECT_TRUE(code) << why;
  };
  ASSERT_EQ(::rmdir(expected.c_str()), 0);
  ::mkdir((dir / "elsewhere").c_str(), 0700);
  // The link leads to a folder with the right mode and owner, so being a link is the one reason
  // left to refuse it.
  ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), expected.c_str()), 0);
  expect_refused("planted link");

  KELV_REQUIRE(kelv::testing::needs::root());  // hands the folder to another user
  ASSERT_EQ(::unlink(expected.c_str()), 0);
  ASSERT_EQ(::mkdir(expected.c_str(), 0700), 0);
  ASSERT_EQ(::chown(expected.c_str(), kelv::testing::kNobody, kelv::testing::kNobody), 0);
  expect_refused("another user's folder");
}

// A folder 3,000 levels deep (a path of 6,000 bytes below it, longer than any path the OS takes)
// is removed by a process allowed 64 descriptors; files and links on the way go too, and a link's
// target outside stays.
TEST(OperationsTest, RemoveAllTakesAnyDepthWithFewDescriptors) {
  scratch_dir dir;
  const std::string root = dir / "store";
  const std::string outside = dir / "outside";
  write_file(outside, "kept");
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  // The tree is built through descriptors, one level at a time, since its full path would be too
  // long for open or mkdir. The parent is closed once the child has been opened.
  int folder = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  for (int level = 0; level < 3000; ++level) {
    // True at levels 0, 500, 1000, 1500, 2000 and 2500, so six files and six links are made, the
    // 12 in the count below.
    if (level % 500 == 0) {
      const int file = ::openat(folder, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      ASSERT_GE(file, 0);
      ::close(file);
      ASSERT_EQ(::symlinkat(outside.c_str(), folder, "l"), 0);
    }
    ASSERT_EQ(::mkdirat(folder, "d", 0755), 0);
    const int next = ::openat(folder, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(folder);
    ASSERT_GE(next, 0);
    folder = next;
  }
  ::close(folder);

  // The limit is set in a child, as a process cannot raise its hard limit again without privilege,
  // and later tests would run under it.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const rlimit limit{64, 64};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(3);
    std::error_code ec;
    // Expects 3000 folders, the root and 12 files and links, 3013 in total. The exit codes tell
    // failures apart: 1 for an error, 2 for a wrong count, 3 for a limit that could not be set.
    const std::uintmax_t removed = fs::remove_all(root, ec);
    ::_exit(ec ? 1 : removed == 3000 + 1 + 12 ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // False when a signal ended the child, as a stack overflow from deep recursion would.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(std::filesystem::exists(root));
  EXPECT_EQ(kelv::testing::read_file(outside), "kept");

  // A path below a regular file fails with a different system error than a missing one; both count
  // as nothing to remove.
  for (const std::string& absent : {dir / "missing", outside + "/below-a-file"}) {
    std::error_code ec;
    EXPECT_EQ(fs::remove_all(absent, ec), 0u) << absent;
    EXPECT_FALSE(ec) << absent;
  }
}
