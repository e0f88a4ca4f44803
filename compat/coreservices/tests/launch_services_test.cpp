/*
 * Runs the bundle registry and the scheme handlers against a host root that each test creates for
 * itself. What one call stores is checked by asking another public function for it, so the tests
 * cover the way through the database file rather than its exact contents.
 */
#include "compat/coreservices/launch_services.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support/bundles.h"
#include "support/files.h"
#include "support/host_root.h"

namespace ls = kelv::compat::coreservices;
using kelv::testing::make_bundle;

TEST(LaunchServices, RegisteredBundlesComeBeforeTheApplicationsFolders) {
  kelv::testing::host_root root;
  // Two bundles declare "com.o", one inside an Applications folder and one outside. Which path
  // comes back shows whether the registry or the folder scan gave the answer.
  const std::string outside =
      make_bundle(root / "opt/Outside.app", {{"CFBundleIdentifier", "com.o"}});
  const std::string system =
      make_bundle(root / "System/Applications/S.app", {{"CFBundleIdentifier", "com.s"}});
  const std::string local =
      make_bundle(root / "Applications/Other.app", {{"CFBundleIdentifier", "com.o"}});

  // Nothing is registered yet, so these answers come from the folder scan alone.
  EXPECT_EQ(ls::application_path_for_identifier("com.s"), system);
  EXPECT_EQ(ls::application_path_for_identifier("com.o"), local);
  EXPECT_EQ(ls::application_path_for_identifier("com.none"), "");
  EXPECT_EQ(ls::application_path_for_identifier(""), "");

  EXPECT_EQ(ls::register_bundle(outside, false), ls::kNoErr);
  EXPECT_EQ(ls::application_path_for_identifier("com.o"), outside);
  EXPECT_EQ(ls::register_bundle(root / "opt/Missing.app", false), ls::kFileNotFoundErr);

  // A registered bundle that went away no longer answers.
  std::filesystem::remove_all(outside);
  // The entry is still in the database, but its folder is gone, so the search goes on to the scan.
  EXPECT_EQ(ls::application_path_for_identifier("com.o"), local);
}

TEST(LaunchServices, UpdateRefreshesTheRecordedIdentifier) {
  kelv::testing::host_root root;
  const std::string bundle = make_bundle(root / "opt/B.app", {{"CFBundleIdentifier", "com.one"}});
  ASSERT_EQ(ls::register_bundle(bundle, false), ls::kNoErr);
  make_bundle(bundle, {{"CFBundleIdentifier", "com.two"}});
  // Registering again without `update` also returns kNoErr, so only the look-up below shows that
  // the old identifier was kept.
  ASSERT_EQ(ls::register_bundle(bundle, false), ls::kNoErr);
  EXPECT_EQ(ls::application_path_for_identifier("com.one"), bundle);
  ASSERT_EQ(ls::register_bundle(bundle, true), ls::kNoErr);
  // The update changed the existing entry instead of adding one. The bundle lies outside the
  // Applications folders, so the scan cannot find it either.
  EXPECT_EQ(ls::application_path_for_identifier("com.one"), "");
  EXPECT_EQ(ls::application_path_for_identifier("com.two"), bundle);
}

TEST(LaunchServices, SchemeHandlersAreSetAndRemoved) {
  kelv::testing::host_root root;
  EXPECT_FALSE(ls::default_handler_for_scheme("kelvt"));
  // Set in mixed case and read in lower case, which shows that both sides fold the scheme.
  EXPECT_EQ(ls::set_default_handler_for_scheme("KelvT", "com.h"), ls::kNoErr);
  EXPECT_EQ(ls::default_handler_for_scheme("kelvt"), "com.h");
  EXPECT_EQ(ls::set_default_handler_for_scheme("kelvt", ls::kNoHandler), ls::kNoErr);
  EXPECT_FALSE(ls::default_handler_for_scheme("kelvt"));
  EXPECT_EQ(ls::set_default_handler_for_scheme("", "com.h"), ls::kLSUnknownErr);
}

TEST(LaunchServices, ConcurrentWritersKeepEveryChangeAndGarbageIsAnEmptyDatabase) {
  kelv::testing::host_root root;
  root.write("var/db/kelv/launchservices.json", "{ not json");
  EXPECT_FALSE(ls::default_handler_for_scheme("a"));
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i) {
    // Each thread does a full load, edit and store. Without the lock two of them could load the
    // same document, and the later store would drop the other's handler. The first one also has to
    // replace the malformed file.
    writers.emplace_back([i] {
      ls::set_default_handler_for_scheme("s" + std::to_string(i), "com." + std::to_string(i));
    });
  }
  for (auto& writer : writers) writer.join();
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(ls::default_handler_for_scheme("s" + std::to_string(i)), "com." + std::to_string(i));
  }
}
