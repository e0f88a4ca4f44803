// A host root at a folder of the test's own, inside a scratch root: the folder stays, and the
// outer root with its facts comes back.
#include "support/host_root.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "compat/core/host_facts.h"
#include "support/scratch.h"

namespace kelv::testing {
namespace {

std::string current_root() {
  const char* root = std::getenv("KELV_HOST_ROOT");
  return root ? root : "(unset)";
}

TEST(HostRoot, AFolderOfTheTestsOwnIsKeptAndTheOuterRootComesBack) {
  host_root outer(R"({"console_user": "outer"})");
  scratch_dir dir;
  const std::string folder = dir / "a \"root\" $(x)";
  {
    host_root inner(host_root::at{folder}, R"({"console_user": "inner"})");
    EXPECT_EQ(current_root(), folder);
    EXPECT_EQ(inner / "etc", folder + "/etc");
    EXPECT_EQ(kelv::compat::host_facts().console_user, "inner");
  }
  EXPECT_EQ(current_root(), outer.path());
  EXPECT_EQ(kelv::compat::host_facts().console_user, "outer");
  EXPECT_TRUE(std::filesystem::exists(folder + "/etc/kelv/host.json"));
}

}  // namespace
}  // namespace kelv::testing
