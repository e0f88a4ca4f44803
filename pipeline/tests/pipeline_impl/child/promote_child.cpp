// Promotes the next build of the storage folder given as its argument, and exits 0. A preloaded
// crash library, when there is one, is armed just before the promotion.

#include <dlfcn.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "downloader/downloader.h"
#include "ireporting_handler.h"
#include "pipeline_configuration.h"
#include "pipeline_impl/pipeline_impl.h"
#include "pipeline_impl/pipeline_impl_builder.h"

int main(int argc, char** argv) {
  if (argc != 2) return 64;
  using namespace kelv::pipeline;
  auto downloader = kelv::downloader::Downloader::createDownloader({}, false);
  auto configuration = std::make_shared<pipeline_configuration>(
      argv[1], "app", "https://default.example", "public", "", "12.0.0", "", "",
      std::vector<std::string>{"https://default.example"}, pipeline_feature_flags{},
      std::weak_ptr<ireporting_handler>{}, false, downloader);
  auto engine = pipeline_impl_builder::create(configuration);
  using arm_t = void (*)();
  if (auto arm = reinterpret_cast<arm_t>(::dlsym(RTLD_DEFAULT, "kelv_crash_shim_arm"))) arm();
  engine->promote_build();
  std::_Exit(0);
}
