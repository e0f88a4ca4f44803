/*
 * Runs open_checked_program over a table of paths and rule sets, and compares both whether a
 * program is opened and the exact sentence given for a refusal. The files are made in a scratch
 * folder, apart from /bin/true, which the system must provide. Expectations depend in one case on
 * whether the test runs as root.
 */
#include "api/checked_program.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "support/files.h"
#include "support/scratch.h"

namespace {

using kelv::api::checked_program_rules;

// The test program itself is not signed, so no file passes the signer check here: a program
// taken is one the rules let through before it, and every other refusal is the one it names.
TEST(CheckedProgram, EachRuleRefusesWithItsOwnSentence) {
  kelv::testing::scratch_dir scratch;
  const std::string missing = scratch / "missing";
  const std::string link = scratch / "link";
  // The target is a program the same rules accept below, so the refusal can come only from the
  // link.
  std::filesystem::create_symlink("/bin/true", link);
  // The mode is set with chmod because the umask could strip the group's write bit at creation.
  const std::string shared = scratch / "shared";
  kelv::testing::write_file(shared, "#!/bin/sh\n");
  ::chmod(shared.c_str(), 0775);
  const std::string own = scratch / "own";
  kelv::testing::write_file(own, "#!/bin/sh\n");
  ::chmod(own.c_str(), 0755);
  // Resolved first, since /bin/true may itself be a link and would then be refused as one.
  const std::string tool = std::filesystem::canonical("/bin/true").string();
  const bool root = ::geteuid() == 0;

  checked_program_rules plain;
  plain.signer_name = "the tests' signer";
  checked_program_rules as_root = plain;
  as_root.owner_only_as_root = true;
  checked_program_rules system = plain;
  system.system_program_unsigned = true;
  const std::string not_owned = " is not owned by root or is writable by others";
  const std::string not_signed = " is not signed by the tests' signer";
  struct Case {
    const char* name;
    std::string path;
    checked_program_rules rules;
    std::string why;  // "" when taken
  };
  const Case cases[] = {
      {"missing", missing, plain, missing + " cannot be opened: No such file or directory"},
      {"a link, even to a system tool", link, system,
       link + " cannot be opened: Too many levels of symbolic links"},
      {"a folder", scratch.path(), plain, scratch.path() + " is not a regular file"},
      {"group-writable", shared, plain, shared + not_owned},
      {"group-writable, owner checked as root only", shared, as_root,
       shared + (root ? not_owned : not_signed)},
      {"a system tool", tool, system, ""},
      {"a system tool, no exemption", tool, plain, tool + not_signed},
      {"root's file in a folder others may write", own,
       [&] {
         // Both relaxations are on, yet the signer's sentence is expected: being 0755 gets the
         // file past the owner rule for root and other users alike, but does not make it a system
         // program.
         checked_program_rules rules = system;
         rules.owner_only_as_root = true;
         return rules;
       }(),
       own + not_signed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A marker value, so that a success which still writes to the reason is noticed.
    std::string why = "untouched";
    const kelv::compat::unique_fd program = kelv::api::open_checked_program(c.path, c.rules, &why);
    EXPECT_EQ(static_cast<bool>(program), c.why.empty());
    EXPECT_EQ(why, c.why.empty() ? "untouched" : c.why);
  }
}

}  // namespace
