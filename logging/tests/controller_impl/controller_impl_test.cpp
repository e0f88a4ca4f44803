/*
 * Checks how ControllerImpl moves spdlog's default logger and the module loggers between silent
 * and logging, and what ends up on disk. The usual path is a configuration from makeConfig, then
 * InitInternals, then switching user logging on or off; the tests read sinks, levels and files
 * after each step. Two fixtures add cases that need root, about links and ownership in the log
 * folder, and cases about archiving and deleting logs. Scratch is declared before the controller,
 * so the folder still exists while the controller shuts down.
 */
#include "controller_impl/controller_impl.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "../common/controller_fixture.h"
#include "log/log.h"
#include "support/require.h"

namespace kelv::logging {
namespace {

namespace stdfs = std::filesystem;
using namespace test;

// Kernel id of the calling thread, for comparison with the id in a log line's prefix.
std::string tid() { return std::to_string(::syscall(SYS_gettid)); }

TEST(ControllerImpl, InstallerRoadStartsSilentAndUserLoggingWritesTheFile) {
  Scratch scratch;
  const std::string file = scratch / "logs/installer.log";
  {
    ControllerImpl impl(makeConfig(0x02, file), LogLevel(2));
    impl.InitInternals();
    auto def = spdlog::default_logger();
    auto router = getModuleLogger("router");
    // InitInternals alone must create neither the folder nor a sink under these flags; the file
    // appears only once the user switches logging on.
    EXPECT_FALSE(stdfs::exists(scratch / "logs"));
    EXPECT_TRUE(effectiveSinks(*def).empty());
    EXPECT_TRUE(effectiveSinks(*router).empty());
    EXPECT_EQ(def->level(), spdlog::level::off);
    EXPECT_EQ(router->level(), spdlog::level::off);
    EXPECT_EQ(getModuleLogger("provider_applications")->level(), spdlog::level::off);

    impl.EnableUserLogging();
    EXPECT_TRUE(impl.IsUserLoggingEnabled());
    KELV_LOG_TRACE("trace via shim\n");
    router->trace("trace via router");
    // The repeated call must not attach a second file sink, or each message would be written
    // twice. It still logs its own line, hence one sink but two "Logging enabled by user" lines
    // below.
    impl.EnableUserLogging();
    EXPECT_EQ(countFileSinks(spdlog::default_logger()), 1);
    EXPECT_EQ(countFileSinks(router), 1);
    spdlog::default_logger()->flush();

    const std::string text = read_file(file);
    const auto lines = test::lines(text);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines[0].find("Logging enabled by user"), std::string::npos) << lines[0];
    EXPECT_EQ(countOf(text, "Logging enabled by user"), 2u);
    EXPECT_NE(text.find("trace via shim"), std::string::npos);
    EXPECT_NE(text.find("trace via router"), std::string::npos);
    EXPECT_EQ(impl.LogsPaths(), std::vector<kelv::filesystem::path>{scratch / "logs"});
  }
  // The controller is gone, yet both loggers are expected to remain registered, switched off and
  // stripped of their file sinks.
  auto def = spdlog::default_logger();
  auto router = spdlog::get("router");
  ASSERT_TRUE(def);
  ASSERT_TRUE(router);
  EXPECT_EQ(def->level(), spdlog::level::off);
  EXPECT_EQ(router->level(), spdlog::level::off);
  EXPECT_EQ(countFileSinks(def), 0);
  EXPECT_EQ(countFileSinks(router), 0);
}

TEST(ControllerImpl, ConfigurationLoggingWritesFileAndConsoleWithTheirLevels) {
  Scratch scratch;
  const std::string file = scratch / "logs/cfg.log";
  // The capture starts before the controller exists, so whatever it prints to standard error from
  // its first step on lands in the file.
  FdCapture err(2, scratch / "stderr.txt");
  ControllerImpl impl(makeConfig(0x07, file), LogLevel(2));
  impl.InitInternals();
  EXPECT_TRUE(impl.IsCfgLoggingEnabled());
  // The two messages tell the levels apart: the file must take trace and debug, the console only
  // debug.
  KELV_LOG_TRACE("trace-only-in-file");
  KELV_LOG_DEBUG("debug-in-both");
  getModuleLogger("router")->log(spdlog::source_loc{__FILE__, __LINE__, "t"}, spdlog::level::info,
                                 "from router");
  // Both loggers are flushed before anything is read, so a missing line means that it was not
  // logged rather than still buffered.
  spdlog::default_logger()->flush();
  getModuleLogger("router")->flush();
  const std::string console = err.text();
  err.restore();

  const std::string text = read_file(file);
  const auto lines = test::lines(text);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find("Logging to: " + file), std::string::npos) << lines[0];
  EXPECT_NE(text.find("trace-only-in-file"), std::string::npos);
  EXPECT_EQ(console.find("trace-only-in-file"), std::string::npos);
  EXPECT_NE(text.find("debug-in-both"), std::string::npos);
  EXPECT_NE(console.find("debug-in-both"), std::string::npos);
  // The default logger's lines have nothing before the colon, while the router's carry its name:
  // for thread 4711 the expected parts are "[:4711] [trace]" and "[router:4711] [info]".
  EXPECT_NE(text.find("[:" + tid() + "] [trace]"), std::string::npos);
  EXPECT_NE(text.find("[router:" + tid() + "] [info]"), std::string::npos);
  const std::regex prefix(kLinePattern);
  // Each line needs the full prefix, so a message that broke into two lines would fail here.
  for (const auto& line : lines) EXPECT_TRUE(std::regex_search(line, prefix)) << line;
}

TEST(ControllerImpl, WithoutConsoleFlagNothingReachesStdoutOrStderr) {
  Scratch scratch;
  FdCapture out(1, scratch / "stdout.txt");
  FdCapture err(2, scratch / "stderr.txt");
  {
    // The inner scope ends before the captures are read, so output from the controller's shutdown
    // counts as well.
    ControllerImpl impl(makeConfig(0x03, scratch / "logs/quiet.log"), LogLevel(0));
    impl.InitInternals();
    KELV_LOG_ERROR("shim error");
    getModuleLogger("router")->error("router error");
    getModuleLogger("provider_applications")->critical("provider error");
  }
  EXPECT_EQ(out.text(), "");
  EXPECT_EQ(err.text(), "");
}

TEST(ControllerImpl, RotatesAtTenMebibytesKeepingThreeFiles) {
  Scratch scratch;
  const std::string file = scratch / "logs/rot.log";
  ControllerImpl impl(makeConfig(0x03, file), LogLevel(2));
  impl.InitInternals();
  const std::string chunk(1024, 'x');
  // 46,080 messages of 1,024 characters make 45 MiB even without their prefixes. Four files of 10
  // MiB hold 40 MiB, so rotation must also have dropped the oldest output by the end.
  for (int i = 0; i < 45 * 1024; ++i) KELV_LOG_INFO("%s", chunk.c_str());
  spdlog::default_logger()->flush();
  std::vector<std::string> names;
  for (const auto& entry : stdfs::directory_iterator(scratch / "logs")) {
    names.push_back(entry.path().filename().string());
    // The limit is 10 * 1024 * 1024 = 10,485,760 bytes, and a file may reach it exactly.
    EXPECT_LE(stdfs::file_size(entry.path()), 10485760u) << entry.path();
  }
  // A directory iterator gives entries in no set order, so the names are sorted before the
  // comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"rot.1.log", "rot.2.log", "rot.3.log", "rot.log"}));
}

TEST(ControllerImpl, PeriodicFlushWritesInfoWithinTwoSecondsAndErrorAtOnce) {
  Scratch scratch;
  const std::string file = scratch / "logs/flush.log";
  ControllerImpl impl(makeConfig(0x0B, file), LogLevel(2));
  impl.InitInternals();
  KELV_LOG_ERROR("error-line");
  // Read with no flush in between: the error line must already be in the file when the macro
  // returns.
  EXPECT_NE(read_file(file).find("error-line"), std::string::npos);
  KELV_LOG_INFO("info-line");
  // Two seconds for the periodic flush plus half a second of slack for a busy machine.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
  while (read_file(file).find("info-line") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Reads the file once more, so a line that arrived just as the deadline passed still counts.
  EXPECT_NE(read_file(file).find("info-line"), std::string::npos);
}

TEST(ControllerImpl, FailedFileSinkIsRetriedByTheNextEnable) {
  Scratch scratch;
  // A regular file stands where the log folder belongs, so the folder cannot be created and the
  // sink fails.
  write_file(scratch / "blocker", "a file where the folder should be");
  const std::string file = scratch / "blocker/x.log";
  ControllerImpl impl(makeConfig(0x02, file), LogLevel(2));
  impl.InitInternals();
  impl.EnableUserLogging();
  // User logging counts as on although no file sink could be attached; the flag and the sink are
  // separate states.
  EXPECT_TRUE(impl.IsUserLoggingEnabled());
  EXPECT_EQ(countFileSinks(spdlog::default_logger()), 0);
  stdfs::remove(scratch / "blocker");
  // Logging is already on, yet this call must notice the missing sink and try again now that the
  // path is free.
  impl.EnableUserLogging();
  EXPECT_EQ(countFileSinks(spdlog::default_logger()), 1);
  EXPECT_TRUE(stdfs::is_regular_file(file));
}

TEST(ControllerImpl, DisableWithConfigurationLoggingKeepsSinksAndLevels) {
  Scratch scratch;
  const std::string file = scratch / "logs/keep.log";
  ControllerImpl impl(makeConfig(0x03, file), LogLevel(2));
  impl.InitInternals();
  // Logging is on through the configuration here, so the user's switch must neither take the sink
  // away nor lower the level, and it must not announce a shutdown that did not happen.
  impl.DisableUserLogging();
  EXPECT_EQ(countFileSinks(spdlog::default_logger()), 1);
  EXPECT_EQ(spdlog::default_logger()->level(), spdlog::level::trace);
  EXPECT_EQ(read_file(file).find("Logging disabled by user"), std::string::npos);
}

TEST(ControllerImpl, UserLoggingOffRemovesFileSinksAndTurnsLoggersOff) {
  Scratch scratch;
  const std::string file = scratch / "logs/off.log";
  ControllerImpl impl(makeConfig(0x02, file), LogLevel(2));
  impl.InitInternals();
  impl.EnableUserLogging();
  impl.DisableUserLogging();
  EXPECT_FALSE(impl.IsUserLoggingEnabled());
  EXPECT_EQ(countFileSinks(spdlog::default_logger()), 0);
  EXPECT_EQ(spdlog::default_logger()->level(), spdlog::level::off);
  // The closing line has to be written before the sink is removed. The file is read without a
  // flush, so the line must be on disk when DisableUserLogging returns.
  const auto lines = test::lines(read_file(file));
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("Logging disabled by user"), std::string::npos);
}

TEST(ControllerImpl, UserLogsFileAtStartTurnsUserLoggingOn) {
  Scratch scratch;
  // An empty JSON object is enough for this controller: it carries no elapsed time, and
  // EnableUserLogging is not called below.
  write_file(scratch / "state/user.json", "{}");
  ControllerImpl impl(makeConfig(0x02, scratch / "logs/u.log", scratch / "state/user.json"),
                      LogLevel(2));
  impl.InitInternals();
  EXPECT_TRUE(impl.IsUserLoggingEnabled());
  EXPECT_EQ(spdlog::default_logger()->level(), spdlog::level::trace);
  EXPECT_TRUE(stdfs::exists(scratch / "logs/u.log"));
}

// --- Root's log folder -------------------------------------------------------------------------

class RootLogFolder : public ::testing::Test {
 protected:
  // The tests change ownership and check how the controller treats the log folder when it runs as
  // root, so each one requires root first.
  void SetUp() override { KELV_REQUIRE(kelv::testing::needs::root()); }
  Scratch scratch;
};

TEST_F(RootLogFolder, LinkAtTheLogPathIsReplacedByARegularFile) {
  write_file(scratch / "victim", "victim");
  stdfs::create_directories(scratch / "logs");
  stdfs::create_symlink(scratch / "victim", scratch / "logs/x.log");
  ControllerImpl impl(makeConfig(0x02, scratch / "logs/x.log"), LogLevel(2));
  impl.InitInternals();
  impl.EnableUserLogging();
  // symlink_status looks at the entry itself. A status call that follows links would report the
  // victim's type, which is also a regular file, and would pass with the link still in place.
  EXPECT_EQ(stdfs::symlink_status(scratch / "logs/x.log").type(), stdfs::file_type::regular);
  // Unchanged content proves that nothing was logged through the link before it was replaced.
  EXPECT_EQ(read_file(scratch / "victim"), "victim");
}

TEST_F(RootLogFolder, LinkInPlaceOfTheFolderIsReplacedByARealFolder) {
  write_file(scratch / "elsewhere/keep", "keep");
  stdfs::create_directory_symlink(scratch / "elsewhere", scratch / "logs");
  ControllerImpl impl(makeConfig(0x02, scratch / "logs/x.log"), LogLevel(2));
  impl.InitInternals();
  impl.EnableUserLogging();
  EXPECT_EQ(stdfs::symlink_status(scratch / "logs").type(), stdfs::file_type::directory);
  EXPECT_TRUE(stdfs::is_regular_file(scratch / "logs/x.log"));
  EXPECT_EQ(read_file(scratch / "elsewhere/keep"), "keep");
  // The log must land in the new folder; a file here would mean that the link was followed.
  EXPECT_FALSE(stdfs::exists(scratch / "elsewhere/x.log"));
  struct stat st {};
  ASSERT_EQ(::stat((scratch / "logs").c_str(), &st), 0);
  // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits, so the
  // mode must be 0755 exactly.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(RootLogFolder, FolderOfAnotherUserIsRefused) {
  // The folder is given to user 65534 and opened to everybody. The controller must then report an
  // error and leave the folder empty rather than log into it.
  stdfs::create_directories(scratch / "logs");
  ::chown((scratch / "logs").c_str(), 65534, 65534);
  ::chmod((scratch / "logs").c_str(), 0777);
  FdCapture err(2, scratch / "stderr.txt");
  ControllerImpl impl(makeConfig(0x07, scratch / "logs/x.log"), LogLevel(2));
  impl.InitInternals();
  const std::string console = err.text();
  err.restore();
  EXPECT_NE(console.find("Error creating log directory: " + (scratch / "logs")), std::string::npos)
      << console;
  EXPECT_TRUE(stdfs::is_empty(scratch / "logs"));
  EXPECT_EQ(countFileSinks(spdlog::default_logger()), 0);
}

// --- Saving ----------------------------------------------------------------------------------

class SaveUserLogsTest : public ::testing::Test {
 protected:
  // Each file stands for one case: a live log, a rotated one in a subfolder, an empty one, an
  // extra whose name differs from the live log only by case, an ordinary extra, and an extra path
  // that is a file rather than a folder.
  void SetUp() override {
    write_file(scratch / "logs/app.log", "live log\n");
    write_file(scratch / "logs/old/app.1.log", "rotated\n");
    write_file(scratch / "logs/empty.log", "");
    write_file(scratch / "extra/App.log", "same name, other case\n");
    write_file(scratch / "extra/crash.txt", "crash\n");
    write_file(scratch / "plain.txt", "plain extra path\n");
  }
  std::vector<std::string> extras() { return {scratch / "extra", scratch / "plain.txt"}; }
  Scratch scratch;
};

TEST_F(SaveUserLogsTest, RefusedWhileUserLoggingIsOnOrWithoutPath) {
  ControllerImpl impl(makeConfig(0x02, scratch / "logs/app.log"), LogLevel(2));
  impl.InitInternals();
  // Logging is still off here, so only the empty path can cause this refusal. The second call has
  // a good path and is refused because logging is on.
  EXPECT_FALSE(impl.SaveUserLogs("", extras()));
  impl.EnableUserLogging();
  EXPECT_FALSE(impl.SaveUserLogs(scratch / "out.zip", extras()));
  EXPECT_FALSE(stdfs::exists(scratch / "out.zip"));
  // A refused save must not delete anything, neither extras nor logs.
  EXPECT_TRUE(stdfs::exists(scratch / "extra/crash.txt"));
  EXPECT_TRUE(stdfs::exists(scratch / "logs/old/app.1.log"));
}

TEST_F(SaveUserLogsTest, RemainLogFilesKeepsEverything) {
  ControllerImpl impl(makeConfig(0x22, scratch / "logs/app.log"), LogLevel(2));
  impl.InitInternals();
  ASSERT_TRUE(impl.SaveUserLogs(scratch / "out.zip", extras()));
  // unzip -t reads the whole archive and checks its checksums; status 0 means that each entry is
  // intact.
  EXPECT_EQ(run("unzip -t " + quote(scratch / "out.zip")).status, 0);
  EXPECT_TRUE(stdfs::exists(scratch / "logs/app.log"));
  EXPECT_TRUE(stdfs::exists(scratch / "extra/crash.txt"));
}

TEST_F(SaveUserLogsTest, RemovesExactlyWhatWasArchived) {
  ControllerImpl impl(makeConfig(0x02, scratch / "logs/app.log"), LogLevel(2));
  impl.InitInternals();
  // The archive is created inside the folder being archived, so it must neither list itself nor
  // fall to the cleanup afterwards.
  const std::string archive = scratch / "logs/saved.zip";
  ASSERT_TRUE(impl.SaveUserLogs(archive, extras()));
  // zipinfo -1 prints one name per line and sort fixes their order. App.log is missing because its
  // name clashes with app.log when case is ignored, and plain.txt because it is not a folder; both
  // stay on disk, as checked below.
  EXPECT_EQ(run("zipinfo -1 " + quote(archive) + " | sort").output,
            "app.log\ncrash.txt\nold/app.1.log\n");
  EXPECT_FALSE(stdfs::exists(scratch / "logs/app.log"));
  EXPECT_FALSE(stdfs::exists(scratch / "logs/old/app.1.log"));
  // The empty log is absent from the listing, yet it is expected to go with the others.
  EXPECT_FALSE(stdfs::exists(scratch / "logs/empty.log"));
  EXPECT_FALSE(stdfs::exists(scratch / "extra/crash.txt"));
  EXPECT_TRUE(stdfs::exists(scratch / "extra/App.log"));
  EXPECT_TRUE(stdfs::exists(scratch / "plain.txt"));
  EXPECT_EQ(run("unzip -t " + quote(archive)).status, 0);
}

TEST_F(SaveUserLogsTest, CleanUpEmptiesTheLogFolderAndExtraFolders) {
  ControllerImpl impl(makeConfig(0x02, scratch / "logs/app.log"), LogLevel(2));
  impl.InitInternals();
  impl.CleanUpLogs({scratch / "extra"});
  // is_empty throws for a missing path, so these checks also need the folders themselves to
  // survive. The subfolder logs/old has to go along with its file.
  EXPECT_TRUE(stdfs::is_empty(scratch / "logs"));
  EXPECT_TRUE(stdfs::is_empty(scratch / "extra"));
}

TEST(ControllerImpl, EmptyComponentHasNoLogLocation) {
  Scratch scratch;
  Config cfg("", "p", ConfigFlags{0x02}, scratch / "logs/x.log", "", {}, LogLevel(2), "%v");
  ControllerImpl impl(cfg, LogLevel(2));
  // The log path is set, but the empty component alone must leave the list of locations empty.
  // InitInternals is not needed for this.
  EXPECT_TRUE(impl.LogsPaths().empty());
}

}  // namespace
}  // namespace kelv::logging
