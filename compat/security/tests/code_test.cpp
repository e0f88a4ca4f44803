#include "compat/security/code.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "support/bundles.h"
#include "support/signing.h"

namespace sec = kelv::compat::security;
using kelv::testing::make_bundle;
using kelv::testing::quote;
using kelv::testing::shell_output;
using kelv::testing::signing_fixture;
using kelv::testing::write_file;

namespace {

constexpr char kIdentifier[] = "com.kelv.pilvex.installer";

// The probe program inside a signed bundle, and bundles to check against it.
class CodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    f.make_leaf("installer", "Kelv Installer Signer");
    f.make_leaf("stranger", "Kelv Stranger Signer");
    app = bundle("Probe.app", kIdentifier);
    signing_fixture::expect_ok("mkdir -p " + quote(app + "/Contents/MacOS") + " && cp " +
                               quote(KELV_CODE_PROBE) + " " + quote(app + "/Contents/MacOS/probe"));
    f.codesign(app, "installer");
  }

  std::string bundle(const std::string& name, const std::string& identifier) {
    return make_bundle(f.dir + "/" + name,
                       {{"CFBundleIdentifier", identifier}, {"CFBundleExecutable", "probe"}});
  }

  // The probe's lines: "self <cdhash>", then one status per path.
  std::vector<std::string> probe(const std::vector<std::string>& paths,
                                 const std::string& then = {},
                                 const std::string& requirement = std::string("identifier ") +
                                                                  kIdentifier) {
    std::string command = quote(app + "/Contents/MacOS/probe");
    if (!then.empty()) command += " --then " + quote(then);
    command += " " + quote(requirement);
    for (const auto& path : paths) command += " " + quote(path);
    int status = -1;
    std::istringstream out(shell_output(command, &status));
    EXPECT_EQ(status, 0) << command;
    std::vector<std::string> lines;
    for (std::string line; std::getline(out, line);) lines.push_back(line);
    return lines;
  }

  signing_fixture f{KELV_CODESIGN};
  std::string app;
};

TEST_F(CodeTest, ValidityNeedsTheSignatureTheIdentifierAndTheRunningProgramsSigner) {
  struct Case {
    const char* name;
    const char* identifier;
    const char* leaf;  // "" unsigned
    sec::OSStatus expected;
  };
  const Case cases[] = {
      {"Same.app", kIdentifier, "installer", sec::errSecSuccess},
      {"OtherId.app", "com.other", "installer", sec::errSecCSReqFailed},
      {"Unsigned.app", kIdentifier, "", sec::errSecCSUnsigned},
      {"OtherSigner.app", kIdentifier, "stranger", sec::errSecCSReqFailed},
  };
  std::vector<std::string> paths;
  for (const auto& c : cases) {
    paths.push_back(bundle(c.name, c.identifier));
    write_file(paths.back() + "/Contents/Resources/data", "data");
    if (*c.leaf) f.codesign(paths.back(), c.leaf);
  }
  // An Info.plist changed after signing breaks the signature, whatever it says.
  const std::string changed = bundle("Changed.app", kIdentifier);
  f.codesign(changed, "installer");
  write_file(changed + "/Contents/Info.plist",
             kelv::testing::info_plist({{"CFBundleIdentifier", kIdentifier}, {"X", "y"}}));
  paths.push_back(changed);
  paths.push_back(f.dir + "/Missing.app");

  const auto lines = probe(paths);
  ASSERT_EQ(lines.size(), paths.size() + 1);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(lines[i + 1], std::to_string(cases[i].expected)) << cases[i].name;
  }
  EXPECT_EQ(lines[std::size(cases) + 1], std::to_string(sec::errSecCSSignatureFailed));
  EXPECT_EQ(lines[std::size(cases) + 2], std::to_string(sec::errSecCSStaticCodeNotFound));

  // Any other requirement form is refused before anything is checked.
  sec::SecRequirementRef requirement = nullptr;
  EXPECT_EQ(sec::SecRequirementCreateWithString("anchor apple", 0, &requirement),
            sec::errSecCSReqInvalid);
}

TEST_F(CodeTest, SelfIsTheStartUpCodeDirectoryOfTheBundle) {
  const std::string expected = shell_output(
      "cd " + quote(app) +
      " && find . -path ./Contents/_CodeSignature -prune -o -type f -printf '%P\\n' | LC_ALL=C "
      "sort | while IFS= read -r p; do sha256sum \"$p\"; done | sha256sum | cut -c1-64");
  const std::string copy = f.dir + "/Copy.app";
  signing_fixture::expect_ok("cp -R " + quote(app) + " " + quote(copy));

  // Changed after start-up: the copy (taken afterwards) no longer matches what started, while
  // the running program keeps its start-up picture.
  const auto lines = probe({copy}, "echo x >> " + quote(app + "/Contents/Resources/late") +
                                       " && cp -R " + quote(app) + "/. " + quote(copy));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "self " + expected.substr(0, 64));
  EXPECT_EQ(lines[1], std::to_string(sec::errSecCSSignatureFailed));
}

TEST_F(CodeTest, APlainProgramRemovedSinceItStartedHasNoSelf) {
  // What is left at the program's path, or beside it under the name the kernel gives a removed
  // file, is not the running program: neither may answer for it.
  struct Case {
    const char* name;
    const char* then;  // run by the program before it asks for itself; $P is its path
    int status;        // 0: self found; 3: no self
  };
  const Case cases[] = {
      {"still there", "true", 0},
      {"replaced by a copy", "cp \"$P\" \"$P.new\" && mv \"$P.new\" \"$P\"", 3},
      {"removed, a copy under the marked name",
       "cp \"$P\" \"$P (deleted)\" && cp \"$P.sig\" \"$P (deleted).sig\" && rm \"$P\"", 3},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string plain = f.dir + "/plain-" + std::to_string(index++);
    signing_fixture::expect_ok("cp " + quote(KELV_CODE_PROBE) + " " + quote(plain));
    f.codesign(plain, "installer");
    int status = -1;
    shell_output("P=" + quote(plain) + " " + quote(plain) + " --late --then " + quote(c.then) +
                     " " + quote(std::string("identifier ") + kIdentifier) + " >/dev/null",
                 &status);
    EXPECT_EQ(status, c.status);
  }
}

}  // namespace
