/*
 * Runs the built tool through the shell and compares its answer with what lsblk reports, so the
 * test holds whether or not the machine's root is encrypted.
 */
#include "compat/fdesetup/fdesetup.h"

#include <gtest/gtest.h>

#include <string>

#include "support/shell.h"

namespace {

using kelv::testing::quote;
using kelv::testing::shell_output;

TEST(FdesetupTest, StatusAgreesWithTheBlockDeviceStack) {
  int status = -1;
  const std::string answer = shell_output(quote(KELV_FDESETUP_TOOL) + " status", &status);
  EXPECT_EQ(status, 0);
  int crypt = -1;
  // The -s option lists the devices beneath the source, and grep exits 0 only when a whole line is
  // "crypt".
  shell_output("lsblk -nso TYPE \"$(findmnt -nvo SOURCE /)\" 2>/dev/null | grep -qx crypt", &crypt);
  EXPECT_EQ(answer, crypt == 0 ? "FileVault is On.\n" : "FileVault is Off.\n");
  EXPECT_EQ(kelv::compat::fdesetup::root_on_encrypted_mapping(), crypt == 0);
}

TEST(FdesetupTest, AnythingButStatusIsAUsageError) {
  for (const std::string arguments : {"list", "", "status extra", "Status"}) {
    int status = -1;
    const std::string out =
        shell_output(quote(KELV_FDESETUP_TOOL) + " " + arguments + " 2>&1", &status);
    EXPECT_EQ(status, 1) << arguments;
    EXPECT_EQ(out, "Usage: fdesetup status\n") << arguments;
  }
}

}  // namespace
