// libFuzzer target: any input read as an update document and as a details document ends in a
// result or an error code, never in a crash, a leak or an exception out of the job.
#include <spdlog/spdlog.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "download/json_download_jobs.h"
#include "downloader/downloader.h"
#include "pipeline_configuration.h"

namespace {

namespace updates = kelv::protocol::updates;
using namespace kelv::pipeline;

class fuzz_context : public pipeline_download_context {
 public:
  updates::Channel channel() override {
    updates::Channel channel;
    channel.set_pipeline_host("https://h.invalid");
    return channel;
  }
  std::shared_ptr<pipeline_configuration> get_configuration() const override {
    return configuration;
  }
  std::string get_current_region() override { return "eu"; }
  void on_update_check_result(const update_check_result&) override {}
  void on_update_details_result(const update_details&) override {}
  void on_update_capsule_download() override {}
  void process_depot(updates::Depot_DownloadContext&) override {}
  void cache_manager_remove(const std::string&) override {}
  void set_error(int, const std::string&) override {}
  void set_progress(updates::Status_ProgressType, float, float, std::uint64_t,
                    std::uint64_t) override {}
  void set_retry_countdown(int, unsigned) override {}
  bool update_depot_state(const updates::Depot_DownloadContext&, updates::Depot_State,
                          updates::Depot_State) override {
    return false;
  }
  std::shared_ptr<ireporting_handler> get_reporting_handler() override { return nullptr; }

  std::shared_ptr<pipeline_configuration> configuration = std::make_shared<pipeline_configuration>(
      "", "pilvex3", "https://h.invalid", "public", "", "", "", "",
      std::vector<std::string>{"https://h.invalid"}, pipeline_feature_flags{},
      std::weak_ptr<ireporting_handler>(), false, nullptr);
};

class receiving_group : public download_group,
                        public check_result_receiver,
                        public details_result_receiver {
 public:
  using download_group::download_group;
  void on_next_build_id(const std::string&) override {}
  void on_next_depository(const update_details&) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    spdlog::set_level(spdlog::level::off);
    return true;
  }();
  (void)quiet;
  static const auto downloader = kelv::downloader::Downloader::createDownloader({}, false);
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto context = std::make_shared<fuzz_context>();
  auto group = std::make_shared<receiving_group>(downloader);
  auto update = std::make_shared<short_json_download_job>(context, "", request_headers());
  group->add_memory_job(update);
  update->process_short_json(text);
  auto details = std::make_shared<long_json_download_job>(context, "", request_headers());
  group->add_memory_job(details);
  details->process_long_json(text);
  return 0;
}
