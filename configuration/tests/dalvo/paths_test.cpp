#include "dalvo/paths.h"

#include <gtest/gtest.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "feature_flags/features.h"
#include "feature_flags/loaders.h"
#include "filesystem/operations.h"

namespace {

using kelv::configuration::paths;
namespace ff = kelv::util::feature_flags;

// A scratch host root and temporary folder for one test.
class Paths : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kelv-paths-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    ::setenv("KELV_HOST_ROOT", root_.c_str(), 1);
    std::filesystem::create_directories(root_ + "/tmp/private");
    ::setenv("TMPDIR", (root_ + "/tmp/private").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("KELV_HOST_ROOT");
    ::unsetenv("TMPDIR");
    std::filesystem::remove_all(root_);
  }
  std::string root_;
};

TEST_F(Paths, ComposeUnderTheStandardFolders) {
  EXPECT_EQ(paths::product_bundle_prefix(), "com.kelv.pilvex.");
  EXPECT_EQ(paths::updater_storage_directory(), root_ + "/Users/Shared/KelvPilvex");
  EXPECT_EQ(paths::features_cache(), root_ + "/Users/Shared/KelvPilvex/features_cache.json");
  EXPECT_EQ(paths::tessov_application_path(), root_ + "/Applications/Kelv Tessov.app");
  EXPECT_EQ(paths::frontend_application_path(), root_ + "/Applications/kelvpilvex.app");
  EXPECT_FALSE(std::filesystem::exists(root_ + "/Users"));
}

TEST_F(Paths, DumpNamesCarryTheProcessIdAndTheReason) {
  const std::string folder = root_ + "/tmp/private/com.kelv.xlog.temp";
  const std::string pid = std::to_string(::getpid());
  EXPECT_EQ(paths::dump_folder(), folder);
  EXPECT_FALSE(std::filesystem::exists(folder));
  const struct {
    std::string name;
    std::string expected;
  } cases[] = {
      {paths::dump_zip_file("high_cpu"), "kelvpilvex_" + pid + "_high_cpu_log.zip"},
      {paths::dump_agent_sample_file("high_cpu"),
       "kelvpilvex_" + pid + "_agent_high_cpu_sample.txt"},
      {paths::dump_agent_sample_meta_file("x"), "kelvpilvex_" + pid + "_agent_x_sample_meta.txt"},
      {paths::dump_updater_sample_file("x"), "kelvpilvex_" + pid + "_updater_x_sample.txt"},
      {paths::dump_updater_sample_meta_file(""), "kelvpilvex_" + pid + "_updater__sample_meta.txt"},
      {paths::dump_voice_sample_file("x"), "kelvpilvex_" + pid + "_voice_x_sample.txt"},
      {paths::dump_voice_sample_meta_file("x"), "kelvpilvex_" + pid + "_voice_x_sample_meta.txt"},
      {paths::dump_process_logs_archive_path("high_cpu"), "KelvPilvex_high_cpu-logs.zip"},
      {paths::dump_zip_file("../up"), "kelvpilvex_" + pid + "_.._up_log.zip"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.name, folder + "/" + c.expected);
}

TEST_F(Paths, DumpFolderFailsWithTheTemporaryFolder) {
  ::setenv("TMPDIR", (root_ + "/no-such-folder").c_str(), 1);
  EXPECT_THROW(paths::dump_folder(), kelv::filesystem::filesystem_error);
  EXPECT_THROW(paths::dump_zip_file("high_cpu"), kelv::filesystem::filesystem_error);
}

TEST_F(Paths, FeaturesCacheIsReadWhereTheAccessorPoints) {
  std::ostringstream log;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log);
  sink->set_formatter(
      std::make_unique<spdlog::pattern_formatter>("%l|%v", spdlog::pattern_time_type::local, ""));
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("test", sink));
  ff::features::create_singleton();

  ff::json_loader().load(paths::features_cache());
  EXPECT_EQ(log.str(), "error|Cannot load json features flags! '" + paths::features_cache() +
                           "' does not exist!\n");

  std::filesystem::create_directories(paths::updater_storage_directory());
  std::ofstream(paths::features_cache()) << R"({"featureFlags":["x","device_enabled."]})";
  ff::json_loader().load(paths::features_cache());
  EXPECT_TRUE(ff::is_enabled("x", false));
  EXPECT_TRUE(ff::is_enabled("device_enabled.", false));
  ff::features::s_instance.reset();
  spdlog::set_default_logger(nullptr);
}

}  // namespace
