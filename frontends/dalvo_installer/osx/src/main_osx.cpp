// The installer application's process entry.
#include <memory>
#include <string>
#include <vector>

#include "AppDelegate.h"
#include "compat/appkit/application.h"
#include "compat/appkit/driver.h"
#include "compat/appkit/fonts.h"
#include "compat/corefoundation/run_loop.h"
#include "compat/foundation/bundle.h"
#include "compat/security/code.h"
#include "compat/utilkit/openssl_init.h"
#include "host/users.h"
#include "startup_logging.h"

int main(int argc, char** argv) {
  // What the program started as; a relaunch copy is compared with it, not with the disk now.
  kelv::compat::security::take_self_code();
  silenceDefaultLoggerUntilSetUp();
  applyCustomLanguage();
  // The brand faces the windows are measured and drawn in.
  kelv::compat::appkit::register_fonts_file(kelv::compat::foundation::main_bundle_resource_path() +
                                            "/Fonts/fonts.json");
  kelv::util::platform::remove_symlink_in_tmp();
  kelv::compat::utilkit::OpenSSLInit openssl;
  std::vector<std::string> arguments(argv, argv + argc);
#ifdef KELV_UI_DRIVER
  // This user's driver script, when root owns it, runs on the main loop once the delegate's launch
  // (queued right after the delegate is made) has run.
  kelv::compat::appkit::Driver driver;
  driver.add_clock_commands();
  driver.add_window_commands();
  auto runUserScript = [&driver] {
    auto loop = kelv::compat::cf::RunLoop::main();
    loop->post([loop, &driver] { loop->post([&driver] { driver.run_user_script(); }); });
  };
#else
  auto runUserScript = [] {};
#endif
  return kelv::compat::appkit::application_main(argc, argv, [&] {
    auto delegate = std::make_unique<AppDelegate>(arguments);
    runUserScript();
    return delegate;
  });
}
