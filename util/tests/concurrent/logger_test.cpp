/*
 * Checks the text that reaches the logger's sink, the calls a thread watcher gets from pool
 * workers, and the naming of threads. Logger and watcher are process-wide objects, so a sink set
 * by one test has to be removed again. A test installs a CaptureSink, triggers messages directly
 * or through a refused enqueue, and compares the lines; the default sink is observed through the
 * standard error of a child process.
 */
#include "concurrent/logger.h"

#include <gtest/gtest.h>

#include "compat/core/thread_name.h"
#include "concurrent/job_queue.h"
#include "support.h"

namespace kelv::concurrent {
namespace {

using impl::LogLevel;
using impl::s_logger;
using testing::CaptureSink;
using testing::captureStderrOfChild;

class LoggerTest : public ::testing::Test {
 protected:
  // Runs after a failed ASSERT too, so the next test starts with the default sink.
  void TearDown() override { s_logger->setSink(nullptr); }
};

TEST_F(LoggerTest, PrefixesEveryLevelWithNineCharacters) {
  struct Case {
    int level;
    const char* expected;
  };
  // The names are padded so that the text starts at the same column. Levels outside 0 to 4, here 7
  // and -1, are written as INFO.
  const Case cases[] = {
      {0, "INFO   : 5\n"}, {1, "DEBUG  : 5\n"}, {2, "WARNING: 5\n"},  {3, "ERROR  : 5\n"},
      {4, "FATAL  : 5\n"}, {7, "INFO   : 5\n"}, {-1, "INFO   : 5\n"},
  };
  auto sink = std::make_shared<CaptureSink>();
  s_logger->setSink(sink);
  for (const auto& c : cases) s_logger->logMessage(static_cast<LogLevel>(c.level), "%d\n", 5);
  const auto lines = sink->lines();
  // Must hold before the loop uses the same index for both lists.
  ASSERT_EQ(lines.size(), std::size(cases));
  for (std::size_t i = 0; i < lines.size(); ++i)
    EXPECT_EQ(lines[i], cases[i].expected) << cases[i].level;
}

TEST_F(LoggerTest, TestLoggingWritesOneLinePerLevelInOrder) {
  auto sink = std::make_shared<CaptureSink>();
  s_logger->setSink(sink);
  s_logger->testLogging();
  EXPECT_EQ(sink->lines(),
            (std::vector<std::string>{"INFO   : info message\n", "DEBUG  : debug message\n",
                                      "WARNING: warning message\n", "ERROR  : error message\n",
                                      "FATAL  : fatal message\n"}));
}

TEST_F(LoggerTest, RefusedEnqueueLogsTheExceptionAtDebug) {
  auto sink = std::make_shared<CaptureSink>();
  s_logger->setSink(sink);
  JobQueue queue(JobQueue::Created, JobQueue::Pool);
  // enqueue() turns the refusal into false and a log line, where enqueueOrThrow() lets the
  // exception out.
  EXPECT_FALSE(queue.enqueue([](bool) {}, "t"));
  EXPECT_EQ(
      sink->lines(),
      std::vector<std::string>{
          "DEBUG  : ConcurrentException: Not allowed to `enqueue()` on a JobQueue that is not "
          "activated.\n"});
}

TEST_F(LoggerTest, ReleasedSinkSilencesTheLoggerWithoutFallingBackToStandardError) {
  const std::string output = captureStderrOfChild([] {
    auto sink = std::make_shared<CaptureSink>();
    s_logger->setSink(sink);
    // Drops the test's reference while the sink is still set. The logger does not keep it alive,
    // so callers must hold their sink for as long as they want messages.
    sink.reset();
    JobQueue queue(JobQueue::Created, JobQueue::Pool);
    (void)queue.enqueue([](bool) {}, "t");
    s_logger->logMessage(LogLevel::Error, "gone\n");
  });
  // A child that failed would add a marker to the output, so an empty string also means it ended
  // normally.
  EXPECT_EQ(output, "");
}

TEST_F(LoggerTest, DefaultSinkFollowsEveryMessageWithAnEmptyLine) {
  const std::string output = captureStderrOfChild([] {
    auto sink = std::make_shared<CaptureSink>();
    s_logger->setSink(sink);
    s_logger->setSink(nullptr);  // back to the default sink
    s_logger->logMessage(LogLevel::Error, "first %s\n", "one");
    JobQueue queue(JobQueue::Created, JobQueue::Pool);
    (void)queue.enqueue([](bool) {}, "t");
  });
  // The first newline belongs to the message and the second comes from the default sink.
  EXPECT_EQ(output,
            "ERROR  : first one\n\n"
            "DEBUG  : ConcurrentException: Not allowed to `enqueue()` on a JobQueue that is not "
            "activated.\n\n");
}

class CountingWatcher : public ThreadWatcherSink {
 public:
  void onEnterThread() override { ++entered; }
  void onExitThread() override { ++exited; }
  // Atomic because the workers call the sink from their own threads.
  std::atomic<int> entered{0};
  std::atomic<int> exited{0};
};

TEST(ThreadWatcherTest, SeesEveryWorkerEnterAndLeaveAndNothingWithoutSink) {
  impl::s_threadWatcher->enterThread();  // no sink: no effect, no crash
  auto watcher = std::make_shared<CountingWatcher>();
  impl::s_threadWatcher->setSink(watcher);
  {
    JobQueue queue(JobQueue::Started, JobQueue::Pool);
    // The ten workers already exist, so this makes seven leave; the remaining three leave when the
    // queue is destroyed at the end of the block.
    queue.setLimit(JobQueue::MaxConcurrent, 3);
  }
  EXPECT_EQ(watcher->entered, 10);  // the default MaxConcurrent; shrinking creates none
  EXPECT_EQ(watcher->exited, watcher->entered.load());
  // No fixture does this here, as it does for the logger.
  impl::s_threadWatcher->setSink(nullptr);
}

TEST(SetThreadNameTest, KeepsLongNamesWholeAndRefusesOversizedOnesQuietly) {
  // A separate thread, so the test runner's own thread keeps its name.
  std::thread([] {
    // 43 characters, well beyond the 15 the kernel keeps, so the full name must be stored
    // elsewhere.
    const std::string name = "actions_journal_watchdog thread-17-some tag";
    utils::setThreadName(name.c_str());
    EXPECT_EQ(kelv::compat::thread_name(), name);
    // 64 characters are refused as a whole, not cut: the earlier name stays.
    utils::setThreadName(std::string(64, 'x').c_str());
    EXPECT_EQ(kelv::compat::thread_name(), name);
    utils::setThreadName(nullptr);
    EXPECT_EQ(kelv::compat::thread_name(), name);
  }).join();
}

}  // namespace
}  // namespace kelv::concurrent
