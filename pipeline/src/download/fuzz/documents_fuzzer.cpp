// libFuzzer target: any input read as an update document and as a details document ends in a
// result or an error code, never in a crash, a leak or an exception out of the job.
#include <spdlog/spdlog.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "download/json_download_jobs.h"
#include "downloader/downloader.h"
#include "null_context.h"

namespace {

using namespace kelv::pipeline;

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
  auto context = std::make_shared<kelv::pipeline::testing::null_download_context>();
  auto group = std::make_shared<receiving_group>(downloader);
  auto update = std::make_shared<short_json_download_job>(context, "", request_headers());
  group->add_memory_job(update);
  update->process_short_json(text);
  auto details = std::make_shared<long_json_download_job>(context, "", request_headers());
  group->add_memory_job(details);
  details->process_long_json(text);
  return 0;
}
