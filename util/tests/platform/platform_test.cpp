/*
 * Pins down the exact answers of the platform helpers: file globbing, host name, disk space, small
 * file reads and memory wiping. The glob test runs one table of cases through two implementations,
 * so a change to either that breaks their agreement fails here. The host name limit needs a long
 * name, so one test forks, sets the name privately and runs this same program again with a filter
 * that selects only the child test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "filesystem/extras.h"
#include "filesystem/operations.h"
#include "platform/file_io.h"
#include "platform/platform.h"
#include "support/files.h"
#include "support/scratch.h"

namespace fs = kelv::filesystem;
namespace platform = kelv::util::platform;
using kelv::testing::scratch_dir;
using kelv::testing::write_file;

namespace {

// Sorts a copy, because the order in which a glob lists files is not checked; the expected lists
// are already written in sorted order.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

}  // namespace

TEST(PlatformGlobTest, BothGlobsAgreeOnEveryCase) {
  scratch_dir dir;
  // x/a.pkg, x/b.pkg, x/c.pkg/d.pkg, x/e.txt, link -> x, dangling -> nowhere
  fs::create_directories(dir / "x/c.pkg");
  write_file(dir / "x/a.pkg", "");
  write_file(dir / "x/b.pkg", "");
  write_file(dir / "x/c.pkg/d.pkg", "");
  write_file(dir / "x/e.txt", "");
  fs::create_symlink(dir / "x", dir / "link");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  // The case with the relative path "x/a.pkg" resolves only from here. The test goes back to "/"
  // at the end, so later tests do not start in the scratch folder.
  fs::current_path(dir.path());

  const std::string x = dir / "x";
  struct Case {
    std::string path, extension;
    std::vector<std::string> expected;
  };
  // An empty extension matches everything, otherwise dot and letter case must match. A folder is
  // searched to the bottom and can match itself: c.pkg is listed and so is c.pkg/d.pkg. A link
  // given as the path is not entered but judged by its own name.
  const Case cases[] = {
      {dir / "missing", "", {}},
      {dir / "dangling", "", {}},
      {x + "/a.pkg", ".pkg", {x + "/a.pkg"}},
      {x + "/a.pkg", "pkg", {}},
      {x + "/a.pkg", ".PKG", {}},
      {"x/a.pkg", "", {"x/a.pkg"}},
      {x, ".pkg", {x + "/a.pkg", x + "/b.pkg", x + "/c.pkg", x + "/c.pkg/d.pkg"}},
      {x, "", {x + "/a.pkg", x + "/b.pkg", x + "/c.pkg", x + "/c.pkg/d.pkg", x + "/e.txt"}},
      {dir / "link", "", {dir / "link"}},
      {dir / "link", ".pkg", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sorted(platform::glob(c.path, c.extension)), c.expected)
        << c.path << " " << c.extension;
    std::vector<std::string> texts;
    for (const auto& p : fs::glob(c.path, c.extension)) texts.push_back(p.string());
    EXPECT_EQ(sorted(texts), c.expected) << c.path << " " << c.extension;
  }
  fs::current_path("/");
}

TEST(PlatformQueriesTest, OneLineAnswers) {
  EXPECT_EQ(platform::bitness(), 64);
  const std::string host = platform::hostname();
  EXPECT_LE(host.size(), 31u);
  EXPECT_EQ(platform::hostname(), host);
  EXPECT_EQ(platform::get_custom_web_sso_url_processor(), "com.kelv.cp-dev-mgr");

  scratch_dir dir;
  // 18446744073709551615 is 2^64 - 1, the answer for a path that does not exist. It reads as a
  // huge amount of space, so a caller has to test for it before comparing sizes.
  EXPECT_EQ(platform::get_disk_space_remaining(dir / "missing"), 18446744073709551615ull);
  EXPECT_GT(platform::get_disk_space_remaining(dir.path()), 0u);
  EXPECT_TRUE(platform::is_file_writable(dir / "missing"));

  write_file(dir / "f", "content");
  EXPECT_EQ(platform::bin_read(dir / "f"), "content");
  // A missing file reads the same as an empty one; the result alone cannot tell them apart.
  EXPECT_EQ(platform::bin_read(dir / "missing"), "");

  std::string secret = "abc";
  platform::secure_zero_memory(&secret);
  EXPECT_EQ(secret, std::string(3, '\0'));
  char buffer[4] = {'w', 'x', 'y', 'z'};
  // Only 3 of the 4 bytes are given, so the surviving 'z' shows that the length is respected.
  platform::secure_zero_memory(buffer, 3);
  EXPECT_EQ(std::string(buffer, 4), std::string("\0\0\0z", 4));
}

// Runs in a fresh process (see below) whose private host name is 40 bytes long.
TEST(PlatformQueriesTest, HostNameChild) {
  if (!std::getenv("KELV_HOSTNAME_CHILD")) GTEST_SKIP() << "runs only as the child below";
  EXPECT_EQ(platform::hostname(), std::string(31, 'h'));
}

TEST(PlatformQueriesTest, LongHostNameIsCutTo31Bytes) {
  // A private UTS namespace lets the test set a name without touching the machine's; the check
  // runs in a new program because the name is read once per process.
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::unshare(CLONE_NEWUTS) != 0) ::_exit(77);
    const std::string name(40, 'h');
    if (::sethostname(name.data(), name.size()) != 0) ::_exit(77);
    ::setenv("KELV_HOSTNAME_CHILD", "1", 1);
    ::execl("/proc/self/exe", "child", "--gtest_filter=PlatformQueriesTest.HostNameChild",
            static_cast<char*>(nullptr));
    ::_exit(78);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // 77 means the private name could not be set up and skips the test. 78 (exec failed), a failed
  // child test or death by a signal, turned into -1, fails it.
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (code == 77) GTEST_SKIP() << "no private host name here";
  EXPECT_EQ(code, 0);
}
