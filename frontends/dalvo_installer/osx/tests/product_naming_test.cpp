/*
 * Compares the product's names and install paths with fixed texts placed below a temporary host
 * root. The per-user folder depends on the effective user, so the expected home is worked out for
 * whoever runs the test. A second test asks again as nobody, to show that the home follows the
 * switch of user.
 */
#include "ProductNaming.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <string>

#include "support/host_root.h"
#include "support/nobody.h"
#include "support/require.h"

namespace {

std::string userName() {
  const passwd* entry = ::getpwuid(::geteuid());
  // Without a passwd entry the name is empty, and the expected home becomes just /Users/ below the
  // root.
  return entry != nullptr ? entry->pw_name : "";
}

TEST(ProductNamingTest, NamesAndLocationsUnderTheHostRoot) {
  kelv::testing::host_root root;
  const std::string r = root.path();
  const std::string home = ::geteuid() == 0 ? r + "/var/root" : r + "/Users/" + userName();
  EXPECT_EQ(Paths::dalvoApplicationPath(), r + "/Applications/kelvpilvex.app");
  EXPECT_EQ(Paths::frontEndDalvoPath(), home + "/Library/Application Support/KelvPilvex/");
  EXPECT_EQ(Paths::dalvoApplicationSupportPath(), Paths::frontEndDalvoPath());
  EXPECT_EQ(Paths::sharedDalvoPath(), r + "/Users/Shared/KelvPilvex/");
  EXPECT_EQ(Paths::kelvTessovApplicationInfoPath(),
            r + "/Applications/Kelv Tessov.app/Contents/Info.plist");
  EXPECT_EQ(Paths::frontEndBundleId(), "com.kelv.pilvex");
  EXPECT_EQ(Paths::frontEndExecutableName(), "kelvpilvex");
  EXPECT_EQ(Paths::backEndExecutableName(), "kelvpilvex_agent");
  EXPECT_EQ(Paths::updaterExecutableName(), "kelvpilvex_updater");
  EXPECT_EQ(ProductNaming::InternalName(), "kelvpilvex");
}

TEST(ProductNamingTest, TheHomeIsThatOfTheUserTheProcessRunsAs) {
  KELV_REQUIRE(kelv::testing::needs::root());
  kelv::testing::host_root root;
  const std::string expected =
      root.path() + "/Users/nobody/Library/Application Support/KelvPilvex/";
  EXPECT_EQ(kelv::testing::run_as_nobody([&]() {
              // The comparison happens inside the call, while the process runs as nobody; its
              // result comes back as a code, 0 when both paths match.
              return Paths::frontEndDalvoPath() == expected &&
                             Paths::dalvoApplicationSupportPath() == expected
                         ? 0
                         : 1;
            }),
            0);
}

}  // namespace
