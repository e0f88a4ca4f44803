// The installer run whole, as its entry runs it, with one step replaced: the update pipeline's
// online check and download. The build described by the JSON depository in KELV_TEST_NEXT_BUILD is
// stored as the updater's next build, as a finished download leaves it, and the road hears
// "update ready" for it, or the status given in KELV_TEST_STATUS as "<state>[:<error code>]".
// Every other step is the installer's own. KELV_TEST_TIME_SCALE multiplies
// the hand-over's waits; KELV_TEST_OPEN_TOOL names the program that stands in for "/usr/bin/open".
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "AppDelegate.h"
#include "compat/appkit/application.h"
#include "compat/core/host.h"
#include "compat/utilkit/openssl_init.h"
#include "host/users.h"
#include "installer/src/pipeline_defaults.h"
#include "kelv/common_protocol/updates.pb.h"
#include "pipeline.h"
#include "protobuf/protobuf.h"
#include "startup_logging.h"
#include "storage/pipeline_storage.h"

namespace {

class ReadyDelegate : public AppDelegate {
 public:
  explicit ReadyDelegate(std::vector<std::string> arguments) : AppDelegate(std::move(arguments)) {
    if (const char* scale = std::getenv("KELV_TEST_TIME_SCALE")) {
      setHandOverTimeScale(std::atof(scale));
    }
  }

  void _download() override {
    const char* next = std::getenv("KELV_TEST_NEXT_BUILD");
    if (next == nullptr) {
      AppDelegate::_download();
      return;
    }
    kelv::protocol::updates::Depository build;
    if (!kelv::util::protobuf::proto_from_json_file(next, &build, true, false)) std::abort();
    {
      auto store = kelv::pipeline::pipeline_storage::build_default_storage(
          kelv::pipeline::default_configuration(pipeline_sentry(), nullptr));
      store->prepare();
      store->store_as_next(build);
    }
    setPipeline(std::make_shared<kelv::pipeline::pipeline>(
        kelv::pipeline::default_configuration(pipeline_sentry(), nullptr)));
    kelv::protocol::updates::Status status;
    status.set_state(kelv::protocol::updates::Status_State_UPDATE_READY);
    if (const char* given = std::getenv("KELV_TEST_STATUS")) {
      const std::string text = given;
      status.set_state(static_cast<kelv::protocol::updates::Status_State>(std::atoi(given)));
      const auto colon = text.find(':');
      if (colon != std::string::npos) status.set_error_code(std::atoi(given + colon + 1));
    }
    pipelineStatusHandler(status);
  }
};

}  // namespace

int main(int argc, char** argv) {
  silenceDefaultLoggerUntilSetUp();
  applyCustomLanguage();
  kelv::util::platform::remove_symlink_in_tmp();
  if (const char* open = std::getenv("KELV_TEST_OPEN_TOOL")) {
    kelv::compat::register_tool("/usr/bin/open", open);
  }
  kelv::compat::utilkit::OpenSSLInit openssl;
  std::vector<std::string> arguments(argv, argv + argc);
  return kelv::compat::appkit::application_main(
      argc, argv, [&] { return std::make_unique<ReadyDelegate>(arguments); });
}
