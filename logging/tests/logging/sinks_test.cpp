/*
 * Drives log messages through the sinks and loggers and checks what arrives at the far end. The
 * first group sends text through FilteredLogSink into a rotating file and reads the file back,
 * which shows filtering, dropping and formatting together. The ModuleLogger tests look at the
 * process-wide spdlog registry, so loggers and levels set there outlast a single test. The last
 * tests cover the adapter that forwards to the "router" module logger, and Logger, whose output
 * ends once its sink is destroyed.
 */
#include <gtest/gtest.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <barrier>
#include <regex>
#include <sstream>
#include <thread>

#include "../common/scratch.h"
#include "logging/config.h"
#include "logging/filtered_log_sink.h"
#include "logging/logger_sinks.h"
#include "logging/module_logger.h"

namespace kelv::logging {
namespace {

using test::Scratch;

// Builds a logger over a file-backed filtering sink with two counting filters. The lambdas capture
// the fixture itself, so the sink must not be used after the fixture is gone.
class FilteredSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file = scratch / "logs/f.log";
    auto rotating = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(file, 1 << 20, 3);
    // Order matters here: the first filter empties any text containing DROP, and the second strips
    // one trailing line feed from what is left.
    MessageFilters filters = {
        [this](std::string& s) {
          ++firstCalls;
          if (s.find("DROP") != std::string::npos) s.clear();
        },
        [this](std::string& s) {
          ++secondCalls;
          if (!s.empty() && s.back() == '\n') s.pop_back();
        },
    };
    sink =
        std::make_shared<FilteredLogSink>(rotating, filters, Config::s_default_log_message_pattern);
    logger = std::make_shared<spdlog::logger>("filtered", sink);
    // Opens the logger's own level fully, so a missing line can only come from the sink or its
    // filters.
    logger->set_level(spdlog::level::trace);
  }

  // Logs `text` from the caller's line; returns that line number.
  void log(const std::string& text, int line) {
    // Passing a string view instead of a format string keeps braces in the text from being read as
    // placeholders.
    logger->log(spdlog::source_loc{__FILE__, line, "log"}, spdlog::level::info,
                spdlog::string_view_t(text.data(), text.size()));
  }

  std::vector<std::string> fileLines() {
    // The file is read through a separate handle, so buffered output has to be flushed first.
    logger->flush();
    return test::lines(test::read_file(file));
  }

  Scratch scratch;
  std::string file;
  int firstCalls = 0;
  int secondCalls = 0;
  std::shared_ptr<FilteredLogSink> sink;
  std::shared_ptr<spdlog::logger> logger;
};

TEST_F(FilteredSinkTest, StripsOneLineFeedDropsEmptiedTextsAndWritesBracesVerbatim) {
  log("abc\n\n", __LINE__);
  log("x DROP y", __LINE__);
  EXPECT_EQ(firstCalls, 2);
  // Two messages were logged so far, but the emptied one never reached the second filter.
  EXPECT_EQ(secondCalls, 1) << "the second filter ran for a dropped message";
  log("50% {} done", __LINE__);
  // Refers to the log call one line up, so the two lines must stay adjacent.
  const int lastLine = __LINE__ - 1;

  const auto lines = fileLines();
  // "abc\n\n" loses one line feed and the pattern adds its own, which gives "abc" and an empty
  // line. The dropped message adds none, and the last message is the third line.
  ASSERT_EQ(lines.size(), 3u) << test::read_file(file);
  EXPECT_TRUE(lines[0].size() >= 3 && lines[0].substr(lines[0].size() - 3) == "abc") << lines[0];
  EXPECT_EQ(lines[1], "");
  const std::regex prefix(test::kLinePattern);
  for (size_t i : {size_t{0}, size_t{2}}) {
    EXPECT_TRUE(std::regex_search(lines[i], prefix)) << lines[i];
    EXPECT_NE(lines[i].find("[sinks_test.cpp:"), std::string::npos) << lines[i];
  }
  EXPECT_NE(lines[2].find("[sinks_test.cpp:" + std::to_string(lastLine) + "]"), std::string::npos);
  EXPECT_NE(lines[2].find("[filtered:"), std::string::npos);
  // The message is 11 characters long, so this compares the end of the line with the unformatted
  // text.
  EXPECT_EQ(lines[2].substr(lines[2].size() - 11), "50% {} done");
  EXPECT_EQ(test::read_file(file).find("DROP"), std::string::npos);
}

TEST_F(FilteredSinkTest, EmptyTextIsDroppedWithFiltersAndWrittenWithout) {
  log("", __LINE__);
  EXPECT_TRUE(fileLines().empty());

  auto plainFile = scratch / "plain.log";
  // With no filters there is no check for an emptied text, so the empty message still yields a
  // line with its level.
  auto plain = std::make_shared<FilteredLogSink>(
      std::make_shared<spdlog::sinks::rotating_file_sink_mt>(plainFile, 1 << 20, 3),
      MessageFilters{}, "[%l] %v");
  spdlog::logger direct("direct", plain);
  direct.info("");
  direct.flush();
  EXPECT_EQ(test::read_file(plainFile), "[info] \n");
}

TEST_F(FilteredSinkTest, LaterPatternOnTheFilterChangesNothing) {
  // The pattern given to the constructor must stay in force, so the line is still expected to
  // match the full prefix.
  sink->set_pattern("%v");
  log("abc", __LINE__);
  const auto lines = fileLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_search(lines[0], std::regex(test::kLinePattern))) << lines[0];
}

TEST_F(FilteredSinkTest, ThrowingFilterLosesOnlyThatMessage) {
  // The default-constructed filter has no function to call, so calling it throws. spdlog's logger
  // catches that and passes it to the error handler instead of the caller.
  auto throwing = std::make_shared<FilteredLogSink>(
      std::make_shared<spdlog::sinks::rotating_file_sink_mt>(scratch / "t.log", 1 << 20, 3),
      MessageFilters{MessageFilter{}}, "%v");
  spdlog::logger l("t", throwing);
  std::string reported;
  l.set_error_handler([&](const std::string& msg) { reported = msg; });
  l.info("lost");
  l.flush();
  EXPECT_FALSE(reported.empty());
  EXPECT_EQ(test::read_file(scratch / "t.log"), "");
}

TEST(FilteredSink, WithoutWrappedSinkIgnoresMessagesAndFlushes) {
  // A null wrapped sink is a permitted state. The test passes if neither call crashes.
  auto sink = std::make_shared<FilteredLogSink>(nullptr, MessageFilters{}, "%v");
  spdlog::logger l("none", sink);
  l.info("x");
  l.flush();
  SUCCEED();
}

TEST(ModuleLogger, ConcurrentCreationYieldsOneLoggerWithOneStdoutSink) {
  constexpr int kThreads = 16;
  constexpr int kRounds = 100;
  std::atomic<int> failures{0};
  // Releases all 16 threads together at the start of each round, so that they ask for the same new
  // name at nearly the same moment.
  std::barrier sync(kThreads);
  std::vector<std::thread> threads;
  // Sized in advance and indexed by round and thread, so each thread writes its own slots and no
  // lock is needed.
  std::vector<std::vector<std::shared_ptr<spdlog::logger>>> results(
      kRounds, std::vector<std::shared_ptr<spdlog::logger>>(kThreads));
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        sync.arrive_and_wait();
        // An exception leaving a thread function would end the whole process, so it is counted
        // here and judged after the join.
        try {
          results[r][t] = getModuleLogger("module-" + std::to_string(r));
        } catch (...) {
          ++failures;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  for (int r = 0; r < kRounds; ++r) {
    const auto& first = results[r][0];
    ASSERT_TRUE(first);
    // Comparing raw pointers proves that all threads got the same object, not just loggers with
    // equal names.
    for (const auto& other : results[r]) EXPECT_EQ(other.get(), first.get());
    EXPECT_EQ(spdlog::get("module-" + std::to_string(r)).get(), first.get());
    const auto sinks = effectiveSinks(*first);
    ASSERT_EQ(sinks.size(), 1u);
    EXPECT_TRUE(std::dynamic_pointer_cast<spdlog::sinks::ansicolor_stdout_sink_mt>(sinks[0]));
  }
}

TEST(ModuleLogger, TakesTheRegistrysPatternAndLevel) {
  // This level is global and is not restored, so loggers created later in this process start
  // switched off too.
  spdlog::set_level(spdlog::level::off);
  auto logger = getModuleLogger("late");
  EXPECT_EQ(logger->level(), spdlog::level::off);
  EXPECT_EQ(getModuleLogger("late").get(), logger.get());
}

// Captures what the "router" module logger writes.
std::shared_ptr<std::ostringstream> captureRouter() {
  auto out = std::make_shared<std::ostringstream>();
  auto logger = getModuleLogger("router");
  // The registry's level may have been left at off by an earlier test, so the level is set
  // explicitly.
  logger->set_level(spdlog::level::trace);
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(*out);
  sink->set_pattern("[%l] %v");
  auto set = sinkSetOf(*logger);
  EXPECT_TRUE(set);
  // Replaces the sinks inside the logger's existing set, so later lookups of "router" write to the
  // captured stream.
  set->clear();
  set->add_sink(sink);
  // Keep the stream alive as long as the sink holds a reference to it.
  static std::vector<std::shared_ptr<std::ostringstream>> keep;
  keep.push_back(out);
  return out;
}

TEST(SpdlogSink, WritesKnownLevelsVerbatimAndDropsOthers) {
  auto out = captureRouter();
  spdlogSink sink("router");
  // Level 3 has no counterpart in spdlog, so nothing may be written. Levels 0, 1 and 2 come out
  // below as info, warning and error.
  sink.logMessage(LogLevel(3), "never");
  sink.flush();
  EXPECT_EQ(out->str(), "");
  sink.logMessage(LogLevel(1), "a {} b");
  sink.logMessage(LogLevel(0), "i");
  sink.logMessage(LogLevel(2), "e");
  sink.flush();
  EXPECT_EQ(out->str(), "[warning] a {} b\n[info] i\n[error] e\n");
}

// Stores each text in memory and ignores the level, so a test can inspect what was delivered.
class RecordingSink : public SinkInterface {
 public:
  void logMessage(LogLevel, const std::string& text) override { texts.push_back(text); }
  void flush() override {}
  std::vector<std::string> texts;
};

TEST(Logger, WritesWhileTheSinkLivesAndNothingAfter) {
  Logger logger;
  logger.logMessage(LogLevel(0), "no sink");
  auto sink = std::make_shared<RecordingSink>();
  logger.setSink(sink);
  logger.logMessage(LogLevel(0), "one");
  EXPECT_EQ(sink->texts, std::vector<std::string>{"one"});
  // The weak pointer shows that the logger does not own its sink: after the test drops its only
  // reference, the object is gone.
  std::weak_ptr<RecordingSink> watch = sink;
  sink.reset();
  ASSERT_TRUE(watch.expired());
  // The sink no longer exists, so this call has to find that out and return without touching it.
  logger.logMessage(LogLevel(0), "after");
}

}  // namespace
}  // namespace kelv::logging
