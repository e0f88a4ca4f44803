/*
 * Checks which update server, channel name and password a store hands out and writes. The
 * StorageChannel tests run in process: a channel goes through get_valid_channel or
 * set_channel_configuration, and the returned message, pipeline.json and the log are compared. The
 * InstallerCopy tests run a driver program as a child process, plant a source file beside its
 * bundle, call run and examine the printed JSON, the store folder and log_text. In process, the
 * log is emptied with take before a step whose messages matter.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "feature_flags/features.h"
#include "fixture.h"
#include "support/scratch.h"
#include "support/shell.h"

namespace kelv::pipeline::testing {
namespace {

using json = nlohmann::json;

updates::Channel channel(const std::string& host, const std::string& name,
                         const std::string& password = "pw") {
  updates::Channel result;
  result.set_pipeline_host(host);
  result.set_name(name);
  result.set_password(password);
  result.add_access_groups("g1");
  return result;
}

class StorageChannel : public file_store_test {};

TEST_F(StorageChannel, ValidChannelReplacesEmptyNamesAndForeignHosts) {
  // Each row gives the allowed hosts, the channel put in, the channel wanted and the start of the
  // expected log. The host must match exactly: "Allowed.example" is replaced although
  // "allowed.example" is listed. With an empty list even allowed.example gives way to the default
  // host, and the default itself need not be listed.
  const struct {
    std::vector<std::string> allowed;
    std::string host, name;
    std::string want_host, want_name;
    std::string warning;
  } cases[] = {
      {{"allowed.example"}, "allowed.example", "beta", "allowed.example", "beta", ""},
      {{"allowed.example"},
       "evil.example",
       "beta",
       "default.example",
       "beta",
       "warning|Invalid provided update server hostname: evil.example\nProceeding with "
       "default server."},
      {{"allowed.example"}, "Allowed.example", "beta", "default.example", "beta", "warning|"},
      {{"allowed.example"},
       "",
       "beta",
       "default.example",
       "beta",
       "warning|Empty update server hostname provided.\nProceeding with default server."},
      {{"allowed.example"},
       "allowed.example",
       "",
       "allowed.example",
       "public",
       "warning|Empty update channel name provided.\nProceeding with default name."},
      {{}, "allowed.example", "beta", "default.example", "beta", "warning|"},
      {{}, "", "beta", "default.example", "beta", "warning|Empty update server hostname"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " / " + c.name);
    auto store = make(c.allowed);
    // Drops whatever building the store has logged, so that the next take returns the messages of
    // the validation alone.
    log.take();
    const auto valid = store->get_valid_channel(channel(c.host, c.name));
    EXPECT_EQ(valid.pipeline_host(), c.want_host);
    EXPECT_EQ(valid.name(), c.want_name);
    EXPECT_EQ(valid.password(), "pw");
    EXPECT_EQ(valid.access_groups_size(), 1);
    const std::string logged = log.take();
    EXPECT_EQ(logged.empty(), c.warning.empty()) << logged;
    // The warning must stand at the very start of the log. For a row without a warning the search
    // text is empty, which is found at 0 even in an empty log, so the check holds there too.
    EXPECT_EQ(logged.find(c.warning), 0u) << logged;
  }
}

TEST_F(StorageChannel, StoredChannelIsValidatedOwnerOnlyAndNeverLogsThePassword) {
  auto store = prepared();
  // Validation comes before the write: the file already holds default.example, not the foreign
  // host. The password is stored as readable text, which is why the mode has to be 0600.
  store->set_channel_configuration(channel("evil.example", "beta", "hunter2"));
  EXPECT_EQ(mode_of(path("pipeline.json")), 0600u);
  const auto stored = json::parse(file("pipeline.json"));
  EXPECT_EQ(stored.at("currentChannel").at("pipelineHost"), "default.example");
  EXPECT_EQ(stored.at("currentChannel").at("password"), "hunter2");

  store->set_channel_configuration(channel("allowed.example", "beta", "hunter2"));
  const auto read = store->get_channel_configuration();
  EXPECT_EQ(read.pipeline_host(), "allowed.example");
  EXPECT_EQ(read.password(), "hunter2");
  // Nothing has emptied the log since the fixture was built, so this covers preparing, both writes
  // and the read.
  EXPECT_EQ(log.take().find("hunter2"), std::string::npos);
}

TEST_F(StorageChannel, FileWithoutChannelGivesTheDefaultsWithoutTheInstallerCopy) {
  kelv::util::feature_flags::features::create_singleton();
  // The flag is switched on to show that it makes no difference here: a file that is valid JSON
  // but has no channel leads to the defaults, and no copy is started.
  kelv::util::feature_flags::features::s_instance->add_feature_definition(
      "use_installer_pipeline_enabled", true);
  put("pipeline.json", R"({"other": 1})");
  const auto read = prepared()->get_channel_configuration();
  // The flags go away before the second half, which expects the installer flag to read as false.
  kelv::util::feature_flags::features::s_instance.reset();
  EXPECT_EQ(read.pipeline_host(), "default.example");
  EXPECT_EQ(read.name(), "public");
  EXPECT_EQ(read.password(), "default-password");
  EXPECT_FALSE(logged("info|Copy pipeline.json.\n"));

  // Not JSON: the copy is considered, and without the flag not made.
  put("pipeline.json", "{not json");
  log.take();
  EXPECT_EQ(prepared()->get_channel_configuration().name(), "public");
  const std::string text = log.take();
  EXPECT_NE(text.find("warning|Failed to load pipeline configuration from '"), std::string::npos);
  EXPECT_NE(text.find("info|is_use_installer_pipeline_enabled is false on loading pipeline "
                      "config.\n"),
            std::string::npos);
}

TEST_F(StorageChannel, ReadOnlyViewOfAFolderHasEmptyDefaults) {
  // This view is built from a folder alone. Validation still runs and warns about the empty name
  // and host, but what it falls back to is empty as well, so the channel comes back blank.
  auto view = pipeline_read_only_storage::build_default_storage(folder);
  view->prepare();
  log.take();
  const auto read = view->get_channel_configuration();
  EXPECT_EQ(read.pipeline_host(), "");
  EXPECT_EQ(read.name(), "");
  EXPECT_EQ(read.password(), "");
  const std::string text = log.take();
  EXPECT_NE(text.find("warning|Empty update channel name provided."), std::string::npos);
  EXPECT_NE(text.find("warning|Empty update server hostname provided."), std::string::npos);
}

// The installer's copy needs a process whose application folder is a scratch folder: the driver
// is copied into a bundle there.
class InstallerCopy : public ::testing::Test {
 protected:
  void SetUp() override {
    // The driver's folder lies three levels below the scratch folder (Installer.app, Contents,
    // MacOS), and the source pipeline.json is placed next to Installer.app.
    const auto macos = std::filesystem::path(dir.path()) / "Installer.app/Contents/MacOS";
    std::filesystem::create_directories(macos);
    driver = (macos / "storage_driver").string();
    std::filesystem::copy_file(STORAGE_DRIVER, driver);
  }

  // The driver's channel JSON; its log lines go to `log_text`.
  std::string run() {
    // Standard error goes to a file of its own, so that standard output stays pure JSON for the
    // parser. The redirection truncates that file, so log_text describes the latest run alone.
    const std::string err = dir / "driver.err";
    std::string out = kelv::testing::shell(
        kelv::testing::quote(driver) + " channel " + kelv::testing::quote(store) +
        " default.example allowed.example 2>" + kelv::testing::quote(err));
    log_text = kelv::testing::read_file(err);
    return out;
  }

  // Must be declared before source and store, whose initialisers build their paths from it.
  kelv::testing::scratch_dir dir;
  std::string driver;
  const std::string source = dir / "pipeline.json";
  const std::string store = dir / "store";
  std::string log_text;
};

TEST_F(InstallerCopy, RegularSourceIsParsedValidatedAndStoredOwnerOnly) {
  const struct {
    std::string host;
    std::string want;
  } cases[] = {{"allowed.example", "allowed.example"}, {"evil.example", "default.example"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    // Without a stored pipeline.json the driver turns to the installer's file again. If the folder
    // were kept, the second case would read the first one's result.
    std::filesystem::remove_all(store);
    // The extra member "x" shows that the source is not copied byte for byte: the stored file has
    // the channel but no "x".
    kelv::testing::write_file(source, R"({"currentChannel": {"pipelineHost": ")" + c.host +
                                          R"(", "name": "beta", "password": "pw"}, "x": 1})");
    const auto read = json::parse(run());
    EXPECT_EQ(read.at("pipelineHost"), c.want) << log_text;
    EXPECT_EQ(read.at("name"), "beta");
    EXPECT_EQ(mode_of(store + "/pipeline.json"), 0600u);
    const auto stored = json::parse(kelv::testing::read_file(store + "/pipeline.json"));
    EXPECT_EQ(stored.at("currentChannel").at("pipelineHost"), c.want);
    EXPECT_FALSE(stored.contains("x"));
    EXPECT_NE(log_text.find("info|pipeline from installer is being used"), std::string::npos);
  }
  // A later call reads the stored copy, even when the source is gone.
  std::filesystem::remove(source);
  // The store still holds the result of the last case, where evil.example was replaced, hence the
  // default host.
  EXPECT_EQ(json::parse(run()).at("pipelineHost"), "default.example");
  EXPECT_EQ(log_text.find("Copy pipeline.json."), std::string::npos);
}

TEST_F(InstallerCopy, LinksAndOddSourcesAreNotCopied) {
  // The file is called root-only.json so that a log line naming its path does not contain the word
  // "secret". A hit in the checks below therefore means that content got out.
  const std::string secret = dir / "root-only.json";
  kelv::testing::write_file(
      secret, R"({"currentChannel": {"pipelineHost": "allowed.example", "name": "secret",
                  "password": "secret"}})");
  ::chmod(secret.c_str(), 0600);
  // Each entry puts something unsuitable at the source path. The fifo has no writer, so a plain
  // blocking open for reading would hang the test instead of failing it. The large file is 70 *
  // 1024 = 71680 spaces.
  const struct {
    const char* what;
    std::function<void()> make;
  } cases[] = {
      {"link", [&] { std::filesystem::create_symlink(secret, source); }},
      {"folder", [&] { std::filesystem::create_directory(source); }},
      {"fifo", [&] { ::mkfifo(source.c_str(), 0600); }},
      {"too large", [&] { kelv::testing::write_file(source, std::string(70 * 1024, ' ')); }},
      {"not json", [&] { kelv::testing::write_file(source, "secret"); }},
      {"no channel", [&] { kelv::testing::write_file(source, R"({"secret": 1})"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // remove_all deletes a link itself and not its target, so the secret file outlives the link
    // case.
    std::filesystem::remove_all(source);
    std::filesystem::remove_all(store);
    c.make();
    const std::string out = run();
    const auto read = json::parse(out);
    // A refused source must end in the defaults, and nothing may be stored: a stored file would be
    // read by later calls in place of the installer's.
    EXPECT_EQ(read.at("pipelineHost"), "default.example");
    EXPECT_EQ(read.at("name"), "public");
    EXPECT_FALSE(std::filesystem::exists(store + "/pipeline.json"));
    EXPECT_EQ(out.find("secret"), std::string::npos);
    EXPECT_EQ(log_text.find("secret"), std::string::npos) << log_text;
    EXPECT_NE(log_text.find("warning|Failed to use pipeline from installer - "), std::string::npos)
        << log_text;
  }
  std::filesystem::remove_all(source);
  // The last case stored nothing, so the copy is considered once more. A source that is absent has
  // its own warning, different from the one for a source that was refused.
  run();
  EXPECT_NE(log_text.find("warning|Expected pipeline.json on current working directory is "
                          "missing."),
            std::string::npos);
}

}  // namespace
}  // namespace kelv::pipeline::testing
