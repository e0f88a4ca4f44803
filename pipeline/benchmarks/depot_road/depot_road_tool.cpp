// One download run of a served build, timed from inside: an engine over a fresh store whose next
// build is the one in DETAILS, made UPDATE_AVAILABLE, asked to download_updates, and waited for
// until UPDATE_READY. A second thread calls status() meanwhile; its latencies are printed with the
// run's wall time. KELV_HOST_ROOT names the host root (its facts trust the server's CA).
//
//   depot_road_tool DETAILS ACCESS_KEY PUBLIC_PEM SERVER_URL
//   depot_road_tool --offline FOLDER PUBLIC_PEM
//
// The second form loads FOLDER/depots.zip (an offline build whose document carries its keys) on
// this thread, without a key refresh, and prints "seconds <wall>" of the load; it exits 1 unless
// the engine ends UPDATE_READY.
//
// Prints "seconds <wall> status_calls <n> status_median_us <m> status_p99_us <p> status_max_us
// <x>"; exits 1 when the run ends otherwise than UPDATE_READY: an engine error, the first failed
// download (the engine would retry it later: the server is gone or refuses), or no end within
// two minutes.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "compat/core/host_facts.h"
#include "downloader/downloader.h"
#include "kelv/common_protocol/updates.pb.h"
#include "pipeline_configuration.h"
#include "pipeline_impl/pipeline_impl.h"
#include "pipeline_impl/pipeline_impl_builder.h"
#include "storage/pipeline_storage.h"

namespace {

namespace updates = kelv::protocol::updates;
using namespace kelv::pipeline;
using clock_type = std::chrono::steady_clock;

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

updates::Depository depository(const nlohmann::json& details) {
  updates::Depository next;
  next.set_build_id(details.at("buildId").is_string()
                        ? details["buildId"].get<std::string>()
                        : std::to_string(details["buildId"].get<long>()));
  next.set_version(details.value("version", ""));
  for (const auto& d : details["depots"]) {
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

struct opened_store {
  std::shared_ptr<pipeline_configuration> config;
  std::shared_ptr<pipeline_storage> storage;
};

// A fresh store below KELV_HOST_ROOT on the channel of `url`.
opened_store open_store(const char* root, const std::string& url, const std::string& public_pem) {
  auto downloader = kelv::downloader::Downloader::createDownloader({}, true);
  auto config = std::make_shared<pipeline_configuration>(
      std::string(root) + "/var/root/store", "app", url, "public", "", "12.0.0", public_pem, "",
      std::vector<std::string>{url}, pipeline_feature_flags{}, std::weak_ptr<ireporting_handler>{},
      false, downloader);
  auto storage = pipeline_storage::build_default_storage(config);
  storage->prepare();
  updates::Channel channel;
  channel.set_pipeline_host(url);
  channel.set_name("public");
  storage->set_channel_configuration(channel);
  return {config, storage};
}

int offline_load(const char* root, const std::string& folder, const std::string& public_pem) {
  // Nothing is asked of this address: the load refreshes no keys.
  auto [config, storage] = open_store(root, "https://127.0.0.1:9", public_pem);
  pipeline_impl_builder builder(config);
  builder.set_storage(storage);
  auto engine = builder.build();
  const auto start = clock_type::now();
  const bool unzipped = engine->load_depots_locally(folder.c_str(), true);
  const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
  const auto status = engine->status();
  engine->stop();
  if (!unzipped || status.state() != updates::Status_State_UPDATE_READY) {
    std::fprintf(stderr, "the offline load ended in state %d, error %d '%s'\n", status.state(),
                 status.error_code(), status.error_message().c_str());
    return 1;
  }
  std::printf("seconds %.3f\n", seconds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool offline = argc == 4 && std::string(argv[1]) == "--offline";
  if (argc != 5 && !offline) {
    std::fprintf(stderr,
                 "usage: %s DETAILS ACCESS_KEY PUBLIC_PEM SERVER_URL\n"
                 "       %s --offline FOLDER PUBLIC_PEM\n",
                 argv[0], argv[0]);
    return 2;
  }
  kelv::compat::reload_host_facts();
  const char* root = std::getenv("KELV_HOST_ROOT");
  if (root == nullptr) {
    std::fprintf(stderr, "KELV_HOST_ROOT is not set\n");
    return 2;
  }
  if (offline) return offline_load(root, argv[2], read_text(argv[3]));
  const auto details = nlohmann::json::parse(read_text(argv[1]));
  const auto key_json = nlohmann::json::parse(read_text(argv[2]));
  const std::string url = argv[4];
  auto [config, storage] = open_store(root, url, read_text(argv[3]));
  updates::AccessGroup group;
  group.set_access_group("group");
  auto* k = group.add_keys();
  k->set_name(key_json["name"]);
  k->set_version(key_json["version"]);
  k->set_key(key_json["key"]);
  storage->add_keys(group);
  storage->store_as_next(depository(details));
  pipeline_impl_builder builder(config);
  builder.set_storage(storage);
  auto engine = builder.build();

  std::mutex mutex;
  std::condition_variable changed;
  int last = updates::Status_State_INVALID;
  int retry_error = 0;
  engine->set_status_callback([&](const updates::Status& status) {
    std::lock_guard lock(mutex);
    last = status.state();
    if (status.retry_countdown() > 0) retry_error = status.error_code();
    changed.notify_all();
  });
  if (!engine->modify_state(updates::Status_State_NO_UPDATES,
                            updates::Status_State_UPDATE_AVAILABLE)) {
    std::fprintf(stderr, "the engine did not take UPDATE_AVAILABLE\n");
    return 1;
  }
  std::atomic<bool> done{false};
  std::vector<double> latencies;
  std::thread poller([&] {
    while (!done) {
      const auto t = clock_type::now();
      (void)engine->status();
      latencies.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - t).count());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  const auto start = clock_type::now();
  engine->download_updates();
  bool ended = false;
  int state = updates::Status_State_INVALID;
  int failed_download = 0;
  {
    std::unique_lock lock(mutex);
    ended = changed.wait_for(lock, std::chrono::minutes(2), [&] {
      return last == updates::Status_State_UPDATE_READY ||
             last == updates::Status_State_UPDATER_ERROR || retry_error != 0;
    });
    state = last;
    failed_download = retry_error;
  }
  const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
  done = true;
  poller.join();
  if (state != updates::Status_State_UPDATE_READY) {
    if (failed_download != 0) {
      std::fprintf(stderr, "a download from %s failed with code %d: is the server up?\n",
                   url.c_str(), failed_download);
    } else if (!ended) {
      std::fprintf(stderr, "the run did not end within 2 minutes (state %d)\n", state);
    } else {
      std::fprintf(stderr, "the run ended in state %d, error %d '%s'\n", state,
                   engine->status().error_code(), engine->status().error_message().c_str());
    }
    engine->stop();
    return 1;
  }
  std::sort(latencies.begin(), latencies.end());
  auto at = [&](double share) {
    return latencies.empty()
               ? 0.0
               : latencies[std::min(latencies.size() - 1,
                                    static_cast<std::size_t>(share * latencies.size()))];
  };
  std::printf(
      "seconds %.3f status_calls %zu status_median_us %.1f status_p99_us %.1f "
      "status_max_us %.1f\n",
      seconds, latencies.size(), at(0.5), at(0.99), latencies.empty() ? 0.0 : latencies.back());
  engine->stop();
  return 0;
}
