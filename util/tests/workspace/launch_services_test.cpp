/*
 * Checks the platform functions that register apps and URL schemes by their return value, their
 * exact log lines and what the compat launch services report afterwards. Each test has its own
 * host_root and log capture; take() also empties the log, so a later call returns only newer
 * lines.
 */
#include "workspace/launch_services.h"

#include <gtest/gtest.h>

#include "compat/coreservices/launch_services.h"
#include "fixtures.h"
#include "support/host_root.h"
#include "support/log_capture.h"

namespace platform = kelv::util::platform;
namespace ls = kelv::compat::coreservices;

TEST(LaunchServicesTest, RegisterAppReportsEachOutcome) {
  kelv::testing::host_root root;
  kelv::testing::log_capture log;
  const std::string bundle =
      kelv::testing::make_bundle(root / "opt/Fixture.app", {{"CFBundleIdentifier", "com.kelvt.f"}});

  EXPECT_FALSE(platform::register_app("", false));
  EXPECT_FALSE(platform::register_app(root / "opt/Missing.app", false));
  EXPECT_TRUE(platform::register_app(bundle, true));
  EXPECT_EQ(log.take(),
            "error|Error while registering app! Input path is an empty string!\n"
            "error|Error while registering app! URL points to nowhere!\n"
            "info|" +
                bundle + " is (re-)registered in LaunchServices successfully\n");
  // Found although it lies outside every Applications folder.
  EXPECT_EQ(ls::application_path_for_identifier("com.kelvt.f"), bundle);

  // A plain file exists, so it gets past the empty and missing path checks and is refused by the
  // registration call itself, whose status is logged.
  kelv::testing::write_file(root / "opt/plain", "");
  EXPECT_FALSE(platform::register_app(root / "opt/plain", false));
  EXPECT_EQ(log.take(), "error|Error while registering app! LSRegisterURL returned -43\n");
}

TEST(LaunchServicesTest, UrlHandlersLogTheirStatus) {
  kelv::testing::host_root root;
  kelv::testing::log_capture log;
  // This test makes no bundle with that identifier: the handler is kept by identifier alone.
  EXPECT_TRUE(platform::register_custom_url_processor("kelvt", "com.kelvt.f"));
  EXPECT_EQ(ls::default_handler_for_scheme("kelvt"), "com.kelvt.f");
  EXPECT_TRUE(platform::deregister_custom_url_processor("kelvt"));
  EXPECT_FALSE(ls::default_handler_for_scheme("kelvt"));
  // The empty scheme still reaches the call and is logged, hence the two spaces in the last
  // expected line; its nonzero result becomes false.
  EXPECT_FALSE(platform::deregister_custom_url_processor(""));
  EXPECT_EQ(log.take(),
            "info|Registering URL kelvt for bundle com.kelvt.f (result 0), \n"
            "info|Deregistering URL kelvt (result 0)\n"
            "info|Deregistering URL  (result -10810)\n");
}
