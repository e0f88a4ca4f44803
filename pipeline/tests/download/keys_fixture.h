/*
 * Builds a complete keymaster environment for each test and offers helpers to publish documents,
 * run a pass and inspect what it did. Documents are written below www, which the server serves; a
 * pass queued through run() downloads them and leaves its results in the store, the log and the
 * recording handlers. The members depend on one another in declaration order, and SetUp then fills
 * the finished store with a build, a channel and groups. Tests share store with the keymaster, so
 * they can prepare or check its state directly.
 */
#pragma once
// The access-key tests' world: a file store under the test root whose channel points at the test
// server, a recording engine, a keymaster, and the forge's access documents in the server's folder
// ("<host>/pipeline/v2/access/<uuid>/{iat,content}.json").

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dalvo/paths.h"
#include "download/download_group.h"
#include "fixture.h"
#include "kelv/common_protocol/updates.pb.h"
#include "keymaster/keymaster.h"
#include "storage/pipeline_file_storage.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/scratch.h"
#include "support/shell.h"
#include "support/test_server.h"
#include "support/wait.h"

namespace kelv::pipeline::testing {

// The script path is quoted for the shell, so a source directory with spaces still works. Callers
// append a subcommand and its options.
inline std::string forge() {
  return "/usr/bin/python3 " + kelv::testing::quote(std::string(KELV_SOURCE_DIR) +
                                                    "/pipeline/tests/fixtures/pipeline_fixture.py");
}

class keys_test : public ::testing::Test {
 protected:
  static constexpr const char* kBuild = "B";

  // Build B installed with its group G at `g_time`, additional groups A1 and A2 at 0.
  void SetUp() override {
    kelv::protocol::updates::Depository current;
    current.set_build_id(kBuild);
    current.set_version("1.0");
    // A build becomes the current one in two steps: it is stored as next and then switched.
    store->store_as_next(current);
    store->switch_next_to_current();
    kelv::protocol::updates::Channel channel;
    channel.set_name("public");
    channel.set_pipeline_host(host());
    store->set_channel_configuration(channel);
    store->set_build_group_uuid(kBuild, "G");
    // 100 is the mark for the tests: content of G dated 101 is newer, content dated 100 is not.
    store->set_application_group({"G", 100});
    keys->add_additional_groups_uuid("A1");
    keys->add_additional_groups_uuid("A2");
  }

  std::string host() const { return server.url("main", ""); }
  std::string folder() const { return kelv::configuration::paths::updater_storage_directory(); }
  std::string stored(const std::string& name) const {
    return kelv::testing::read_file(folder() + "/" + name);
  }

  // A random key file named `name`.
  std::string key_file(const std::string& name) {
    // The name enters the command unquoted, so it must be a plain shell word. The check is an
    // EXPECT because gtest's ASSERT macros need a function returning void.
    const std::string path = www / (name + ".key.json");
    EXPECT_EQ(shell(forge() + " key --name " + name + " --out " + kelv::testing::quote(path)), 0);
    return path;
  }
  // The group's two documents; iat empty: the content's time.
  void publish(const std::string& uuid, const std::string& time,
               const std::vector<std::string>& key_files, const std::string& iat = "") {
    // The uuid is not quoted either and must be a plain word. A failing ASSERT below leaves only
    // publish(), not the calling test.
    std::string cmd = forge() + " access --root " +
                      kelv::testing::quote(www / "pipeline/v2/access") + " --uuid " + uuid +
                      " --last-modified " + kelv::testing::quote(time);
    if (!iat.empty()) cmd += " --iat " + kelv::testing::quote(iat);
    for (const auto& file : key_files) cmd += " --key " + kelv::testing::quote(file);
    ASSERT_EQ(shell(cmd), 0);
  }
  void put(const std::string& path, const std::string& text) {
    kelv::testing::write_file(www / path.substr(1), text);
  }
  int shell(const std::string& command) {
    // Starting at -1 means that a command whose status is never filled in counts as failed.
    int status = -1;
    kelv::testing::shell_output(command, &status);
    return status;
  }
  std::vector<std::string> targets() const {
    std::vector<std::string> all;
    for (const auto& request : server.requests()) all.push_back(request.value("target", ""));
    return all;
  }
  // Requests whose target ends with `suffix`.
  std::size_t requests_for(const std::string& suffix) const {
    std::size_t count = 0;
    for (const auto& one : targets()) {
      // The length test comes first because the sizes are unsigned: a target shorter than the
      // suffix would make the subtraction wrap around.
      count += one.size() >= suffix.size() &&
               one.compare(one.size() - suffix.size(), suffix.size(), suffix) == 0;
    }
    return count;
  }
  bool logged(const std::string& text) const {
    for (const auto& line : log.lines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // Runs what a pass queued into a fresh group until it completed.
  template <typename Pass>
  std::shared_ptr<recording_group> run(Pass&& pass) {
    // A pass only queues work, so it has to be called before start_download(). Completion of the
    // group alone is not enough to go on: the second wait lets the checker go as well, so that the
    // next pass starts from zero checkers. Both waits are EXPECTs, so the group is returned even
    // after a timeout.
    auto group = std::make_shared<recording_group>(downloader);
    pass(group);
    group->start_download();
    EXPECT_TRUE(group->wait_completions(1));
    EXPECT_TRUE(kelv::testing::wait_for([&] { return keys->checkers_count() == 0; },
                                        std::chrono::seconds(30)));
    return group;
  }

  // Keep the order of these members. Initializers below call host() and folder() and use www,
  // server, configuration, store and handler, which must exist by then; destruction runs in
  // reverse.
  kelv::testing::host_root root{ca_facts()};
  kelv::testing::log_capture log;
  short_countdowns countdowns;
  kelv::testing::scratch_dir www;
  kelv::testing::test_server server{www.path(),
                                    {{"main", "tls13", "127.0.0.1"}},
                                    R"({"/pipeline/v2/access/G404/content.json":
                                         [{"status": 404}, {"status": 404}, {"status": 404},
                                          {"status": 404}],
                                       "/pipeline/v2/access/GS/content.json": [{"trickle": 100}]})"};
  std::shared_ptr<kelv::downloader::Downloader> downloader =
      kelv::downloader::Downloader::createDownloader({}, true);
  std::shared_ptr<pipeline_configuration> configuration = std::make_shared<pipeline_configuration>(
      folder(), "app", host(), "public", "", "1.0", "", "", std::vector<std::string>{host()},
      pipeline_feature_flags{}, std::weak_ptr<ireporting_handler>{}, false, nullptr);
  // The lambda runs at once, so prepare() has been called before the keymaster or a test gets hold
  // of the store.
  std::shared_ptr<pipeline_file_storage> store = [this] {
    auto made = std::make_shared<pipeline_file_storage>(configuration);
    made->prepare();
    return made;
  }();
  // The engine records errors from content jobs and has a handler of its own, separate from the
  // one given to the keymaster below.
  std::shared_ptr<recording_context> engine =
      std::make_shared<recording_context>(host(), std::vector<std::string>{host()});
  std::shared_ptr<recording_handler> handler = std::make_shared<recording_handler>();
  std::shared_ptr<keymaster> keys = keymaster::create(store, handler);
};

}  // namespace kelv::pipeline::testing
