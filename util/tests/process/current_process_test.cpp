/*
 * Checks what a program learns about its own path, folder and name, and how it restarts or ends
 * its main loop. Most tests copy a helper program into a fresh folder tree, start it through run()
 * with a chosen argv and working folder, and compare the lines it wrote to a file. Choosing
 * argv[0] freely separates what comes from the kernel (path and folder) from what comes from the
 * command line (name). The last two tests call the functions inside the test program itself.
 */
#include "process/current_process.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "compat/corefoundation/run_loop.h"
#include "support/require.h"

namespace {

namespace fs = std::filesystem;
namespace kp = kelv::util::process;
namespace cf = kelv::compat::cf;
using namespace std::chrono_literals;

// A file that cannot be opened gives an empty list, so a report that was never written shows up as
// a failed comparison.
std::vector<std::string> lines(const std::string& file) {
  std::ifstream in(file);
  std::vector<std::string> result;
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}

class CurrentProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kelv-current-process-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    // mkdtemp has filled in the pattern in place. The canonical form is needed because the helper
    // reports resolved paths, which would differ from the expected ones if /tmp were a link.
    root_ = fs::canonical(pattern);
    fs::create_directories(root_ / "F" / "bin");
    fs::create_directories(root_ / "G");
    // Each test gets its own copy, which it may link to, shut away or delete without harming the
    // built helper.
    fs::copy_file(KELV_PROCESS_HELPER, root_ / "F" / "bin" / "x");
  }
  void TearDown() override { fs::remove_all(root_); }

  // Starts `program` with exactly `argv` (argv[0] included) in folder `cwd`; returns its status.
  static int run(const fs::path& program, const std::vector<std::string>& args,
                 const fs::path& cwd) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The folder changes in the child only, so the test program keeps its own.
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    // Death by a signal gives -1, as does a failed start; neither can be mistaken for an exit code
    // of the helper.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  fs::path root_;
};

TEST_F(CurrentProcessTest, FolderComesFromTheKernelAndNameFromTheCommandLine) {
  const fs::path exe = root_ / "F" / "bin" / "x";
  const std::string out = (root_ / "info").string();
  ASSERT_EQ(run(exe, {"./bin/x", "info", out}, root_ / "F"), 0);
  EXPECT_EQ(lines(out),
            (std::vector<std::string>{(root_ / "F" / "bin").string(), "x", exe.string()}));

  // Through a link in another folder, and under a name that has nothing to do with the file.
  fs::create_symlink(exe, root_ / "G" / "y.tool");
  ASSERT_EQ(run(root_ / "G" / "y.tool", {"./y.tool", "info", out}, root_ / "G"), 0);
  EXPECT_EQ(lines(out),
            (std::vector<std::string>{(root_ / "F" / "bin").string(), "y", exe.string()}));
  // This argv[0] names a path that does not exist, and the folder still comes out right because it
  // is not derived from argv[0].
  ASSERT_EQ(run(exe, {"/somewhere/else/z", "info", out}, root_ / "G"), 0);
  EXPECT_EQ(lines(out)[0], (root_ / "F" / "bin").string());
}

// A program below a folder its user may not enter (a build under /root run by a child that became
// nobody) cannot resolve its own folder: it gets the folder as the kernel told it.
TEST_F(CurrentProcessTest, AFolderClosedToTheUserGivesTheFolderAsTheKernelTellsIt) {
  KELV_REQUIRE(kelv::testing::needs::root());
  // With access for the owner alone, the helper can no longer pass through root_ once it has
  // become nobody, although it was started from there as root.
  fs::permissions(root_, fs::perms::owner_all);
  const fs::path exe = root_ / "F" / "bin" / "x";
  const std::string out = (root_ / "info").string();
  ASSERT_EQ(run(exe, {"x", "info-as-nobody", out}, "/"), 0);
  EXPECT_EQ(lines(out),
            (std::vector<std::string>{(root_ / "F" / "bin").string(), "x", exe.string()}));
}

TEST_F(CurrentProcessTest, RestartStartsTheRunningExecutableWithTheSameArguments) {
  const fs::path exe = root_ / "F" / "bin" / "x";
  const std::string out = (root_ / "restart").string();
  // A bare argv[0] that no folder would resolve.
  ASSERT_EQ(run(exe, {"x", "restart", out}, root_ / "G"), 0);
  // The path is written before the restart and "callback" by the function handed to it, so both
  // lines come from the first process.
  EXPECT_EQ(lines(out), (std::vector<std::string>{exe.string(), "callback"}));

  const std::string copy = out + ".copy";
  // run() waited for the first process only, so the copy may still be at work; the wait is at most
  // 1000 times 10 ms, or 10 seconds. The helper renames its finished report to this name, so once
  // the file exists it is complete.
  for (int i = 0; i < 1000 && !fs::exists(copy); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(lines(copy), (std::vector<std::string>{exe.string(), "restart", out}));
}

TEST_F(CurrentProcessTest, FailedRestartIsLoggedAndSkipsTheCallback) {
  const fs::path exe = root_ / "F" / "bin" / "x";
  const std::string out = (root_ / "restart").string();
  const std::string log = (root_ / "log").string();
  // The helper removes its own file: the path still names it without " (deleted)", and the
  // restart fails.
  ASSERT_EQ(run("/bin/sh",
                {"sh", "-c", "exec \"$0\" restart-deleted \"$1\" > \"$2\"", exe.string(), out, log},
                root_),
            0);
  // The missing "callback" line is the proof that the callback was skipped.
  EXPECT_EQ(lines(out), (std::vector<std::string>{exe.string()}));
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("Error while spawning child process."), std::string::npos)
      << text.str();
  EXPECT_FALSE(fs::exists(out + ".copy"));
}

TEST_F(CurrentProcessTest, AnswersForThisTestProgram) {
  char exe[4096];
  // readlink adds no terminating zero, so the string is built from the returned length.
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  const fs::path self(std::string(exe, n));
  EXPECT_EQ(kp::process_path(), self.string());
  EXPECT_EQ(kp::executable_directory(), fs::canonical(self.parent_path()).string());
  EXPECT_EQ(kp::process_name(), "util_process_tests");
}

TEST_F(CurrentProcessTest, OrderlyShutdownAndRestartEndTheMainLoopRun) {
  // In Core Foundation a loop without sources ends its run at once; this one keeps the loop
  // waiting until it is stopped.
  auto source = cf::RunLoopSource::create(nullptr);
  cf::RunLoop::main()->add_source(source, cf::kCommonModes);
  for (auto stop : {&kp::orderly_shutdown, &kp::orderly_restart}) {
    std::thread worker([stop] {
      std::this_thread::sleep_for(20ms);
      stop();
    });
    // The limit of an hour is far beyond the worker's 20 ms, so a run that ends as stopped was
    // ended by the call and not by time running out.
    EXPECT_EQ(cf::RunLoop::main()->run_in_mode(cf::kDefaultMode, std::chrono::hours(1), false),
              cf::RunResult::stopped);
    worker.join();
  }
  // The main loop is shared by the whole program, so the source must not stay behind for later
  // tests.
  source->invalidate();
}

}  // namespace
