/*
 * Checks that silencing spdlog's default logger replaces just an unnamed one with a single sink,
 * and that the argument parser logs its input and result at info level.
 */
#include "startup_logging.h"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <string>

#include "ArgParser.h"
#include "support/log_capture.h"

namespace {

TEST(StartupLoggingTest, TakesOnlyTheBuiltInConsoleLoggerOffStandardOutput) {
  const auto previous = spdlog::default_logger();
  silenceDefaultLoggerUntilSetUp();
  const auto quiet = spdlog::default_logger();
  // If the process already has another kind of default logger, the replacement cannot be observed,
  // so these checks are skipped.
  if (previous->name().empty() && previous->sinks().size() == 1) {
    EXPECT_NE(quiet, previous);
    EXPECT_TRUE(quiet->sinks().empty());
    EXPECT_EQ(quiet->name(), previous->name());
    EXPECT_EQ(quiet->level(), previous->level());
  }
  {
    kelv::testing::log_capture capture;
    const auto installed = spdlog::default_logger();
    silenceDefaultLoggerUntilSetUp();
    EXPECT_EQ(spdlog::default_logger(), installed) << "an installed logger stays";
  }
  // The default logger is process-wide, so the one found at the start goes back for later tests.
  spdlog::set_default_logger(previous);
}

TEST(StartupLoggingTest, ParserLogsItsWorkAtInfoLevel) {
  kelv::testing::log_capture capture;
  ArgParser parser;
  parser.addSupportedArg(Arg::actionArgWithName("--quiet", "", std::nullopt, false));
  parser.processAruments({"/x", "--QUIET", "--bogus"});
  const std::string lines = capture.take();
  // Each piece is searched for separately; the second shows records following one another without
  // a line break.
  for (const char* expected :
       {"info|ArgParser: received input arguments: (\n    \"/x\",\n    \"--QUIET\",\n",
        "info|arg name: --quietinfo|arg name: info|Processed args: status: {",
        "lastarg = \"--bogus\";", "status = 1;"}) {
    EXPECT_NE(lines.find(expected), std::string::npos) << expected << "\nin\n" << lines;
  }
}

}  // namespace
