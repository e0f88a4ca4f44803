// One download run of a served build, timed from inside: an engine over a fresh store whose next
// build is the one in DETAILS, made UPDATE_AVAILABLE, asked to download_updates, and waited for
// until UPDATE_READY. A second thread calls status() meanwhile; its latencies are printed with the
// run's wall time. KELV_HOST_ROOT names the host root (its facts trust the server's CA).
//
//   depot_road_tool DETAILS ACCESS_KEY PUBLIC_PEM SERVER_URL
//
// Prints "seconds <wall> status_calls <n> status_median_us <m> status_p99_us <p> status_max_us
// <x>"; exits 1 when the run ends otherwise than UPDATE_READY.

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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s DETAILS ACCESS_KEY PUBLIC_PEM SERVER_URL\n", argv[0]);
    return 2;
  }
  kelv::compat::reload_host_facts();
  const char* root = std::getenv("KELV_HOST_ROOT");
  if (root == nullptr) {
    std::fprintf(stderr, "KELV_HOST_ROOT is not set\n");
    return 2;
  }
  const auto details = nlohmann::json::parse(read_text(argv[1]));
  const auto key_json = nlohmann::json::parse(read_text(argv[2]));
  const std::string url = argv[4];
  auto downloader = kelv::downloader::Downloader::createDownloader({}, true);
  auto config = std::make_shared<pipeline_configuration>(
      std::string(root) + "/var/root/store", "app", url, "public", "", "12.0.0", read_text(argv[3]),
      "", std::vector<std::string>{url}, pipeline_feature_flags{},
      std::weak_ptr<ireporting_handler>{}, false, downloader);
  auto storage = pipeline_storage::build_default_storage(config);
  storage->prepare();
  updates::Channel channel;
  channel.set_pipeline_host(url);
  channel.set_name("public");
  storage->set_channel_configuration(channel);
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
  engine->set_status_callback([&](const updates::Status& status) {
    std::lock_guard lock(mutex);
    last = status.state();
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
  bool ready = false;
  {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::minutes(30), [&] {
      return last == updates::Status_State_UPDATE_READY ||
             last == updates::Status_State_UPDATER_ERROR;
    });
    ready = last == updates::Status_State_UPDATE_READY;
  }
  const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
  done = true;
  poller.join();
  if (!ready) {
    std::fprintf(stderr, "the run ended in state %d, error %d '%s'\n", last,
                 engine->status().error_code(), engine->status().error_message().c_str());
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
