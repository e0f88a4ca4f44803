// The installer application's process entry.
#include <memory>
#include <string>
#include <vector>

#include "AppDelegate.h"
#include "compat/appkit/application.h"
#include "compat/appkit/fonts.h"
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
  return kelv::compat::appkit::application_main(
      argc, argv, [&] { return std::make_unique<AppDelegate>(arguments); });
}
