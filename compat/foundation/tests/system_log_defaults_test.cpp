// The system log line and writing user defaults.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "compat/foundation/system_log.h"
#include "compat/foundation/user_defaults.h"
#include "support/files.h"
#include "support/host_root.h"
#include "support/scratch.h"

namespace foundation = kelv::compat::foundation;

namespace {

// What `body` writes to standard error (and nothing of it reaches the real one).
template <class Body>
std::string standardError(Body body) {
  // Points descriptor 2 at a scratch file while `body` runs, then puts the saved one back. The
  // descriptor itself is swapped, so output that bypasses the C and C++ streams is caught too.
  kelv::testing::scratch_dir dir;
  const std::string file = dir / "err";
  const int saved = ::dup(STDERR_FILENO);
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
  body();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  // Read while `dir` is still in scope, since the file lies inside it.
  return kelv::testing::read_file(file);
}

TEST(SystemLogTest, WritesOneStampedLinePerCallToStandardError) {
  // The percent signs must come out unchanged, because the message is text and not a format. The
  // second message brings its own line feed and must not get another.
  const std::string text = standardError([] {
    foundation::system_log("About to cleanup temp logs at %@ 100%");
    foundation::system_log("ends in its own line feed\n");
  });
  const std::string prefix = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z compat_foundation_tests\[)" +
                             std::to_string(::getpid()) + R"(\] )";
  // regex_match has to cover the whole text, so an extra or empty line fails as well.
  EXPECT_TRUE(std::regex_match(text, std::regex(prefix + "About to cleanup temp logs at %@ 100%\n" +
                                                prefix + "ends in its own line feed\n")))
      << text;
}

TEST(UserDefaultsTest, SettingAListReplacesTheApplicationDomainFileKeepingOtherKeys) {
  kelv::testing::host_root root;
  const std::string home = root / "Users/anna";
  kelv::testing::make_folders(home);
  const foundation::UserDefaults defaults(home, "com.kelv.test");

  ASSERT_TRUE(defaults.set_string_array_for_key("AppleLanguages", {"de"}));
  struct stat st {};
  // Neither folder existed, so the call had to make them, closed to other users.
  ASSERT_EQ(::stat((home + "/Library/Preferences").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  const std::string file = foundation::preferences_file(home, "com.kelv.test");
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(defaults.string_array_for_key("AppleLanguages"), std::vector<std::string>{"de"});

  // Overwrites the file with a document that lacks the list, so the next call must add its key and
  // leave "Other" in place.
  root.write("Users/anna/Library/Preferences/com.kelv.test.json", R"({"Other": 1})");
  ASSERT_TRUE(defaults.set_string_array_for_key("AppleLanguages", {""}));
  // A list holding one empty string is a value of its own and must not read back as empty or
  // absent.
  EXPECT_EQ(defaults.string_array_for_key("AppleLanguages"), std::vector<std::string>{""});
  EXPECT_EQ(defaults.integer_for_key("Other"), 1);

  // No home, no application domain: nothing written.
  EXPECT_FALSE(foundation::UserDefaults(root / "Users/ghost", "com.kelv.test")
                   .set_string_array_for_key("AppleLanguages", {"de"}));
  // A missing home must not be created as a side effect of the failed write.
  EXPECT_FALSE(::access((root / "Users/ghost").c_str(), F_OK) == 0);
  EXPECT_FALSE(foundation::UserDefaults(home, "").set_string_array_for_key("K", {"x"}));
}

}  // namespace
