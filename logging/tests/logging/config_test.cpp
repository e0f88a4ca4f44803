/*
 * Checks the logging configuration by its results: the log path built when none is given, how
 * flags combine, the optional flush level and the stored message filters. The two default-path
 * tests create a Scratch folder first and expect the path below it, then compare the file name
 * with the clock and the process id. Filters are run by hand over one string, so that their order
 * can be read from the letters.
 */
#include "logging/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <regex>

#include "../common/scratch.h"

namespace kelv::logging {
namespace {

using test::Scratch;

std::string utcNowText() {
  auto out = test::run("date -u +%Y%m%dT%H%M%S").output;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(Config, DefaultPathLiesInTmpdirAndCarriesUtcTimeNameAndPid) {
  Scratch scratch;
  ::setenv("TZ", "Asia/Tokyo", 1);
  ::tzset();
  // These two clock readings bracket the constructor. Tokyo is nine hours ahead of UTC, so a name
  // made from local time would fall outside them.
  const std::string before = utcNowText();
  Config cfg("installer", "pilvex", ConfigFlags{0x02}, "", "", {}, LogLevel(2),
             Config::s_default_log_message_pattern);
  const std::string after = utcNowText();

  const std::string prefix = scratch.path() + "/com.kelv.pilvex.installer.logs/";
  const std::string& path = cfg.getLogFilePath();
  ASSERT_EQ(path.rfind(prefix, 0), 0u) << path;
  std::smatch match;
  const std::string name = path.substr(prefix.size());
  ASSERT_TRUE(std::regex_match(name, match, std::regex(R"((\d{8}T\d{6})-installer-(\d+)\.log)")))
      << name;
  // The timestamp has a fixed width with the year first, so comparing the strings also compares
  // the times.
  EXPECT_GE(match[1].str(), before);
  EXPECT_LE(match[1].str(), after);
  EXPECT_EQ(match[2].str(), std::to_string(::getpid()));
}

TEST(Config, GivenPathStaysAsItIs) {
  Config cfg("installer", "pilvex", ConfigFlags{0x02}, "logs/x.log", "", {}, LogLevel(2),
             Config::s_default_log_message_pattern);
  EXPECT_EQ(cfg.getLogFilePath(), "logs/x.log");
}

TEST(Config, EmptyComponentAndProductGiveEmptyNameParts) {
  Scratch scratch;
  Config cfg("", "", ConfigFlags{}, "", "", {}, LogLevel(2), "%v");
  // The separators stay when both names are empty: "com.kelv." then nothing, "." then nothing,
  // ".logs" gives three dots in a row.
  EXPECT_EQ(cfg.getLogFilePath().rfind(scratch.path() + "/com.kelv...logs/", 0), 0u)
      << cfg.getLogFilePath();
  EXPECT_NE(cfg.getLogFilePath().find("--" + std::to_string(::getpid()) + ".log"),
            std::string::npos);
}

TEST(Config, FlagsCombine) {
  ConfigFlags flags = LoggingEnabled | LoggingToFile;
  // Both the value that the operator returns and the variable it changed are compared.
  EXPECT_EQ(flags |= RemainLogFiles, ConfigFlags{0x23});
  EXPECT_EQ(flags, ConfigFlags{0x23});
}

TEST(Config, FlushLevelAbsentUntilSetAndStoresAnyValue) {
  Config cfg("c", "p", ConfigFlags{}, "x.log", "", {}, LogLevel(0), "%v");
  EXPECT_FALSE(cfg.getFlushLevel().has_value());
  cfg.setFlushLevel(LogLevel(7));
  ASSERT_TRUE(cfg.getFlushLevel().has_value());
  EXPECT_EQ(*cfg.getFlushLevel(), LogLevel(7));
}

TEST(Config, FiltersKeepCallOrderAndCopiesAreIndependent) {
  Config cfg("c", "p", ConfigFlags{}, "x.log", "", {}, LogLevel(0), "%v");
  auto append = [](char c) { return [c](std::string& s) { s += c; }; };
  cfg.addMessageFilterFunction(append('a'));
  // An empty list must add nothing, which leaves four filters for a, b, c and d.
  cfg.addMessageFilterFunctions({});
  cfg.addMessageFilterFunctions({append('b'), append('c')});
  cfg.addMessageFilterFunction(append('d'));

  Config copy = cfg;
  copy.addMessageFilterFunction(append('e'));
  ASSERT_EQ(cfg.getMessageFilterFunctions().size(), 4u);
  ASSERT_EQ(copy.getMessageFilterFunctions().size(), 5u);
  std::string text;
  for (const auto& f : cfg.getMessageFilterFunctions()) f(text);
  EXPECT_EQ(text, "abcd");
}

TEST(Config, TwoNamesWithinOneSecondAreEqual) {
  // The file name has one-second resolution, so the two names are comparable only if the clock
  // second did not change in between.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const std::time_t start = std::time(nullptr);
    const std::string a = Config::createFileName("n");
    const std::string b = Config::createFileName("n");
    if (std::time(nullptr) != start) continue;  // crossed a second boundary: try again
    EXPECT_EQ(a, b);
    return;
  }
  FAIL() << "never stayed within one second";
}

}  // namespace
}  // namespace kelv::logging
