#pragma once
// An engine whose channel points at the test server, with a store seeded before the engine loads
// it, documents written into the server's folder, and a record of the states it reports and of
// its log lines (readable while the engine's threads write).

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "download/download_group.h"
#include "engine_fixture.h"
#include "storage/pipeline_file_storage.h"
#include "support/files.h"
#include "support/scratch.h"
#include "support/shell.h"
#include "support/test_ca.h"
#include "support/test_server.h"
#include "support/wait.h"

namespace kelv::pipeline::testing {

// Log records as their plain text, kept for the test and searchable from any thread.
class line_sink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Records that contain `text`.
  std::size_t count(const std::string& text) {
    std::lock_guard lock(mutex_);
    std::size_t found = 0;
    for (const auto& line : m_lines) found += line.find(text) != std::string::npos;
    return found;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& message) override {
    m_lines.emplace_back(message.payload.data(), message.payload.size());
  }
  void flush_() override {}

 private:
  std::vector<std::string> m_lines;
};

// Makes a line_sink the default logger's only sink for the object's life.
class recorded_log {
 public:
  recorded_log() : m_previous(spdlog::default_logger()) {
    auto logger = std::make_shared<spdlog::logger>("", m_sink);
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);
  }
  ~recorded_log() { spdlog::set_default_logger(m_previous); }
  recorded_log(const recorded_log&) = delete;
  recorded_log& operator=(const recorded_log&) = delete;

  bool seen(const std::string& text) { return m_sink->count(text) != 0; }
  std::size_t count(const std::string& text) { return m_sink->count(text); }
  bool wait_for(const std::string& text) {
    return kelv::testing::wait_for([&] { return seen(text); }, std::chrono::seconds(60));
  }

 private:
  std::shared_ptr<spdlog::logger> m_previous;
  std::shared_ptr<line_sink> m_sink = std::make_shared<line_sink>();
};

// Reported states by number, and the depot states the tests use.
using states_t = std::vector<int>;
constexpr auto ABSENT = updates::Depot_State_ABSENT;
constexpr auto REQUESTED = updates::Depot_State_REQUESTED;
constexpr auto PRESENT = updates::Depot_State_PRESENT;
constexpr auto LOCKED = updates::Depot_State_LOCKED;

// One depot record of a stored build.
struct depot_entry {
  std::string name;
  updates::Depot_State state = ABSENT;
  bool required = false;
  std::vector<std::string> depends_on = {};
  std::string key = {};
  bool signed_ = true;
};

inline updates::Depository depository(const std::string& build_id, const std::string& version,
                                      const std::vector<depot_entry>& depots) {
  updates::Depository made;
  made.set_build_id(build_id);
  made.set_version(version);
  made.set_branch("main");
  for (const auto& wanted : depots) {
    auto* depot = made.add_depots();
    depot->set_name(wanted.name);
    depot->set_state(wanted.state);
    depot->set_required(wanted.required);
    for (const auto& name : wanted.depends_on) depot->add_depends_on(name);
    depot->set_key(wanted.key);
    depot->set_mac(std::string(64, 'a'));
    depot->set_size(10);
    depot->mutable_signatures()->set_version(1);
    if (wanted.signed_) depot->mutable_signatures()->add_signatures()->set_signature("abcd");
  }
  return made;
}

// Depot name to state number.
inline std::map<std::string, int> depot_states(const updates::Depository& build) {
  std::map<std::string, int> all;
  for (const auto& depot : build.depots()) all[depot.name()] = depot.state();
  return all;
}

class check_test : public ::testing::Test {
 protected:
  // The host facts: the running OS version and the test authority for TLS.
  static std::string facts(const std::string& os_version) {
    return R"({"os_version": ")" + os_version + R"(", "tls_ca_file": ")" +
           kelv::testing::test_ca::get().server().pem("ca") + "\"}";
  }

  void TearDown() override {
    EXPECT_TRUE(engines.wait_released());
    set_download_countdown_step(m_saved_step);
  }

  std::string host() const { return server.url("main", ""); }
  std::shared_ptr<pipeline_configuration> configuration() {
    return std::make_shared<pipeline_configuration>(
        folder, "app", host(), "public", "", "12.0.0", "", "", std::vector<std::string>{host()},
        pipeline_feature_flags{}, handler, false, downloader);
  }
  // Changes the store before the engine exists (the engine loads what it finds).
  void seed(const std::function<void(pipeline_file_storage&)>& change) {
    auto store = std::make_shared<pipeline_file_storage>(configuration());
    store->prepare();
    change(*store);
  }
  // The installed build's access group.
  static constexpr const char* kGroup = "5f1c2d3e-4a5b-4c6d-8e9f-0a1b2c3d4e5f";

  // A build installed with its group kGroup (stamp 100) and, unless told otherwise, one key.
  void install(const updates::Depository& build, bool with_keys = true) {
    seed([&](pipeline_file_storage& store) {
      store.store_as_next(build);
      store.switch_next_to_current();
      store.set_build_group_uuid(build.build_id(), kGroup);
      store.set_application_group({kGroup, 100});
      if (!with_keys) return;
      updates::AccessGroup keys;
      keys.set_access_group(kGroup);
      keys.set_last_modified(100);
      auto* key = keys.add_keys();
      key->set_name("k1");
      key->set_version(1);
      key->set_last_modified(100);
      key->set_key("AAAAAAAAAAAAAAAAAAAAAA==");
      store.add_keys(keys);
    });
  }
  // The engine, automatic download off, reporting to `recorder`.
  std::shared_ptr<pipeline_impl> make_engine() {
    auto made = pipeline_impl_builder::create(configuration());
    made->set_automatic_download(false);
    made->set_status_callback(recorder.callback());
    return engines.track(made);
  }

  std::string channel_path(const std::string& document) const {
    return "/pipeline/v2/update/app/osx/public/" + document;
  }
  void put(const std::string& path, const std::string& text) {
    kelv::testing::write_file(www / path.substr(1), text);
  }
  void offer_update(const std::string& build_id) {
    put(channel_path("update.json"), R"({"buildId": )" + build_id + R"(, "version": "2.0"})");
  }
  // details.json of `build_id` with depots given as JSON objects (mac, url, size and signatures
  // added where missing).
  void offer_details(const std::string& build_id, const std::string& version,
                     std::vector<nlohmann::json> depots = {}, const std::string& group = "") {
    for (auto& depot : depots) {
      if (!depot.contains("mac")) depot["mac"] = std::string(64, 'b');
      depot["url"] = "/depots/" + depot.value("name", std::string());
      depot["size"] = 10;
      depot["signatures"] = {{"version", 1}, {"signatures", {{{"signature", "abcd"}}}}};
    }
    nlohmann::json document = {{"buildId", std::stoi(build_id)},
                               {"version", version},
                               {"branch", "main"},
                               {"depots", depots}};
    if (!group.empty()) document["keys"] = {{"accessGroup", group}};
    put(channel_path("details.json"), document.dump());
  }
  void publish_group(const std::string& uuid, std::uint64_t stamp) {
    put("/pipeline/v2/access/" + uuid + "/iat.json",
        R"({"lastModified": )" + std::to_string(stamp) + "}");
    put("/pipeline/v2/access/" + uuid + "/content.json",
        R"({"accessGroup": ")" + uuid + R"(", "lastModified": )" + std::to_string(stamp) +
            R"(, "keys": [{"name": "k2", "version": 1, "lastModified": )" + std::to_string(stamp) +
            R"(, "key": "AAAAAAAAAAAAAAAAAAAAAA=="}]})");
  }

  // The reported states, by number.
  std::vector<int> states() {
    std::vector<int> all;
    for (const auto& status : recorder.seen()) all.push_back(status.state());
    return all;
  }
  bool wait_states(std::size_t count) {
    return kelv::testing::wait_for([&] { return recorder.seen().size() >= count; },
                                   std::chrono::seconds(60));
  }
  updates::Status last_status() { return recorder.seen().back(); }
  // Requests whose target ends with `suffix`.
  std::size_t requests_for(const std::string& suffix) const {
    std::size_t count = 0;
    for (const auto& request : server.requests()) {
      const std::string target = request.value("target", "");
      count += target.size() >= suffix.size() &&
               target.compare(target.size() - suffix.size(), suffix.size(), suffix) == 0;
    }
    return count;
  }
  // The server logs a request once its answer is out, which may be after the engine acted on it.
  bool wait_requests_for(const std::string& suffix, std::size_t count) const {
    return kelv::testing::wait_for([&] { return requests_for(suffix) >= count; });
  }
  std::string stored(const std::string& name) const {
    return kelv::testing::read_file(folder + "/" + name);
  }

  kelv::testing::host_root root{facts("13.6.0")};
  recorded_log log;
  std::chrono::milliseconds m_saved_step = [] {
    const auto saved = download_countdown_step();
    set_download_countdown_step(std::chrono::milliseconds(1));
    return saved;
  }();
  kelv::testing::scratch_dir www;
  kelv::testing::test_server server{www.path(), {{"main", "tls13", "127.0.0.1"}}};
  const std::string folder = root.path() + "/var/root/store";
  std::shared_ptr<recording_handler> handler = std::make_shared<recording_handler>();
  std::shared_ptr<kelv::downloader::Downloader> downloader =
      kelv::downloader::Downloader::createDownloader({}, true);
  status_recorder recorder;
  engine_tracker engines;
};

}  // namespace kelv::pipeline::testing
