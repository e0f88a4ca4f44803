// The process-wide OpenSSL set-up, seen from a child that makes it as a program's main does.
#include <gtest/gtest.h>

#include <string>

#include "support/environment.h"
#include "support/files.h"
#include "support/scratch.h"
#include "support/shell.h"

namespace {

// A configuration that makes every algorithm fetch ask for a FIPS provider, which is not loaded:
// a process that reads it cannot fetch SHA-256.
constexpr const char* kFipsOnlyConfig =
    "openssl_conf = openssl_init\n"
    "[openssl_init]\n"
    "alg_section = evp_properties\n"
    "[evp_properties]\n"
    "default_properties = fips=yes\n";

std::string runChild(const std::string& mode) {
  int status = -1;
  const std::string output =
      kelv::testing::shell_output(kelv::testing::quote(KELV_OPENSSL_CHILD) + " " + mode, &status);
  EXPECT_EQ(status, 0) << output;
  return output;
}

TEST(OpenSSLInitTest, EmptiesOpensslDirForItselfAndItsChildren) {
  kelv::testing::scoped_environment dir("OPENSSLDIR", "/etc/ssl");
  const std::string output = runChild("init");
  EXPECT_NE(output.find("own=\n"), std::string::npos) << output;
  EXPECT_NE(output.find("child:OPENSSLDIR=\n"), std::string::npos) << output;
  EXPECT_NE(output.find("secure_heap=1\n"), std::string::npos) << output;
}

TEST(OpenSSLInitTest, IgnoresTheConfigurationFile) {
  kelv::testing::scratch_dir dir;
  const std::string config = dir / "fips.cnf";
  kelv::testing::write_file(config, kFipsOnlyConfig);
  kelv::testing::scoped_environment conf("OPENSSL_CONF", config);
  // The same file does bite a process that loads it.
  EXPECT_NE(runChild("config").find("sha256=0\n"), std::string::npos);
  EXPECT_NE(runChild("init").find("sha256=1\n"), std::string::npos);
}

}  // namespace
