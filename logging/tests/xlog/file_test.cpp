// Log files: name, banner, line format, purge, dumps of the memory mode, write errors, the end of
// the process and forked children.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <sstream>

#include "compat/foundation/process_info.h"
#include "support/files.h"
#include "support/nobody.h"
#include "support/require.h"
#include "support/shell.h"
#include "support/wait.h"
#include "xlog/log_buffer.h"
#include "xlog/log_file.h"
#include "xlog/xlog.h"
#include "xlog_child.h"

namespace {

namespace fs = std::filesystem;
using xlog_test::captured;
using xlog_test::in_child;

// Runs the tracing library against a home folder and checks what reaches its log files and memory
// dumps. Most tests write the settings, trace inside a forked child and shut the library down,
// because the log thread writes in the background and the file can be read back whole only after
// that. The dump tests skip the shutdown: DumpLog writes the records held in memory on request.
// Two further tests cover what in_child alone cannot show, a normal return from main and a fork
// made while a library lock is held.
constexpr const char* kShutdownFunction = "static void xlog::LogBuffer::shutdown()";

// Goes through the library's own function so that the expected names are cut the same way as the
// real ones: 20 bytes hold at most 19 characters and the terminator.
std::string sanitized_name() {
  char name[20];
  xlog::sanitizeProcessName(kelv::compat::foundation::process_name().c_str(), name, sizeof name);
  return name;
}

// The search resumes one character after each match, so overlapping matches count too: "aa" is
// found in "aaa" at 0 and at 1, which gives 2.
std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(XlogFiles, ContinuousFileNameBannerAndLines) {
  xlog_test::home home;
  home.settings(R"({"com.kelvora.xlog.loggingOutput": 4})");
  in_child([&] {
    // The line break in the argument makes one trace produce two lines; the last check of this
    // test looks for both.
    xlog::xTrace2a("net", 2, "void worker()", "%s", "first line\nsecond line");
    const auto wall = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    // Puts a record straight into the buffer, so thread number 77, level 2 and the tag are fixed
    // and the full line can be matched below. The last argument, 18, is the length of "joining log
    // thread" and must change with that text.
    xlog::LogBuffer::insert(5'000'123, wall, 77, 2, "xlog", kShutdownFunction, "joining log thread",
                            18);
    // Must come before the folder is read, or the records may still be waiting for the log thread.
    xlog::XLogShutdown();
    const auto files = home.log_files();
    ASSERT_EQ(files.size(), 1u);
    const std::string name = fs::path(files[0]).filename().string();
    // The process number is the child's, as getpid runs inside the forked body; the same holds for
    // the line pattern further down.
    EXPECT_TRUE(
        std::regex_match(name, std::regex("xlog_\\d{8}_\\d{6}_" + std::to_string(::getpid()) + "_" +
                                          sanitized_name() + "_xlog\\.dblog")))
        << name;
    // Masking with perms::all compares the full set of bits, so an extra one such as group write
    // fails as well as a missing one. The expected mode is 0644.
    EXPECT_EQ((fs::status(files[0]).permissions() & fs::perms::all),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                  fs::perms::others_read);
    const std::string text = kelv::testing::read_file(files[0]);
    EXPECT_NE(text.find("\topen_logfile logfile=" + xlog::RedactUsername(files[0]) + "\n"),
              std::string::npos);
    // The settings name no level, so the banner shows the default of 1.
    EXPECT_NE(text.find("procname=" + sanitized_name() + " namespace=xlog logginglevel=1"),
              std::string::npos);
    // The tag column is 20 characters wide: "-xlog-" takes 6 and 14 spaces follow, while "-net-"
    // below takes 5 and gets 15. Thread 77 is padded to five digits.
    EXPECT_TRUE(std::regex_search(
        text,
        std::regex("(^|\n)\\d+\\.\\d{6}\\t\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\t" +
                   std::to_string(::getpid()) + "\\t<00077>\\.xlog\\." + sanitized_name() +
                   "\\t2\\t-xlog- {14}\\tLogBuffer::shutdown joining log thread\n")))
        << text;
    // The second line repeats the prefix, which [^\n]* skips, but has "> " where the first has the
    // function name.
    EXPECT_TRUE(std::regex_search(
        text,
        std::regex("\\t-net- {15}\\tworker first line\n[^\n]*\\t-net- {15}\\t> second line\n")))
        << text;
  });
}

TEST(XlogFiles, EnableLoggingOpensTheLogFileWhichNeedsHome) {
  xlog_test::home home;
  in_child([&] {
    xlog::EnableLogging(true);
    // There is no settings file here, so the output starts as 8, memory; EnableLogging is what
    // moves it to 4, the file.
    EXPECT_EQ(xlog::gTracingOutput.load(), 4u);
    xlog::XLogShutdown();
    ASSERT_EQ(home.log_files().size(), 1u);
    // Logging is already on by default, so the old and new values are both 1, and the message is
    // still written.
    EXPECT_NE(home.all_logs().find("EnableLogging changed logging enabled from 1 to 1"),
              std::string::npos);
  });
  in_child([&] {
    ::unsetenv("HOME");
    // With HOME unset no log path can be built, so choosing the file output reports the failure on
    // descriptor 2 and opens nothing.
    const std::string err = captured(2, [] { xlog::SetTraceOutput(4); });
    EXPECT_NE(err.find("] getLogPath failed\n"), std::string::npos) << err;
    // fpLog is shared with the log thread, so it is read under its own mutex.
    std::lock_guard lock(xlog::LogBuffer::get_fpLog_mutex());
    EXPECT_EQ(xlog::fpLog, nullptr);
  });
}

TEST(XlogFiles, PurgeRemovesFilesAWeekOlderThanTheNewest) {
  xlog_test::home home;
  home.settings(R"({"com.kelvora.xlog.loggingOutput": 4})");
  const std::string name = sanitized_name();
  const std::string folder = home.log_folder();
  // The limit is seven full days: 168 hours are exactly 7 days and the file goes, 167 hours count
  // as 6 and it stays. The last two files are 30 days old but stay, one for another process name,
  // the other for lacking the "xlog_" start.
  const struct {
    std::string file;
    const char* age;
    bool stays;
  } cases[] = {
      {"xlog_20200101_000000_1_" + name + "_xlog.dblog", "168 hours ago", false},
      {"xlog_20200101_000000_2_" + name + "_xlog.dblog", "167 hours ago", true},
      {"xlog_20200101_000000_3_other_xlog.dblog", "720 hours ago", true},
      {"notes_" + name + "_xlog.dblog", "720 hours ago", true},
  };
  for (const auto& c : cases) {
    kelv::testing::write_file(folder + c.file, "old\n");
    int status = -1;
    // Sets the modification time, which has to happen after the write, as writing would make the
    // file new again.
    kelv::testing::shell_output(
        "touch -d " + kelv::testing::quote(c.age) + " " + kelv::testing::quote(folder + c.file),
        &status);
    ASSERT_EQ(status, 0);
  }
  // The first trace opens a log file, and that is when old files are purged.
  in_child([&] {
    xlog::xTrace2a("", 4, "void f()", "%s", "opens the file");
    xlog::XLogShutdown();
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(fs::exists(folder + c.file), c.stays);
  }
  const std::string logs = home.all_logs();
  // One line for each of the two files that match by name; the two others are passed over without
  // a message.
  EXPECT_EQ(count(logs, "Purging 7 day old log file "), 1u) << logs;
  EXPECT_EQ(count(logs, "Keeping 6 day old log file "), 1u) << logs;
}

TEST(XlogFiles, DumpResultsAndRecordsWrittenEachTime) {
  xlog_test::home home;
  in_child([&] {
    const std::string dump = home.path() + "/dump.dblog";
    // Also initialises the library while its default output, memory, is in force, so the record is
    // kept before the loop changes the output.
    xlog::xTrace2a("", 2, "void f()", "%s", "kept in memory");
    // Result 1 means the file output is on, even together with memory (4 | 8); 2 means memory is
    // off; 3 means the dump file cannot be opened; 0 is success. Success stands last, since the
    // loop expects no dump file after the earlier cases.
    const struct {
      std::uint32_t output;
      std::string path;
      unsigned result;
    } cases[] = {
        {4 | 8, dump, 1},
        {1, dump, 2},
        {8, home.path() + "/missing/dump.dblog", 3},
        {8, dump, 0},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.output);
      // Set directly, because SetTraceOutput(4) would also try to open a log file.
      xlog::gTracingOutput = c.output;
      captured(1, [&] { EXPECT_EQ(xlog::DumpLog(c.path.c_str()), c.result); });
      EXPECT_EQ(fs::exists(dump), c.result == 0);
    }
    EXPECT_EQ(count(kelv::testing::read_file(dump), "f kept in memory\n"), 1u);
    ASSERT_EQ(xlog::DumpLog(dump.c_str()), 0u);
    EXPECT_EQ(count(kelv::testing::read_file(dump), "f kept in memory\n"), 1u);  // started empty
    // The second dump also holds the traces of the first, and the records are still there.
    EXPECT_NE(kelv::testing::read_file(dump).find("finished dumping log to"), std::string::npos);
  });
}

TEST(XlogFiles, MemoryModeDropsTheOldestBuffersAndADumpSaysHowMany) {
  xlog_test::home home;
  in_child(
      [&] {
        auto& state = xlog::LogBuffer::g();
        int n = 0;
        // Until a fifth buffer has been retired and the oldest dropped.
        for (bool dropped = false; !dropped; dropped = n % 1000 == 0 && [&] {
               // Reached only when n is a multiple of 1000, since && stops before it otherwise.
               // That keeps the mutex from being taken for each record.
               std::lock_guard lock(state.mutex);
               return state.discarded != 0;
             }()) {
          xlog::xTrace2a("mem", 4, "void f()", "record %d", n++);
          // Ends the body with a failure if no buffer is ever dropped, instead of looping until
          // the time limit.
          ASSERT_LT(n, 2'000'000);
        }
        // Written last, so it sits in the newest buffer and must survive the dropping.
        ASSERT_TRUE(xlog::xTrace2a("mem", 4, "void worker()", "%s", "final marker"));
        std::uint64_t discarded = 0;
        {
          // Read after the last trace of the body, so that the number is the one the dump reports;
          // the block releases the mutex before DumpLog runs.
          std::lock_guard lock(state.mutex);
          discarded = state.discarded;
          EXPECT_EQ(state.retired.size(), 4u);
        }
        const std::string dump = home.path() + "/dump.dblog";
        ASSERT_EQ(xlog::DumpLog(dump.c_str()), 0u);
        const std::string text = kelv::testing::read_file(dump);
        EXPECT_EQ(count(text, "LogBuffer::dump_messages discarded "), 1u);
        EXPECT_EQ(count(text, "discarded " + std::to_string(discarded) + " log entries\n"), 1u);
        // Record 0 was in the first buffer, which is the one dropped.
        EXPECT_EQ(count(text, "\tf record 0\n"), 0u);
        EXPECT_EQ(count(text, "\tworker final marker\n"), 1u);
      },
      std::chrono::seconds(300));
}

TEST(XlogFiles, FailedWriteClosesTheFileUntilItIsOpenedAgain) {
  xlog_test::home home;
  // 5 is file and console together (4 | 1). The console is needed to see the error message once
  // the file is closed.
  home.settings(R"({"com.kelvora.xlog.loggingOutput": 5})");
  in_child([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    // Writing beyond 64 KiB now fails with an error; with SIGXFSZ ignored the signal does not end
    // the process. Only the soft limit is lowered, so it can be raised again later.
    const rlimit low{64 * 1024, limit.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &low), 0);
    const std::string out = captured(1, [] {
      // The date field alone is 23 characters, so 5000 lines come to at least 115,000 bytes, well
      // over 65,536. Level 4 lies above the default tag level of 3 and stays off the console;
      // otherwise the capture file, under the same limit, would fill up too.
      for (int i = 0; i < 5000; ++i) xlog::xTrace2a("", 4, "void f()", "record %d", i);
      EXPECT_TRUE(kelv::testing::wait_for(
          [] {
            std::lock_guard lock(xlog::LogBuffer::get_fpLog_mutex());
            return xlog::fpLog == nullptr;
          },
          std::chrono::seconds(60)));
      // The log thread reports the failure before it lets go of the shared mutex.
      std::lock_guard finished(xlog::LogBuffer::g().mutex);
    });
    // Raised again before the reopening, as a file already at the limit could not grow.
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    // Stdio buffers its output, so the failure may show up in fputs or in fflush, whichever
    // reaches the limit first. Either way it is reported once, not for each later record; 27 is
    // EFBIG on Linux.
    const std::size_t errors = count(out, "fputs failed in output_to_file, errno=27\n") +
                               count(out, "fflush failed in logthreadproc, errno=27\n");
    EXPECT_EQ(errors, 1u) << out;
    const std::string before = home.all_logs();
    EXPECT_NE(before.find("\tf record 0\n"), std::string::npos);
    xlog::SetTraceOutput(4);
    xlog::xTrace2a("", 4, "void f()", "%s", "after reopening");
    xlog::XLogShutdown();
    const std::string after = home.all_logs();
    // Every line written before the failure is still in the folder.
    std::istringstream lines(before.substr(0, before.rfind('\n') + 1));
    // The failed write may have ended in the middle of a line, so the text was cut after its last
    // line break. Without any break, npos + 1 wraps to 0 and nothing is compared.
    for (std::string line; std::getline(lines, line);) {
      ASSERT_NE(after.find(line + "\n"), std::string::npos) << line;
    }
    EXPECT_NE(after.find("\tf after reopening\n"), std::string::npos);
  });
}

TEST(XlogFiles, RootDumpReplacesALinkInsteadOfWritingThroughIt) {
  KELV_REQUIRE(kelv::testing::needs::root());
  xlog_test::home home;
  in_child([&] {
    const std::string target = home.path() + "/target";
    const std::string link = home.path() + "/link.dblog";
    kelv::testing::write_file(target, "keep\n");
    fs::create_symlink(target, link);
    xlog::xTrace2a("", 2, "void f()", "%s", "dumped");
    ASSERT_EQ(xlog::DumpLog(link.c_str()), 0u);
    EXPECT_EQ(kelv::testing::read_file(target), "keep\n");
    // symlink_status looks at the link itself; status would follow it to the target and pass even
    // if the link were still there.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(link)));
    EXPECT_NE(kelv::testing::read_file(link).find("f dumped"), std::string::npos);
  });
}

TEST(XlogProcess, TracesAfterMainReturnsEndCleanly) {
  xlog_test::home home;
  home.settings(R"({"com.kelvora.xlog.loggingOutput": 4})");
  int status = -1;
  // A separate program is needed because in_child ends with _exit, which runs no static
  // destructors.
  const std::string out =
      kelv::testing::shell_output(kelv::testing::quote(XLOG_EXIT_HELPER) + " 2>&1", &status);
  EXPECT_EQ(status, 0) << out;
  const std::string logs = home.all_logs();
  EXPECT_NE(logs.find("main traced"), std::string::npos);
  EXPECT_NE(logs.find("static destructor traced"), std::string::npos) << logs;
  // Written while the library's own state is being destroyed, so logging has to work up to that
  // point although a detached thread is still tracing.
  EXPECT_NE(logs.find("LogBuffer::Globals::~Globals exit"), std::string::npos);
}

TEST(XlogProcess, ForkedChildDoesNotWaitForTheParentsLocks) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer cannot start threads in the child of a multi-threaded fork";
#endif
  xlog_test::home home;
  in_child([&] {
    xlog::xTrace2a("", 2, "void parent()", "%s", "a record of the parent");
    auto& state = xlog::LogBuffer::g();
    // A fork copies the mutex in its locked state, and the thread that would unlock it does not
    // exist in the child. The child has to trace and dump without waiting for this copy.
    std::unique_lock held(state.mutex);  // as the log thread holds it while it works
    const std::string dump = home.path() + "/child.dblog";
    // The short limit turns a deadlock into a failure after 20 seconds instead of the default 300.
    in_child(
        [&] {
          xlog::xTrace2a("", 2, "void child()", "%s", "a record of the child");
          EXPECT_EQ(xlog::DumpLog(dump.c_str()), 0u);
        },
        std::chrono::seconds(20));
    const std::string text = kelv::testing::read_file(dump);
    EXPECT_NE(text.find("\tchild a record of the child\n"), std::string::npos) << text;
    // The child starts with no records of its own, so what the parent kept in memory must not
    // appear in its dump.
    EXPECT_EQ(text.find("a record of the parent"), std::string::npos);
  });
}

}  // namespace
