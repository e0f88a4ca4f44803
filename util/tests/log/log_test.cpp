/*
 * Runs the logging macros without a default logger and then with one that writes into a string,
 * where the text can be compared. The default logger is shared by the whole process, so each test
 * sets its own first, and the second clears it before its stream goes away.
 */
#include "log/log.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <sstream>

namespace {

TEST(LogShim, WritesNothingWithoutADefaultLogger) {
  spdlog::set_default_logger(nullptr);
  KELV_LOG_ERROR("nobody listens: %d\n", 42);
  SUCCEED();
}

TEST(LogShim, CarriesSourceFileLineAndFunction) {
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  auto logger = std::make_shared<spdlog::logger>("", sink);
  logger->set_pattern("[%s:%#] [%!] [%l] %v");
  logger->set_level(spdlog::level::trace);
  spdlog::set_default_logger(logger);

  // Must stay directly above the macro call, whose line number it works out.
  const int line = __LINE__ + 1;
  KELV_LOG_INFO("%s-%d", "a", 7);
  logger->flush();
  EXPECT_EQ(out.str(), "[log_test.cpp:" + std::to_string(line) + "] [TestBody] [info] a-7\n");

  out.str("");
  logger->set_level(spdlog::level::warn);
  KELV_LOG_DEBUG("%s", "filtered");
  EXPECT_EQ(out.str(), "");

  // Outside text is never taken as a format.
  logger->set_level(spdlog::level::trace);
  KELV_LOG_WARN("%s", "50% {} done");
  EXPECT_NE(out.str().find("50% {} done"), std::string::npos);
  spdlog::set_default_logger(nullptr);
}

}  // namespace
