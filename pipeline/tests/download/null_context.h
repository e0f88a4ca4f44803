#pragma once
// An engine stand-in that answers with fixed values and ignores every report: the base of the
// tests' recording engine, and the engine of the documents benchmark and fuzz target.
//
// Its channel uses `host` with the channel "public"; the configuration allows `allowed` only.

#include <memory>
#include <string>
#include <vector>

#include "download/pipeline_download_context.h"
#include "ireporting_handler.h"
#include "kelv/common_protocol/updates.pb.h"
#include "pipeline_configuration.h"

namespace kelv::pipeline::testing {

class null_download_context : public pipeline_download_context {
 public:
  explicit null_download_context(const std::string& host = "https://h.invalid",
                                 const std::vector<std::string>& allowed = {"https://h.invalid"})
      : configuration(std::make_shared<pipeline_configuration>(
            "", "pilvex3", host, "public", "", "", "", "", allowed, pipeline_feature_flags{},
            std::weak_ptr<ireporting_handler>(), false, nullptr)) {
    stored_channel.set_pipeline_host(host);
    stored_channel.set_name("public");
  }

  kelv::protocol::updates::Channel channel() override { return stored_channel; }
  std::shared_ptr<pipeline_configuration> get_configuration() const override {
    return configuration;
  }
  std::string get_current_region() override { return "eu"; }
  void on_update_check_result(const update_check_result&) override {}
  void on_update_details_result(const update_details&) override {}
  void on_update_capsule_download() override {}
  void process_capsule(downloaded_capsule&) override {}
  void capsule_download_failed(const std::string&) override {}
  void cache_manager_remove(const std::string&) override {}
  void set_error(int, const std::string&) override {}
  void set_progress(kelv::protocol::updates::Status_ProgressType, float, float, std::uint64_t,
                    std::uint64_t) override {}
  void set_retry_countdown(int, unsigned) override {}
  bool update_depot_state(const kelv::protocol::updates::Depot_DownloadContext&,
                          kelv::protocol::updates::Depot_State,
                          kelv::protocol::updates::Depot_State) override {
    return false;
  }
  std::shared_ptr<ireporting_handler> get_reporting_handler() override { return nullptr; }

  kelv::protocol::updates::Channel stored_channel;
  std::shared_ptr<pipeline_configuration> configuration;
};

}  // namespace kelv::pipeline::testing
