#pragma once
// The build the installer's whole runs download: build "200" version "2.0", made by the fixture
// forge and signed with the development pipeline key, offered by the update document of the
// suite's channel. Its required depot "core" holds the demo core installer (signed with the
// leaf `leaf` of `signing`) and a manifest that names it; further required depots are folders
// below `sources` that `prepare` may fill.
//
//   kelv::testing::served_build_request build;
//   build.options = "--stored-xz";
//   kelv::testing::forge_served_build(signing, "installer", sources, served, build);
//
// Needs KELV_DEMO_CORE_INSTALLER, KELV_ENCRYPTION_PRIVATE_KEYS and KELV_SOURCE_DIR; fails the test
// (fatally) when the forge does.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/shell.h"
#include "support/signing.h"

namespace kelv::testing {

// The folder of the served tree that holds the update and details documents.
inline constexpr const char* kSuiteChannel = "/pipeline/v2/update/pilvex3/osx/public";

struct served_build_request {
  // The core installer's arguments in its manifest, a JSON list.
  std::string arguments = "[]";
  // Shell commands run first, from any folder (for files of the depots).
  std::string prepare;
  // Required depots besides "core": folders of these names below `sources`.
  std::vector<std::string> depots;
  // Further options of the forge's build command, and its environment.
  std::string options;
  std::string environment;
};

inline void forge_served_build(signing_fixture& signing, const std::string& leaf,
                               const std::string& sources, const std::string& served,
                               const served_build_request& request) {
  const std::string core = sources + "/core";
  make_folders(core);
  write_file(core + "/manifest.json",
             R"({"installer": {"installer": {"executable": "{depot}/kelv-demo-core-installer", )"
             R"("arguments": )" +
                 request.arguments + "}}}");
  const std::string program = core + "/kelv-demo-core-installer";
  std::filesystem::copy_file(KELV_DEMO_CORE_INSTALLER, program);
  ::chmod(program.c_str(), 0755);
  signing.codesign(program, leaf);

  const std::string forge =
      "/usr/bin/python3 " +
      quote(std::string(KELV_SOURCE_DIR) + "/pipeline/tests/fixtures/pipeline_fixture.py");
  std::string depots = " --depot core " + quote(core) + " --required core";
  for (const std::string& name : request.depots) {
    depots += " --depot " + name + " " + quote(sources + "/" + name) + " --required " + name;
  }
  const std::string channel = served + kSuiteChannel;
  std::string command = request.prepare.empty() ? "" : request.prepare + " && ";
  command += request.environment + " " + forge + " build " + request.options + " --out " +
             quote(served) + " --build-id 200 --version 2.0 --key " +
             quote(std::string(KELV_ENCRYPTION_PRIVATE_KEYS) + "/pilvex/private.pem") + depots +
             " && mkdir -p " + quote(channel) + " && mv " + quote(served + "/details.json") + " " +
             quote(channel + "/details.json") + " && " + forge + " update --out " +
             quote(channel + "/update.json") + " --build-id 200 --version 2.0";
  int status = -1;
  const std::string output = shell_output("(" + command + ") 2>&1", &status);
  ASSERT_EQ(status, 0) << output;
}

}  // namespace kelv::testing
