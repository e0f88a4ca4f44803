#include "compat/core/host.h"
#include "compat/core/thread_name.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <sys/syscall.h>
#include <unistd.h>

namespace {

class HostRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("KELV_HOST_ROOT");
    // Unset and set-to-empty are different states; `had_` tells them apart so that TearDown
    // restores the right one.
    had_ = old != nullptr;
    // Copied, because the pointer from getenv may go stale at the next setenv.
    if (had_) old_ = old;
  }
  void TearDown() override {
    if (had_)
      setenv("KELV_HOST_ROOT", old_.c_str(), 1);
    else
      unsetenv("KELV_HOST_ROOT");
  }
  bool had_ = false;
  std::string old_;
};

TEST_F(HostRoot, MapsMacPathsUnderTheRoot) {
  setenv("KELV_HOST_ROOT", "/tmp/root", 1);
  EXPECT_EQ(kelv::compat::host_path("/Library/x"), "/tmp/root/Library/x");
  setenv("KELV_HOST_ROOT", "/tmp/root/", 1);
  EXPECT_EQ(kelv::compat::host_path("/Library/x"), "/tmp/root/Library/x");
  EXPECT_EQ(kelv::compat::host_path("relative/x"), "relative/x");
}

TEST_F(HostRoot, LeavesPathsAloneWithoutARoot) {
  unsetenv("KELV_HOST_ROOT");
  EXPECT_EQ(kelv::compat::host_path("/Library/x"), "/Library/x");
  setenv("KELV_HOST_ROOT", "/", 1);
  EXPECT_EQ(kelv::compat::host_path("/Library/x"), "/Library/x");
}

TEST(ToolPath, ResolvesRegisteredStandInsOnly) {
  EXPECT_EQ(kelv::compat::tool_path("/usr/bin/unzip"), "/usr/bin/unzip");
  kelv::compat::register_tool("/usr/bin/example-tool", "/opt/stand-in");
  EXPECT_EQ(kelv::compat::tool_path("/usr/bin/example-tool"), "/opt/stand-in");
}

// Goes through the caller's own thread id, because /proc/self/comm would give the main thread's
// name. getline drops the newline at the end.
std::string kernel_name_of_current_thread() {
  std::ostringstream path;
  path << "/proc/self/task/" << syscall(SYS_gettid) << "/comm";
  std::ifstream in(path.str());
  std::string name;
  std::getline(in, name);
  return name;
}

TEST(ThreadName, KeepsTheFullNameAndGivesTheKernelFifteenBytes) {
  const std::string fifteen(15, 'a');
  const std::string sixty_three = "(Periodic Timer) Download Job Progress Reporting-padded-to-63b";
  // A thread of its own leaves the test runner's name alone; join() ends it before the captured
  // strings are destroyed.
  std::thread([&] {
    ASSERT_TRUE(kelv::compat::set_thread_name(fifteen));
    EXPECT_EQ(kelv::compat::thread_name(), fifteen);
    EXPECT_EQ(kernel_name_of_current_thread(), fifteen);

    // The literal has 62 bytes, so one '!' brings it to 63, the longest name accepted; 64 is
    // refused below and must leave this name in place.
    const std::string name = sixty_three + std::string(63 - sixty_three.size(), '!');
    ASSERT_EQ(name.size(), 63u);
    ASSERT_TRUE(kelv::compat::set_thread_name(name));
    EXPECT_EQ(kelv::compat::thread_name(), name);
    EXPECT_EQ(kernel_name_of_current_thread(), name.substr(0, 15));

    EXPECT_FALSE(kelv::compat::set_thread_name(std::string(64, 'x')));
    EXPECT_EQ(kelv::compat::thread_name(), name);
  }).join();
}

}  // namespace
