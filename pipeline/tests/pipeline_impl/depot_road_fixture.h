#pragma once
// An engine whose next build is a forged build served by the test server: its store holds the
// build as the next depository, the channel on the server and the build's access key; the
// configuration trusts the forge's signing key. Records statuses and depot changes in one log.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../fixtures/build_forge.h"
#include "../fixtures/text_handler.h"
#include "download/download_group.h"
#include "downloader/downloader.h"
#include "engine_fixture.h"
#include "filesystem/operations.h"
#include "kelv/common_protocol/updates.pb.h"
#include "pipeline_configuration.h"
#include "pipeline_impl/pipeline_impl.h"
#include "pipeline_impl/pipeline_impl_builder.h"
#include "storage/pipeline_storage.h"
#include "support/environment.h"
#include "support/host_root.h"
#include "support/log_capture.h"
#include "support/scratch.h"
#include "support/shell.h"
#include "support/test_ca.h"
#include "support/test_server.h"
#include "support/wait.h"
#include "utils/threading.h"

namespace kelv::pipeline {

// Runs the engine's depot road for the tests.
class pipeline_impl_depot_access {
 public:
  // The next build's download as download_updates starts it: UPDATE_DOWNLOADING, the named
  // depots REQUESTED, the road.
  static void download(pipeline_impl& engine, const std::vector<std::string>& names) {
    utils::threading::WriterLockGuard guard(engine);
    const std::string build = engine.m_storage->build_id(protocol::updates::Depot_Usage_NEXT);
    engine._set_status(protocol::updates::Status_State_UPDATE_DOWNLOADING, "");
    for (const auto& name : names) {
      engine._set_depot_state(build, name, protocol::updates::Depot_State_ABSENT,
                              protocol::updates::Depot_State_REQUESTED);
    }
    engine._process_capsule_download(protocol::updates::Depot_Usage_NEXT);
  }
  // The road alone, in whatever state the engine is.
  static void process_requests(pipeline_impl& engine) {
    utils::threading::WriterLockGuard guard(engine);
    engine._process_capsule_download(protocol::updates::Depot_Usage_NEXT);
  }
  // A download context of a next-build depot, as the road prepares it.
  static protocol::updates::Depot_DownloadContext context(pipeline_impl& engine,
                                                          const std::string& name) {
    utils::threading::WriterLockGuard guard(engine);
    const std::string build = engine.m_storage->build_id(protocol::updates::Depot_Usage_NEXT);
    protocol::updates::Depot_DownloadContext made;
    engine._prepare_download_context(made, engine.m_storage->find_depot(build, name),
                                     protocol::updates::Depot_Usage_NEXT);
    return made;
  }
};

}  // namespace kelv::pipeline

namespace kelv::pipeline::testing {

// Scales the retry cool-downs down to steps of `step`; restores the step at the end.
class fast_retries {
 public:
  explicit fast_retries(std::chrono::milliseconds step = std::chrono::milliseconds(1))
      : m_saved(download_countdown_step()) {
    set_download_countdown_step(step);
  }
  ~fast_retries() { set_download_countdown_step(m_saved); }
  fast_retries(const fast_retries&) = delete;
  fast_retries& operator=(const fast_retries&) = delete;

 private:
  std::chrono::milliseconds m_saved;
};

using kelv::testing::quote;

// One log of status and depot callbacks, with an entry counter that sees overlapping calls. The
// callbacks share what they record: an engine whose last reference goes on a download thread
// reports its stop from its destructor, which may still run after the test (and this recorder)
// has ended.
class road_recorder {
 public:
  pipeline_impl::status_callback_t status_callback() {
    return [log = m_log](const updates::Status& status) {
      log->enter();
      {
        std::lock_guard lock(log->mutex);
        log->statuses.push_back(status);
      }
      log->leave();
    };
  }
  pipeline_impl::depot_callback_t depot_callback() {
    return [log = m_log](const updates::Depot_Info& info) {
      log->enter();
      {
        std::lock_guard lock(log->mutex);
        log->depots[info.name()].push_back(info.state());
        log->order.push_back(info.name() + ":" + updates::Depot_State_Name(info.state()));
      }
      log->leave();
    };
  }
  std::vector<updates::Status> statuses() {
    std::lock_guard lock(m_log->mutex);
    return m_log->statuses;
  }
  // The states in order, a repeated state once.
  std::vector<int> states() {
    std::vector<int> seen;
    for (const auto& s : statuses()) {
      if (seen.empty() || seen.back() != s.state()) seen.push_back(s.state());
    }
    return seen;
  }
  std::vector<updates::Depot_State> depot(const std::string& name) {
    std::lock_guard lock(m_log->mutex);
    return m_log->depots[name];
  }
  std::vector<std::string> order() {
    std::lock_guard lock(m_log->mutex);
    return m_log->order;
  }
  bool overlapped() const { return m_log->overlapped.load(); }
  void clear() {
    std::lock_guard lock(m_log->mutex);
    m_log->statuses.clear();
    m_log->depots.clear();
    m_log->order.clear();
  }
  bool wait_state(int state, std::chrono::seconds deadline = std::chrono::seconds(60)) {
    return kelv::testing::wait_for(
        [&] {
          const auto s = states();
          return !s.empty() && s.back() == state;
        },
        deadline);
  }

 private:
  struct log {
    void enter() {
      if (inside.fetch_add(1) != 0) overlapped = true;
    }
    void leave() { inside.fetch_sub(1); }

    std::mutex mutex;
    std::vector<updates::Status> statuses;
    std::map<std::string, std::vector<updates::Depot_State>> depots;
    std::vector<std::string> order;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
  };
  std::shared_ptr<log> m_log = std::make_shared<log>();
};

inline std::string ca_facts() {
  return R"({"tls_ca_file": ")" + kelv::testing::test_ca::get().server().pem("ca") + "\"}";
}

class depot_road_test : public ::testing::Test {
 protected:
  void TearDown() override {
    EXPECT_TRUE(engines.wait_released());
    if (!HasFailure()) return;
    for (const auto& line : log.lines()) {
      std::fprintf(stderr, "log: %s\n", line.c_str());
    }
  }

  // The forged build as the store's next depository.
  static updates::Depository depository(const forged_build& build) {
    updates::Depository next;
    next.set_build_id(build.build_id);
    next.set_version(build.details.value("version", ""));
    next.set_branch(build.details.value("branch", ""));
    for (const auto& d : build.details["depots"]) {
      auto* depot = next.add_depots();
      depot->set_name(d["name"]);
      depot->set_url(d["url"]);
      depot->set_size(d["size"]);
      depot->set_mac(d["mac"]);
      depot->set_required(d["required"]);
      for (const auto& dependency : d["dependsOn"]) depot->add_depends_on(dependency);
      depot->mutable_signatures()->set_version(1);
      for (const auto& s : d["signatures"]["signatures"]) {
        depot->mutable_signatures()->add_signatures()->set_signature(s["signature"]);
      }
    }
    return next;
  }

  void serve(const std::string& script = "{}") {
    server = std::make_unique<kelv::testing::test_server>(
        www.path(),
        std::vector<kelv::testing::test_server::listener>{{"main", "tls13", "127.0.0.1"}}, script);
    ASSERT_TRUE(server->running());
  }

  std::shared_ptr<pipeline_configuration> configuration(pipeline_feature_flags flags = {}) {
    return std::make_shared<pipeline_configuration>(
        store, "app", server->url("main", ""), "public", "", "12.0.0", key.public_pem(), "",
        std::vector<std::string>{server->url("main", "")}, flags, handler, false, downloader);
  }

  // A store with `build` as next (and the access key), then an engine over it.
  std::shared_ptr<pipeline_impl> engine(const forged_build& build,
                                        pipeline_feature_flags flags = {}) {
    auto config = open_store(flags);
    add_access_key();
    storage->store_as_next(depository(build));
    return build_engine(config);
  }

  // The forge's access key into the store's keys.
  void add_access_key() {
    updates::AccessGroup group;
    group.set_access_group("group");
    auto* k = group.add_keys();
    const auto key_json = nlohmann::json::parse(kelv::testing::read_file(access_key));
    k->set_name(key_json["name"]);
    k->set_version(key_json["version"]);
    k->set_key(key_json["key"]);
    storage->add_keys(group);
  }

  // The store (its channel on the test server) and the configuration over it.
  std::shared_ptr<pipeline_configuration> open_store(pipeline_feature_flags flags = {}) {
    auto config = configuration(flags);
    storage = pipeline_storage::build_default_storage(config);
    storage->prepare();
    updates::Channel channel;
    channel.set_pipeline_host(server->url("main", ""));
    channel.set_name("public");
    storage->set_channel_configuration(channel);
    return config;
  }

  // An engine over the store, its callbacks recorded.
  std::shared_ptr<pipeline_impl> build_engine(
      const std::shared_ptr<pipeline_configuration>& config) {
    pipeline_impl_builder builder(config);
    builder.set_storage(storage);
    auto made = builder.build();
    made->set_status_callback(recorder.status_callback());
    made->set_depot_callback(recorder.depot_callback());
    return engines.track(made);
  }

  // Request targets below a build's depots folder, in order; one that a listener other than
  // "main" answered is prefixed with the listener's name and a colon.
  std::vector<std::string> capsule_requests(const forged_build& build) const {
    std::vector<std::string> targets;
    const std::string prefix = "/depots/" + build.build_id + "/";
    for (const auto& entry : server->requests()) {
      const std::string target = entry.value("target", "");
      const std::string listener = entry.value("listener", "main");
      if (target.rfind(prefix, 0) != 0) continue;
      targets.push_back((listener == "main" ? "" : listener + ":") + target.substr(prefix.size()));
    }
    return targets;
  }

  std::string depot_folder(const std::string& build_id, const std::string& name) const {
    return store + "/depots/" + build_id + "/" + name;
  }
  // `diff -r --no-dereference` of the unpacked folder and its source: "" when equal.
  std::string differences(const std::string& build_id, const std::string& name) const {
    return kelv::testing::shell("diff -r --no-dereference " + quote(src + "/" + name) + " " +
                                quote(depot_folder(build_id, name)) + " 2>&1");
  }
  std::vector<std::string> temp_files() const {
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& e : std::filesystem::directory_iterator(
             kelv::filesystem::temp_directory_path().string(), ignored)) {
      names.push_back(e.path());
    }
    return names;
  }

  kelv::testing::host_root root{ca_facts()};
  // The engine's temporary folder is the host root's, whatever the caller's TMPDIR says: the
  // tests list it, and copy and remove it whole.
  kelv::testing::scoped_environment tmpdir{"TMPDIR", std::nullopt};
  kelv::testing::log_capture log;
  kelv::testing::scratch_dir work;
  kelv::testing::scratch_dir www;
  const std::string src = work.path() + "/src";
  const std::string store = root.path() + "/var/root/store";
  const signing_key& key = shared_signing_key();
  const std::string access_key = shared_access_key("depotkey");
  std::unique_ptr<kelv::testing::test_server> server;
  std::shared_ptr<text_handler> handler = std::make_shared<text_handler>();
  std::shared_ptr<kelv::downloader::Downloader> downloader =
      kelv::downloader::Downloader::createDownloader({}, true);
  std::shared_ptr<pipeline_storage> storage;
  road_recorder recorder;
  engine_tracker engines;
};

}  // namespace kelv::pipeline::testing
