/*
 * Checks the paths built for dump files, agent logs and saved log archives. Expected values are
 * assembled from the temporary folder, the process id, the home folder and the host root, so they
 * do not depend on one machine. Each test sets up its host root before asking for a path. The last
 * test points TMPDIR at a missing folder and expects exceptions instead of paths.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "compat/foundation/file_manager.h"
#include "dalvo/paths.h"
#include "filesystem/operations.h"
#include "support/host_root.h"
#include "support/shell.h"

namespace {

using kelv::configuration::paths;

// The calling user's private temporary folder, as the platform layer defines it.
std::string private_temp(const kelv::testing::host_root& root) {
  const char* tmpdir = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. The fallback is per effective user: id 501 gives tmp/kelv-501
  // under the host root.
  if (tmpdir != nullptr && *tmpdir != '\0') return tmpdir;
  return root / ("tmp/kelv-" + std::to_string(::geteuid()));
}

TEST(DumpPathsTest, NamesCarryTheProcessIdAndTheReason) {
  kelv::testing::host_root root;
  const std::string T = private_temp(root);
  const std::string folder = T + "/com.kelv.xlog.temp/";
  const std::string P = std::to_string(::getpid());
  // A slash or NUL in a reason becomes one underscore while dots stay, so "../up" gives ".._up".
  // An empty reason still keeps its place, which leaves two underscores side by side. The explicit
  // length 3 is needed because the string would otherwise end at the NUL.
  const struct {
    std::string name, expected;
  } cases[] = {
      {paths::dump_folder(), T + "/com.kelv.xlog.temp"},
      {paths::rs_installer_log_dir(), T + "/com.kelv.rs.installer.logs"},
      {paths::dump_tamrix_file(), folder + "kelvpilvex_" + P + "_tamrix.log"},
      {paths::dump_agent_file(), folder + "kelvpilvex_" + P + "_agent.log"},
      {paths::dump_updater_file(), folder + "kelvpilvex_" + P + "_updater.log"},
      {paths::dump_zip_file("high_cpu"), folder + "kelvpilvex_" + P + "_high_cpu_log.zip"},
      {paths::dump_agent_sample_file("high_cpu"),
       folder + "kelvpilvex_" + P + "_agent_high_cpu_sample.txt"},
      {paths::dump_updater_sample_file("x"), folder + "kelvpilvex_" + P + "_updater_x_sample.txt"},
      {paths::dump_voice_sample_file("x"), folder + "kelvpilvex_" + P + "_voice_x_sample.txt"},
      {paths::dump_agent_sample_meta_file("x"),
       folder + "kelvpilvex_" + P + "_agent_x_sample_meta.txt"},
      {paths::dump_updater_sample_meta_file(""),
       folder + "kelvpilvex_" + P + "_updater__sample_meta.txt"},
      {paths::dump_voice_sample_meta_file("x"),
       folder + "kelvpilvex_" + P + "_voice_x_sample_meta.txt"},
      {paths::dump_process_logs_archive_path("high_cpu"), folder + "KelvPilvex_high_cpu-logs.zip"},
      // A reason never leaves the dump folder or cuts the name short.
      {paths::dump_zip_file("a/b"), folder + "kelvpilvex_" + P + "_a_b_log.zip"},
      {paths::dump_zip_file("../up"), folder + "kelvpilvex_" + P + "_.._up_log.zip"},
      {paths::dump_zip_file(std::string("a\0b", 3)), folder + "kelvpilvex_" + P + "_a_b_log.zip"},
      {paths::dump_process_logs_archive_path("/etc"), folder + "KelvPilvex__etc-logs.zip"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.name, c.expected);
  // Asking for names must not create the folder. This also relies on no such folder having been in
  // the temporary folder beforehand.
  EXPECT_FALSE(kelv::filesystem::exists(paths::dump_folder()));
}

TEST(DumpPathsTest, AgentLogFoldersAreTheTemporaryOneThenTheConsoleUsers) {
  kelv::testing::host_root root(R"({"console_user": "nobody"})");
  const std::string C = root / "Users/nobody";
  // The comparison is element by element, so the order of the folders counts too.
  const std::vector<std::string> expected = {
      private_temp(root) + "/com.kelv.pilvex.agent.logs",
      C + "/Library/Logs/Kelvora/KelvPilvex/PluginInstaller",
      C + "/Library/Logs/xlog_kelvora",
  };
  EXPECT_EQ(paths::agent_logs_paths(), expected);
}

TEST(DumpPathsTest, SavedLogsArchiveIsStampedWithTheCurrentUtcTime) {
  kelv::testing::host_root root(R"({"console_user": "nobody"})");
  const std::string date = "date -u +%Y%m%dT%H%M%S";
  // The stamp is 8 digits, a T and 6 digits, so 15 characters keep it and drop the newline that
  // date prints.
  const std::string before = kelv::testing::shell_output(date).substr(0, 15);
  const std::string own = paths::saved_logs_archive_path();
  const std::string console = paths::current_user_saved_logs_archive_path();
  const std::string after = kelv::testing::shell_output(date).substr(0, 15);

  // The two archives differ in whose desktop they use: the first belongs to the user running the
  // process, the second to the console user.
  const std::string home = kelv::compat::foundation::home_directory_for_current_user();
  const std::regex name("(.*)/Desktop/KelvPilvex-([0-9]{8}T[0-9]{6})-logs\\.zip\\.log");
  for (const auto& [archive, folder] :
       {std::pair{own, home}, std::pair{console, root / "Users/nobody"}}) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(archive, match, name)) << archive;
    EXPECT_EQ(match[1], folder);
    // Fixed-width stamps with the largest unit first sort as text in time order. Equality is
    // allowed because all the calls may fall within one second.
    EXPECT_GE(match[2].str(), before);
    EXPECT_LE(match[2].str(), after);
  }
}

TEST(DumpPathsTest, FailWithTheTemporaryFolder) {
  kelv::testing::host_root root;
  const char* previous = std::getenv("TMPDIR");
  // Copied because setenv may invalidate the pointer that getenv returned; later the pointer only
  // tells whether the variable was set.
  const std::string saved = previous != nullptr ? previous : "";
  ::setenv("TMPDIR", (root / "no-such-folder").c_str(), 1);
  // These are EXPECT checks, so a failure still reaches the code below that restores TMPDIR for
  // later tests.
  EXPECT_THROW(paths::dump_folder(), kelv::filesystem::filesystem_error);
  EXPECT_THROW(paths::dump_zip_file("high_cpu"), kelv::filesystem::filesystem_error);
  EXPECT_THROW(paths::agent_logs_paths(), kelv::filesystem::filesystem_error);
  if (previous != nullptr) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

}  // namespace
