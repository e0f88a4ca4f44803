/*
 * Checks how initialize_logger treats its argument: a folder gets a generated log file, a file
 * name is used as it is, and an empty string depends on the feature flags. A successful call sets
 * up the shared log controller, KELV_LOG_ERROR writes through it, and release_logger drops it. A
 * release must come before the next set-up, since a second controller is refused with an
 * exception. The default folder with the flag set is tested in a child process, because the flags
 * are looked up from the program's own folder.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "controller/controller.h"
#include "feature_flags/features.h"
#include "installer/src/installer.h"
#include "log/log.h"
#include "support/files.h"
#include "support/host_root.h"
#include "support/logging_state.h"
#include "support/nobody.h"
#include "support/scratch.h"
#include "support/shell.h"

namespace kelv::installer {
namespace {

namespace stdfs = std::filesystem;
using kelv::testing::quote;
using kelv::testing::read_file;
using LogController = utils::object_oriented::SharedSingleton<kelv::logging::Controller>;
using kelv::util::feature_flags::features;

// Passing an error code makes a folder that can't be opened yield an empty list instead of an
// exception, so the caller's count check fails cleanly. The order of the names is unspecified.
std::vector<std::string> entries_of(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : stdfs::directory_iterator(folder, error)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

// The fixed width lets plain string comparison follow time: T095959 sorts before T100000. The
// layout has to match the time in the log file's name.
std::string utc_now() { return kelv::testing::shell("date -u +%Y%m%dT%H%M%S"); }

// Gives back what the logger set-up changes in the process: the log controller, the logging
// library's loggers and the feature-flag registry.
class InstallerLogger : public kelv::testing::scratch_test {
 protected:
  // This body runs before the members are destroyed, so the logger is released while m_root and
  // m_logging still exist. Tests that have released it already are fine, as a second release does
  // nothing.
  ~InstallerLogger() override {
    release_logger();
    if (!m_had_registry) features::s_instance.reset();
  }

  // Read before the test body runs, so a registry created by initialize_logger can be told from
  // one that was there earlier and must be kept.
  const bool m_had_registry = static_cast<bool>(features::s_instance);
  kelv::testing::host_root m_root;
  kelv::testing::logging_state m_logging;
};

TEST_F(InstallerLogger, FolderGetsOneNamedLogFileWithUserLogging) {
  const std::string before = utc_now();
  const auto result = initialize_logger(dir);
  const std::string after = utc_now();
  EXPECT_EQ(dir, result.string());
  ASSERT_TRUE(LogController::s_instance);
  EXPECT_TRUE(LogController::s_instance->IsUserLoggingEnabled());
  KELV_LOG_ERROR("a later line through the shim\n");
  try {
    initialize_logger(dir);
    ADD_FAILURE() << "a second controller was set up";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ("Singleton instance already created.", e.what());
  }
  release_logger();
  EXPECT_FALSE(LogController::s_instance);
  release_logger();  // nothing left to release

  const auto names = entries_of(dir);
  ASSERT_EQ(1u, names.size());
  // The name is the UTC time, a fixed text and the process id. Group 1 captures only the time, for
  // the comparison with the clock readings.
  std::smatch match;
  const std::regex pattern("^([0-9]{8}T[0-9]{6})-kelvpilvex_installer-" +
                           std::to_string(::getpid()) + "\\.log$");
  ASSERT_TRUE(std::regex_match(names[0], match, pattern)) << names[0];
  // The name's time was taken between the two readings of the clock.
  EXPECT_LE(before, match[1].str());
  EXPECT_GE(after, match[1].str());
  const std::string text = read_file(dir + "/" + names[0]);
  const std::string first_line = text.substr(0, text.find('\n'));
  EXPECT_NE(std::string::npos, first_line.find("Logging enabled by user")) << text;
  EXPECT_NE(std::string::npos, text.find("a later line through the shim")) << text;
}

TEST_F(InstallerLogger, FileNameIsTheLogFileItself) {
  // Nothing here creates "deeper", so initialize_logger has to make the missing parent folder
  // itself.
  for (const std::string name : {"run.log", "deeper/run.txt"}) {
    SCOPED_TRACE(name);
    const std::string file = path(name);
    EXPECT_EQ(file, initialize_logger(file).string());
    KELV_LOG_ERROR("into the named file\n");
    release_logger();
    EXPECT_TRUE(stdfs::is_regular_file(file));
    const std::string text = read_file(file);
    EXPECT_NE(std::string::npos, text.find("Logging enabled by user")) << text;
    EXPECT_NE(std::string::npos, text.find("into the named file")) << text;
  }
  // A folder whose name ends in "/" stays a folder, whatever it looks like.
  const std::string folder = path("logs.log/");
  EXPECT_EQ(folder, initialize_logger(folder).string());
  release_logger();
  EXPECT_TRUE(stdfs::is_directory(folder));
  EXPECT_EQ(1u, entries_of(folder).size());
}

TEST_F(InstallerLogger, DefaultFolderStaysOffWithoutTheFlag) {
  EXPECT_TRUE(initialize_logger("").empty());
  EXPECT_FALSE(LogController::s_instance);
  // The registry is created even when logging stays off, because the flag has to be looked up
  // first.
  ASSERT_TRUE(features::s_instance);
  EXPECT_FALSE(features::s_instance->is_defined("logging_enabled"));
}

// The flags come from the "features.cfg" files from the program's own folder upward, so the
// program runs from a folder of its own with such a file beside it.
TEST_F(InstallerLogger, DefaultFolderInThePrivateTemporaryFolderWithTheFlag) {
  kelv::testing::reachable_copies copies;
  const std::string probe = copies.add(KELV_INSTALLER_ENGINE_PROBE);
  ASSERT_FALSE(probe.empty());
  const std::string flags = copies.path() + "/features.cfg";
  kelv::testing::write_file(flags, "logging_enabled=1\nlogging_to_file_enabled=1\n");
  ASSERT_EQ(0, ::chmod(flags.c_str(), 0644));

  // TMPDIR is removed from the child's environment so that it can't redirect the temporary folder
  // away from the one expected below.
  const std::string output =
      kelv::testing::shell_output("env -u TMPDIR " + quote(probe) + " default");
  // The folder is separate for each effective user: user id 0 gives
  // "tmp/kelv-0/com.kelv.pilvex.installer.logs" under the test root.
  const std::string expected =
      m_root / ("tmp/kelv-" + std::to_string(::geteuid()) + "/com.kelv.pilvex.installer.logs");
  EXPECT_NE(std::string::npos, output.find("result=" + expected + "\n")) << output;
  EXPECT_NE(std::string::npos, output.find("controller=1\n")) << output;
  const auto names = entries_of(expected);
  ASSERT_EQ(1u, names.size());
  EXPECT_NE(std::string::npos,
            read_file(expected + "/" + names[0]).find("probe line after set-up"));
}

TEST_F(InstallerLogger, ThreadsLogWhileTheLoggerIsReleased) {
  initialize_logger(dir);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop goes on changing t, while stop is
    // shared by reference.
    threads.emplace_back([&, t] {
      for (int i = 0; !stop; ++i) KELV_LOG_ERROR("writer %d line %d\n", t, i);
    });
  }
  // The first pause lets the writers get going before the release, and the second keeps them
  // logging after it. No line is checked; the test is that the process survives both phases.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  release_logger();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  stop = true;
  // The threads use the local stop flag, and destroying a thread that is still joinable would end
  // the process.
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(LogController::s_instance);
}

}  // namespace
}  // namespace kelv::installer
