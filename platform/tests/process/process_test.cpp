/*
 * Runs real programs through Process and checks what comes back: piped output, exit code or
 * signal, environment, session, working folder and inherited descriptors. The usual path is to
 * describe the program with setters, call spawn() or spawnDescriptor() with the streams to pipe,
 * read a channel to its end, then call wait(), which collects the child. Reading comes before
 * waiting because a child facing a full pipe blocks on its write and cannot exit. Some tests add
 * threads, a timer signal or a forked child to bring out effects that a single plain spawn would
 * not show.
 */
#include "process/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "compat/core/host.h"
#include "compat/core/unique_fd.h"
#include "support/require.h"

namespace {

using kelv::platform::Channel;
using kelv::platform::Process;
using namespace std::chrono_literals;

// The size is passed along, so zero bytes inside the output survive and an empty vector gives an
// empty string.
std::string text(const std::vector<std::byte>& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Runs `script` with /bin/sh, its standard output piped; returns what it printed.
std::string shellOutput(const std::string& script) {
  Process p("/bin/sh");
  p.setArguments({"-c", script});
  // Fatal gtest assertions need a function that returns void, so a failed spawn is reported as a
  // marker text that makes the caller's comparison fail.
  if (!p.spawn(false, {Channel::STDOUT})) return "<spawn failed>";
  auto out = text(p.getChannel(Channel::STDOUT)->readAll());
  p.wait();
  return out;
}

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() writes the final name into this array, so it cannot be a pointer to a literal.
    char pattern[] = "/tmp/kelv-process-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    // Symbolic links are resolved so that dir_ matches what pwd and getcwd() report for the same
    // folder.
    dir_ = std::filesystem::canonical(pattern).string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(ProcessTest, NewProcessIsIdle) {
  for (Process p : {Process(), Process("/bin/tool")}) {
    EXPECT_FALSE(p.wait());
    EXPECT_FALSE(p.kill());
    EXPECT_EQ(p.getProcessId(), -1);
    EXPECT_EQ(p.getReturnCode(), -1);
    for (int type : {0, 1, 2, 3}) EXPECT_FALSE(p.getChannel(static_cast<Channel::Type>(type)));
    EXPECT_EQ(p.buildArguments(), "");
    EXPECT_EQ(p.buildCommandLine(), "\"" + p.getPath() + "\"");
  }
  EXPECT_EQ(Process().getPath(), "");
}

TEST_F(ProcessTest, DescriptionAccessors) {
  Process p("/bin/tool");
  p.addArgument("a");
  p.addArgument(std::string("b c"));
  // Arguments are joined with a space before each and no quoting, so "b c" looks like two
  // arguments. The text cannot be split back into the original list.
  EXPECT_EQ(p.buildCommandLine(), "\"/bin/tool\" a b c");
  p.setArguments({"x"});
  EXPECT_EQ(p.buildArguments(), " x");

  // An unset variable reads as an empty string, so this getter cannot tell it from one set to "".
  EXPECT_EQ(p.getEnvironmentVariable("UNSET"), "");
  p.setEnvironmentVariable("K", "1");
  p.setEnvironmentVariable(std::string("K"), std::string("2"));
  EXPECT_EQ(p.getEnvironmentVariable("K"), "2");
  p.setEnvironment({});
  EXPECT_TRUE(p.getEnvironment().empty());
}

TEST_F(ProcessTest, PipesStandardErrorAndCollectsTheExitCode) {
  Process p("/bin/sh");
  p.setArguments({"-c", "printf x >&2; exit 3"});
  ASSERT_TRUE(p.spawn(false, {Channel::STDERR}));
  EXPECT_GT(p.getProcessId(), 0);
  EXPECT_EQ(p.getProcessInfo(), p.getProcessId());
  EXPECT_FALSE(p.getChannel(Channel::STDOUT));
  EXPECT_FALSE(p.getChannel(Channel::STDIN));
  EXPECT_EQ(text(p.getChannel(Channel::STDERR)->readAll()), "x");
  // True means that the child exited by itself, even with a code other than 0. Collecting it
  // resets the process id to -1, while the return code stays readable.
  EXPECT_TRUE(p.wait());
  EXPECT_EQ(p.getReturnCode(), 3);
  EXPECT_EQ(p.getProcessId(), -1);
  EXPECT_FALSE(p.wait());  // already collected
}

TEST_F(ProcessTest, StandardInputRoundTripAndOutputLongerThanOneRead) {
  Process p("/bin/cat");
  ASSERT_TRUE(p.spawn(false, {Channel::STDIN, Channel::STDOUT}));
  std::string payload;
  // The numbers and commas come to 20 + 270 + 800 = 1090 bytes. That fits in the pipes, so the
  // whole payload can be written before anything is read without blocking either side.
  for (int i = 0; i < 300; ++i) payload += std::to_string(i) + ",";
  auto in = p.getChannel(Channel::STDIN);
  bool ok = false;
  EXPECT_EQ(in->write(reinterpret_cast<const std::byte*>(payload.data()), payload.size(), &ok),
            payload.size());
  EXPECT_TRUE(ok);
  // A null buffer of length 0 counts as a failed write, not as an empty success: ok turns false.
  EXPECT_EQ(in->write(nullptr, 0, &ok), 0u);
  EXPECT_FALSE(ok);
  // cat ends when its input does. With this write end left open, the readAll() below would wait
  // forever.
  EXPECT_TRUE(in->closeDescriptor(Channel::WRITE));
  EXPECT_FALSE(in->closeDescriptor(Channel::WRITE));
  EXPECT_FALSE(in->isValid(Channel::WRITE));
  EXPECT_EQ(text(p.getChannel(Channel::STDOUT)->readAll()), payload);
  EXPECT_TRUE(p.wait());

  // A writer that closes without writing gives an empty result; a single read reports failure.
  Process quiet("/bin/true");
  ASSERT_TRUE(quiet.spawn(false, {Channel::STDOUT}));
  auto out = quiet.getChannel(Channel::STDOUT);
  EXPECT_TRUE(out->readAll().empty());
  bool readOk = true;
  EXPECT_TRUE(out->read(16, &readOk).empty());
  EXPECT_FALSE(readOk);
  EXPECT_TRUE(quiet.wait());
}

TEST_F(ProcessTest, ChildKilledBySignalIsNotANormalExit) {
  Process p("/bin/sh");
  // $$ is the shell's own process id, so the shell kills itself.
  p.setArguments({"-c", "kill -9 $$"});
  ASSERT_TRUE(p.spawn(false, {}));
  // False here means that the child did not exit normally. It has still been collected, and the
  // signal is kept for getTerminationSignal().
  EXPECT_FALSE(p.wait());
  EXPECT_EQ(p.getReturnCode(), -1);
  EXPECT_EQ(p.getTerminationSignal(), SIGKILL);
  p.setArguments({"-c", "true"});
  ASSERT_TRUE(p.exec());
  EXPECT_EQ(p.getTerminationSignal(), 0) << "a normal exit clears it";
}

TEST_F(ProcessTest, DescriptorSpawnRunsTheOpenFileWhateverThePathNamesNow) {
  const std::string program = dir_ + "/program";
  std::filesystem::copy_file("/bin/true", program);
  // Opened before the rename: the descriptor keeps the copy of /bin/true alive after its name has
  // passed to the copy of /bin/false. Exit code 0 or 1 then tells which file ran.
  kelv::compat::unique_fd fd(::open(program.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  std::filesystem::copy_file("/bin/false", program + ".new");
  ASSERT_EQ(::rename((program + ".new").c_str(), program.c_str()), 0);

  Process opened(program);
  ASSERT_TRUE(opened.spawnDescriptor(fd.get(), false, {}));
  EXPECT_TRUE(opened.wait());
  EXPECT_EQ(opened.getReturnCode(), 0) << "the file that was opened ran";
  Process byPath(program);
  ASSERT_TRUE(byPath.exec());
  EXPECT_EQ(byPath.getReturnCode(), 1) << "the path names the other program";
  EXPECT_FALSE(opened.spawnDescriptor(-1, false, {}));
}

TEST_F(ProcessTest, DescriptorSpawnOfAScriptHandsItsInterpreterTheOpenedFile) {
  const std::string program = dir_ + "/program";
  const auto write = [](const std::string& path, const std::string& body) {
    // The stream is a temporary that closes at the end of this statement, so the script is
    // complete on disk before it becomes executable.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
  };
  write(program, "echo \"opened $0 $*\"");
  kelv::compat::unique_fd fd(::open(program.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  write(program + ".new", "echo replaced; exit 1");
  ASSERT_EQ(::rename((program + ".new").c_str(), program.c_str()), 0);

  Process opened(program);
  opened.setArguments({"a b", "c"});
  ASSERT_TRUE(opened.spawnDescriptor(fd.get(), false, {Channel::STDOUT, Channel::STDERR}));
  // The interpreter receives a path to descriptor 3 as $0 and opens it itself, so that descriptor
  // has to stay open across the exec. $* joins "a b" and "c" with a space, hence "a b c".
  EXPECT_EQ(text(opened.getChannel(Channel::STDOUT)->readAll()), "opened /proc/self/fd/3 a b c\n");
  EXPECT_EQ(text(opened.getChannel(Channel::STDERR)->readAll()), "");
  EXPECT_TRUE(opened.wait());
  EXPECT_EQ(opened.getReturnCode(), 0);
}

TEST_F(ProcessTest, DescriptorSpawnPassesOnlyTheProgramBesidesTheStandardStreams) {
  // A descriptor the caller would pass on, and the program opened at two numbers.
  kelv::compat::unique_fd stray(::fcntl(0, F_DUPFD, 40));
  ASSERT_TRUE(stray);
  kelv::compat::unique_fd high(::open("/bin/ls", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(high);
  // The same program at 50 or above: the child has to see it as 3 whatever number it has in the
  // caller.
  kelv::compat::unique_fd higher(::fcntl(high.get(), F_DUPFD_CLOEXEC, 50));
  ASSERT_TRUE(higher);
  for (int descriptor : {high.get(), higher.get()}) {
    SCOPED_TRACE(descriptor);
    // A bare name is enough, as the descriptor decides which program runs.
    Process ls("ls");
    ls.setArguments({"/proc/self/fd"});
    ASSERT_TRUE(ls.spawnDescriptor(descriptor, false, {Channel::STDOUT}));
    // ls holds the folder it lists open as the next descriptor.
    EXPECT_EQ(text(ls.getChannel(Channel::STDOUT)->readAll()), "0\n1\n2\n3\n4\n");
    EXPECT_TRUE(ls.wait());
  }
}

TEST_F(ProcessTest, MissingProgramLeavesNoChildAndNoChannels) {
  Process p("/bin/sh");
  p.setArguments({"-c", "true"});
  ASSERT_TRUE(p.spawn(false, {Channel::STDOUT, Channel::STDERR}));
  EXPECT_TRUE(p.wait());
  // An empty list keeps the earlier channels.
  auto earlier = p.getChannel(Channel::STDOUT);
  ASSERT_TRUE(p.spawn(false, {}));
  EXPECT_EQ(p.getChannel(Channel::STDOUT), earlier);
  EXPECT_TRUE(p.wait());

  p.setPath(dir_ + "/missing");
  // A program that cannot be started still costs the object its earlier channels. This differs
  // from a working folder that cannot be entered, which leaves channels and process id as they
  // were.
  EXPECT_FALSE(p.spawn(false, {Channel::STDOUT}));
  EXPECT_EQ(p.getProcessId(), -1);
  for (auto type : {Channel::STDIN, Channel::STDOUT, Channel::STDERR})
    EXPECT_FALSE(p.getChannel(type));
  EXPECT_FALSE(p.exec());

  // No PATH search: a bare name is not found.
  EXPECT_FALSE(Process("true").exec());
}

TEST_F(ProcessTest, ChildGetsExactlyTheGivenEnvironment) {
  const auto env = [](const Process::Environment& environment) {
    Process p("/usr/bin/env");
    p.setEnvironment(environment);
    if (!p.spawn(false, {Channel::STDOUT})) return std::string("<spawn failed>");
    auto out = text(p.getChannel(Channel::STDOUT)->readAll());
    p.wait();
    return out;
  };
  // env prints what it was given, so one variable has to yield exactly one line, with nothing from
  // the test's own environment.
  EXPECT_EQ(env({{"A", "1"}}), "A=1\n");
  // An empty map means an empty environment; it does not fall back to inheriting the caller's.
  EXPECT_EQ(env({}), "");
}

TEST_F(ProcessTest, NewSessionFlagStartsASessionOfItsOwn) {
  // Field 6 of /proc/<pid>/stat is the session id. Cutting at spaces works because the command
  // name, (sh), contains none.
  const std::string script = "cut -d' ' -f6 /proc/$$/stat";
  for (bool newSession : {false, true}) {
    Process p("/bin/sh");
    p.setArguments({"-c", script});
    ASSERT_TRUE(p.spawn(newSession, {Channel::STDOUT}));
    const int sid = std::stoi(text(p.getChannel(Channel::STDOUT)->readAll()));
    // Read before wait(), which resets the id to -1.
    const int pid = p.getProcessId();
    EXPECT_TRUE(p.wait());
    if (newSession) {
      // The leader of a new session has a session id equal to its process id.
      EXPECT_EQ(sid, pid);
      EXPECT_NE(sid, ::getsid(0));
    } else {
      EXPECT_EQ(sid, ::getsid(0));
    }
  }
}

TEST_F(ProcessTest, StandInToolsAreRunButThePathIsKeptAsGiven) {
  kelv::compat::register_tool("/bin/kelv-test-tool", "/bin/sh");
  Process p("/bin/kelv-test-tool");
  p.setArguments({"-c", "echo \"$0\""});
  ASSERT_TRUE(p.spawn(false, {Channel::STDOUT}));
  // With -c and no further operand, $0 is the first entry of the argument vector: the child sees
  // the given path although /bin/sh is what runs.
  EXPECT_EQ(text(p.getChannel(Channel::STDOUT)->readAll()), "/bin/kelv-test-tool\n");
  EXPECT_TRUE(p.wait());
  EXPECT_EQ(p.getPath(), "/bin/kelv-test-tool");
}

// A signal handler cannot capture locals, so the count is global, and atomic because it is changed
// from the handler.
std::atomic<int> g_interrupts{0};
void countInterrupt(int) { ++g_interrupts; }

TEST_F(ProcessTest, ReadAllSurvivesInterruptedReads) {
  const std::string file = dir_ + "/f";
  Process p("/bin/sh");
  // 8388608 bytes are 8 MiB, far more than a pipe holds, so the reader blocks many times. tee
  // leaves a second copy on disk for the comparison at the end.
  p.setArguments({"-c", "head -c 8388608 /dev/urandom | tee " + file});
  ASSERT_TRUE(p.spawn(false, {Channel::STDOUT}));

  struct sigaction action {};
  action.sa_handler = countInterrupt;  // no SA_RESTART: reads fail with EINTR
  sigemptyset(&action.sa_mask);
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGALRM, &action, &previous), 0);
  sigevent event{};
  event.sigev_notify = SIGEV_THREAD_ID;
  event.sigev_signo = SIGALRM;
  // Directs the signal at this thread, the one that sits in readAll(). A signal sent to the
  // process as a whole could land on another thread and interrupt nothing.
  event._sigev_un._tid = ::gettid();
  timer_t timer;
  ASSERT_EQ(::timer_create(CLOCK_MONOTONIC, &event, &timer), 0);
  // First expiry and interval are both 1,000,000 ns, that is 1 ms.
  itimerspec every{{0, 1'000'000}, {0, 1'000'000}};
  ASSERT_EQ(::timer_settime(timer, 0, &every, nullptr), 0);

  // The handler stays installed until the timer is deleted, because the default action of SIGALRM
  // would end the test process.
  const auto bytes = p.getChannel(Channel::STDOUT)->readAll();

  ::timer_delete(timer);
  ::sigaction(SIGALRM, &previous, nullptr);
  EXPECT_TRUE(p.wait());
  // Shows that signals did arrive; without them the read would have proved nothing.
  EXPECT_GT(g_interrupts.load(), 0);
  ASSERT_EQ(bytes.size(), 8388608u);

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  ASSERT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr), 1);
  std::string hex;
  for (unsigned i = 0; i < length; ++i) {
    static const char* digits = "0123456789abcdef";
    // The high half of a byte comes first, as sha256sum prints it: 0xAF becomes "af".
    hex += digits[digest[i] >> 4];
    hex += digits[digest[i] & 15];
  }
  // sha256sum hashes the copy tee wrote, so equal digests show that no byte was lost, repeated or
  // reordered around an interrupted read.
  EXPECT_EQ(shellOutput("sha256sum " + file + " | cut -d' ' -f1"), hex + "\n");
}

TEST_F(ProcessTest, AnotherThreadsChildHoldsNoPipeOpen) {
  // Thread A keeps starting long children with unread output while B reads short ones: a write
  // end leaking into one of A's children would hold B's read open for minutes.
  std::atomic<bool> done{false};
  // The vector has its full size before thread A starts. This thread touches the elements again
  // after the join, so they need no lock.
  std::vector<Process> sleepers(20, Process("/bin/sleep"));
  std::thread a([&] {
    for (auto& s : sleepers) {
      if (done) break;
      s.addArgument("300");
      EXPECT_TRUE(s.spawn(false, {Channel::STDOUT}));
    }
  });
  for (int i = 0; i < 20; ++i) {
    Process echo("/bin/echo");
    echo.addArgument("hi");
    ASSERT_TRUE(echo.spawn(false, {Channel::STDOUT}));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(text(echo.getChannel(Channel::STDOUT)->readAll()), "hi\n");
    // Far below the 300 seconds a sleeper lives, yet generous for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
    EXPECT_TRUE(echo.wait());
  }
  done = true;
  a.join();
  for (auto& s : sleepers) {
    // Sleepers that were not started because done was set are idle, and both calls just return
    // false for them.
    s.kill();
    s.wait();
  }
}

std::string procState(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The command name stands in parentheses and may itself contain spaces or a ')', so the search
  // starts from the end. In "12 (sh) T 1" the last ')' is at 6 and the state letter at 8. A
  // process that is gone gives an empty line and so "".
  auto close = line.rfind(')');
  return close == std::string::npos ? "" : line.substr(close + 2, 1);
}

TEST_F(ProcessTest, StoppedChildIsWaitedForUntilItEnds) {
  Process p("/bin/sh");
  p.setArguments({"-c", "kill -STOP $$; exit 7"});
  ASSERT_TRUE(p.spawn(false, {}));
  const int pid = p.getProcessId();
  // Polls for up to 500 * 10 ms = 5 s. The waiter starts once the stop is certain, so wait() meets
  // a child that is already stopped.
  for (int i = 0; i < 500 && procState(pid) != "T"; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(procState(pid), "T");

  std::atomic<bool> returned{false};
  bool exited = false;
  std::thread waiter([&] {
    exited = p.wait();
    returned = true;
  });
  // Gives a wait() that wrongly returns on a stop the time to do so.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(returned);
  ::kill(pid, SIGCONT);
  waiter.join();
  EXPECT_TRUE(exited);
  // Code 7 comes from the command after the stop, so the shell was resumed and ran to its end.
  EXPECT_EQ(p.getReturnCode(), 7);
}

TEST_F(ProcessTest, WaitAfterKillReapsTheChild) {
  Process p("/bin/sleep");
  p.addArgument("100");
  ASSERT_TRUE(p.spawn(false, {}));
  const int pid = p.getProcessId();
  EXPECT_TRUE(p.kill());
  EXPECT_EQ(p.getProcessId(), -1);
  EXPECT_FALSE(p.kill());
  EXPECT_FALSE(p.wait());
  // A child that was killed but not reaped would remain in /proc as a zombie, so the missing entry
  // proves the collection.
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));
  EXPECT_FALSE(p.wait());
}

TEST_F(ProcessTest, WorkingFolderIsTheChildsOnly) {
  std::atomic<bool> done{false};
  std::atomic<int> seen{0};
  std::thread poller([&] {
    char buffer[4096];
    while (!done) {
      // getcwd() reports the folder of the test process. A match would mean that a spawn had
      // changed it for the whole process, even if briefly.
      if (::getcwd(buffer, sizeof buffer) && dir_ == buffer) ++seen;
      std::this_thread::sleep_for(20us);  // a process-wide change lasts a whole spawn: far longer
    }
  });
  Process p("/bin/pwd");
  p.setWorkingDir(dir_);
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(p.spawn(false, {Channel::STDOUT}));
    EXPECT_EQ(text(p.getChannel(Channel::STDOUT)->readAll()), dir_ + "\n");
    EXPECT_TRUE(p.wait());
  }
  done = true;
  poller.join();
  EXPECT_EQ(seen, 0);
}

TEST_F(ProcessTest, WorkingFolderThatCannotBeEnteredChangesNothing) {
  KELV_REQUIRE(
      kelv::testing::needs::root());  // root enters every folder: the child drops to nobody
  const std::string closed = dir_ + "/closed";
  const std::string file = dir_ + "/file";
  ASSERT_EQ(::mkdir(closed.c_str(), 0700), 0);
  std::ofstream(file) << "x";
  // mkdtemp() creates the folder with mode 0700. Without this the unprivileged child could not
  // reach the paths inside it, and the three cases below would fail for the same reason.
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);

  // Dropping root cannot be undone, so it happens in a forked child. That child reports through
  // exit codes 10 to 15, one for each kind of failure.
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    // The group ids go first: once the user id is given up, the process may no longer change them.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) _exit(10);
    Process p("/bin/cat");
    // cat waits for input and so stays alive through the loop, giving the failed spawns a running
    // process whose state they have to leave alone.
    if (!p.spawn(false, {Channel::STDIN})) _exit(11);
    const auto in = p.getChannel(Channel::STDIN);
    const int pid = p.getProcessId();
    // Three different reasons: no permission, not a folder, and no such path.
    for (const auto& dir : {closed, file, dir_ + "/missing"}) {
      p.setWorkingDir(dir);
      if (p.spawn(false, {Channel::STDOUT})) _exit(12);
      if (p.getChannel(Channel::STDIN) != in || p.getChannel(Channel::STDOUT)) _exit(13);
      if (p.getProcessId() != pid) _exit(14);
    }
    // The end of input lets cat exit with 0, which shows that the original channel and process id
    // still work.
    in->closeDescriptor(Channel::WRITE);
    _exit(p.wait() && p.getReturnCode() == 0 ? 0 : 15);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
