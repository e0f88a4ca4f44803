/*
 * Tests the sampler from two sides: the built tool is started as a child process and judged by its
 * exit status, its output and the report file, while argument parsing and tool registration are
 * called directly. The fixture gives each test a fresh folder under /tmp, which holds the report
 * and the captured output and is removed afterwards. In the main test the test process is itself
 * the one being sampled, with a named worker thread to look for. The test for an ordinary user
 * needs root, since it switches to another user to run the tool.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "compat/core/host.h"
#include "compat/sample/sample.h"
#include "support/nobody.h"
#include "support/require.h"

namespace {

namespace sample = kelv::compat::sample;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class SampleTool : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the pattern must be a writable array and
    // holds the real path afterwards.
    char pattern[] = "/tmp/kelv-sample-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // Runs the built tool with `args`; its standard output and error land in `output`.
  int run(const std::vector<std::string>& args, std::string& output) {
    return run_program(KELV_SAMPLE_TOOL, args, output);
  }

  int run_program(const std::string& program, const std::vector<std::string>& args,
                  std::string& output) {
    const std::string out_path = dir + "/tool-output";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The same file is truncated for each run, so `output` holds only the latest one.
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    // The actions run in the order they are added, so standard error must be duplicated after
    // standard output has been opened. Both then share one file offset and do not overwrite each
    // other.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t child = 0;
    const int spawned =
        posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    // Waiting for the end comes before reading the file, so the captured output is complete.
    waitpid(child, &status, 0);
    output = read_file(out_path);
    // A tool killed by a signal gives -1, like one that could not be started, and so cannot be
    // mistaken for an exit status of 0 to 255.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Runs `script` with /bin/sh as the user nobody; output as in run().
  int run_as_nobody(const std::string& script, std::string& output) {
    return run_program(
        "/usr/bin/setpriv",
        {"--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh", "-c", script}, output);
  }

  static void set_mode(const std::string& path, mode_t mode) { ::chmod(path.c_str(), mode); }

  std::string dir;
};

TEST_F(SampleTool, ReportsEveryThreadOfTheProcessForTheGivenTime) {
  std::atomic<bool> stop{false};
  std::atomic<pid_t> tid{0};
  std::thread worker([&] {
    pthread_setname_np(pthread_self(), "kelv-probe");
    // The id is stored after the name is set, so once the main thread sees a nonzero tid, the
    // sampler can already find the thread as "kelv-probe".
    tid = gettid();
    while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  while (tid == 0) std::this_thread::yield();

  // A blank and a semicolon in the report's path are plain characters of the name.
  const std::string report_path = dir + "/a b;c.txt";
  std::string output;
  const auto start = std::chrono::steady_clock::now();
  const int code = run({std::to_string(getpid()), "1", "-file", report_path}, output);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // The worker is stopped and joined before the first ASSERT: a failing ASSERT leaves the
  // function, and destroying a thread that is still joinable ends the whole program.
  stop = true;
  worker.join();

  ASSERT_EQ(code, 0) << output;
  // The time asked for is 1 second; the bound leaves 50 ms of slack.
  EXPECT_GE(elapsed, std::chrono::milliseconds(950));
  EXPECT_NE(output.find("Sampling process " + std::to_string(getpid())), std::string::npos)
      << output;
  const std::string report = read_file(report_path);
  EXPECT_NE(report.find("[" + std::to_string(getpid()) + "]"), std::string::npos) << report;
  EXPECT_NE(report.find("Thread " + std::to_string(tid.load()) + " \"kelv-probe\""),
            std::string::npos)
      << report;
  // The main thread's id equals the process id. It waits for the tool in waitpid meanwhile, so it
  // shows up as sleeping.
  EXPECT_NE(report.find("Thread " + std::to_string(getpid()) + " \""), std::string::npos) << report;
  EXPECT_NE(report.find("state S (sleeping)"), std::string::npos) << report;
  EXPECT_NE(report.find("waiting in "), std::string::npos) << report;
  const auto samples_at = report.find("Samples:");
  ASSERT_NE(samples_at, std::string::npos);
  // "Samples:" has 8 characters, and stoi skips the blanks after it. One second at 10 ms allows
  // about 100 rounds; asking for more than 10 leaves room for a busy machine.
  EXPECT_GT(std::stoi(report.substr(samples_at + 8)), 10) << report;
}

TEST_F(SampleTool, RefusesToWriteThroughALink) {
  const std::string target = dir + "/target";
  // The temporary stream is closed at the end of this statement, so the text is in the file before
  // the tool runs.
  std::ofstream(target) << "kept";
  std::filesystem::create_symlink(target, dir + "/report");
  std::string output;
  EXPECT_EQ(run({std::to_string(getpid()), "0", "-file", dir + "/report"}, output), 1);
  EXPECT_NE(output.find("cannot open " + dir + "/report"), std::string::npos) << output;
  // Had the link been followed, opening with truncation would have emptied the target.
  EXPECT_EQ(read_file(target), "kept");
}

TEST_F(SampleTool, FailsForAMissingProcessAndWrongArguments) {
  std::string output;
  // Process ids above the kernel's limit are never in use.
  EXPECT_EQ(run({"2147483647", "0", "-file", dir + "/report"}, output), 1);
  EXPECT_NE(output.find("no process with the id 2147483647"), std::string::npos) << output;
  // The tool checks the process before it opens the report, so a wrong id leaves no file behind.
  EXPECT_FALSE(std::filesystem::exists(dir + "/report"));
  EXPECT_EQ(run({std::to_string(getpid()), "1"}, output), 2);
  EXPECT_NE(output.find("usage: sample"), std::string::npos) << output;
}

TEST_F(SampleTool, ReportsWithoutKernelStacksForAnOrdinaryUser) {
  // As nobody the kernel keeps the stacks to itself; the rest of the report is still written.
  // The shell hands its process id to the tool it becomes, so the tool samples itself.
  KELV_REQUIRE(kelv::testing::needs::root());
  kelv::testing::reachable_copies programs;
  const std::string tool = programs.add(KELV_SAMPLE_TOOL);
  ASSERT_FALSE(tool.empty());
  const std::string out = dir + "/out";
  // mkdtemp creates the folder with mode 0700, which would keep nobody from reaching the report
  // folder inside.
  set_mode(dir, 0755);
  ASSERT_EQ(::mkdir(out.c_str(), 0700), 0);
  set_mode(out, 0777);  // past the umask
  std::string output;
  const int code = run_as_nobody("exec '" + tool + "' $$ 0 -file '" + out + "/report'", output);
  ASSERT_EQ(code, 0) << output;
  const std::string report = read_file(out + "/report");
  // A time of 0 makes exactly one round, hence "1 of 1".
  EXPECT_NE(report.find("\"kelv-sample\": seen in 1 of 1 samples"), std::string::npos) << report;
  EXPECT_NE(report.find("kernel stack: not readable"), std::string::npos) << report;
}

TEST(SampleArguments, AcceptOnlyAProcessATimeAndAFile) {
  struct Case {
    std::vector<const char*> args;
    bool ok;
    pid_t pid;
    unsigned seconds;
    const char* file;
  };
  // The refused rows cover a missing or empty path, a third positional argument, malformed, zero
  // or negative numbers and a repeated -file. Their last three members are fillers that are not
  // compared.
  const Case cases[] = {
      {{"12", "1", "-file", "/x y"}, true, 12, 1, "/x y"},
      {{"-file", "/r", "12", "0"}, true, 12, 0, "/r"},
      {{"12", "1"}, false, 0, 0, ""},
      {{"12", "1", "-file"}, false, 0, 0, ""},
      {{"12", "1", "-file", ""}, false, 0, 0, ""},
      {{"12", "1", "2", "-file", "/r"}, false, 0, 0, ""},
      {{"x12", "1", "-file", "/r"}, false, 0, 0, ""},
      {{"0", "1", "-file", "/r"}, false, 0, 0, ""},
      {{"12", "-1", "-file", "/r"}, false, 0, 0, ""},
      {{"12", "1", "-file", "/r", "-file", "/s"}, false, 0, 0, ""},
  };
  for (const auto& c : cases) {
    std::string error;
    const auto options =
        sample::parse_arguments(static_cast<int>(c.args.size()), c.args.data(), error);
    // Printing the first two arguments relies on every row having at least two.
    ASSERT_EQ(options.has_value(), c.ok) << c.args[0] << " " << c.args[1];
    if (!c.ok) {
      EXPECT_FALSE(error.empty());
      continue;
    }
    EXPECT_EQ(options->pid, c.pid);
    EXPECT_EQ(options->seconds, c.seconds);
    EXPECT_EQ(options->file, c.file);
  }
}

TEST(SampleRegistration, ResolvesTheToolPath) {
  // This must come before the registration: an unregistered path resolves to itself. Nothing here
  // undoes the registration afterwards.
  EXPECT_EQ(kelv::compat::tool_path(sample::tool), "/usr/bin/sample");
  sample::register_tool(KELV_SAMPLE_TOOL);
  EXPECT_EQ(kelv::compat::tool_path("/usr/bin/sample"), KELV_SAMPLE_TOOL);
}

}  // namespace
