/*
 * Checks the logging flags and filters that follow from the loaded feature flags, and the switch
 * for dfu version 34. The fixture gives each logging test its own folder and a fresh features
 * singleton. A test loads a features.cfg first, then reads the flags or sends texts through a real
 * file sink and compares what reached the file.
 */
#include "dalvo/logging.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "feature_flags/features.h"
#include "feature_flags/loaders.h"
#include "logging/filtered_log_sink.h"

namespace {

namespace stdfs = std::filesystem;
using kelv::util::feature_flags::features;

class LoggingDefaults : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array.
    char pattern[] = "/tmp/kelv-defaults-XXXXXX";
    ASSERT_TRUE(::mkdtemp(pattern));
    folder = pattern;
    features::create_singleton();
  }
  void TearDown() override {
    // The singleton is static, so without the reset one test's flags would outlive it.
    features::s_instance.reset();
    stdfs::remove_all(folder);
  }

  // Loads a features.cfg fixture that turns the given flags on.
  void load(const std::vector<std::string>& on) {
    std::ofstream cfg(folder + "/features.cfg");
    for (const auto& name : on) cfg << name << "=true\n";
    // Closing flushes the stream before the loader opens the file by its path.
    cfg.close();
    kelv::util::feature_flags::list_loader("features.cfg").load_path(folder, false);
  }

  // What a filtered file sink with the default filters writes for each text, one call each.
  std::string written(const std::vector<std::string>& texts) {
    const std::string file = folder + "/out.log";
    // The bar marks where each record starts, which separates a line break inside a text from the
    // start of a new record.
    auto sink = std::make_shared<kelv::logging::FilteredLogSink>(
        std::make_shared<spdlog::sinks::rotating_file_sink_mt>(file, 1 << 20, 3),
        kelv::configuration::logging::defaultLoggingFilterFunctions(), "|%v");
    spdlog::logger logger("defaults", sink);
    for (const auto& text : texts) {
      logger.log(spdlog::source_loc{}, spdlog::level::info,
                 spdlog::string_view_t(text.data(), text.size()));
    }
    // The sink is still open here, so buffered text must be pushed out before the file is read.
    logger.flush();
    std::ifstream in(file);
    std::ostringstream content;
    content << in.rdbuf();
    stdfs::remove(file);
    return content.str();
  }

  std::string folder;
};

TEST_F(LoggingDefaults, NothingLoadedGivesConsoleOnlyAndTheLineBreakFilter) {
  load({});
  EXPECT_EQ(kelv::configuration::logging::defaultLoggingConfigFlags(),
            kelv::logging::ConfigFlags{0x04});
  EXPECT_EQ(kelv::configuration::logging::defaultLoggingFilterFunctions().size(), 1u);
  // A lone line break yields no record at all, while "abc\n\n" keeps two breaks in total, not
  // three.
  EXPECT_EQ(written({"abc\n\n", "\n", "x BROADCAST /input_tracker/events y",
                     "broadcast /input_tracker/events", "a\r\n"}),
            "|abc\n\n|x BROADCAST /input_tracker/events y\n|broadcast /input_tracker/events\n"
            "|a\r\n");
}

TEST_F(LoggingDefaults, AllFourFlagsAndTheInputTrackerFilter) {
  load({"logging_enabled", "logging_to_file_enabled", "logging_to_console_enabled",
        "remain_log_files_enabled", "remove_input_tracker_logging_filter"});
  // 0x27 is 0x01 + 0x02 + 0x04 + 0x20.
  EXPECT_EQ(kelv::configuration::logging::defaultLoggingConfigFlags(),
            kelv::logging::ConfigFlags{0x27});
  // Only the text containing "BROADCAST /input_tracker/events" disappears; the lowercase one and
  // the one ending in "event" stay.
  EXPECT_EQ(written({"abc\n\n", "\n", "x BROADCAST /input_tracker/events y",
                     "broadcast /input_tracker/events", "BROADCAST /input_tracker/event"}),
            "|abc\n\n|broadcast /input_tracker/events\n|BROADCAST /input_tracker/event\n");
}

TEST_F(LoggingDefaults, ConsoleFlagCanBeTurnedOff) {
  // Written by hand because load() can only turn flags on. The temporary stream closes at the end
  // of this statement, before the loader runs.
  std::ofstream(folder + "/features.cfg")
      << "logging_to_console_enabled=false\nlogging_enabled=1\n";
  kelv::util::feature_flags::list_loader("features.cfg").load_path(folder, false);
  EXPECT_EQ(kelv::configuration::logging::defaultLoggingConfigFlags(),
            kelv::logging::ConfigFlags{0x01});
}

// The setting outlives the test, so the first check needs nothing earlier in the process to have
// turned it on, and the last step leaves it off.
TEST(Dfu, UseVersion34StartsOffAndKeepsWhatWasSet) {
  EXPECT_FALSE(kelv::configuration::dfu::get_use_version_34());
  kelv::configuration::dfu::set_use_version_34(true);
  EXPECT_TRUE(kelv::configuration::dfu::get_use_version_34());
  kelv::configuration::dfu::set_use_version_34(false);
  EXPECT_FALSE(kelv::configuration::dfu::get_use_version_34());
}

}  // namespace
