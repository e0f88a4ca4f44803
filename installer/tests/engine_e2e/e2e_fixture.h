#pragma once
// A host root laid out as a Mac's (Applications, Library/{LaunchAgents, LaunchDaemons (each
// with another vendor's job), Application Support, Extensions}, Users/Shared and tmp 1777,
// var/root; `nobody` at the console), the test authority's leaves "installer" (the suite's signer)
// and "stranger", a copy of the engine host signed by "installer" (once per program run), and
// kelv-launchd serving the root in the test process. The host runs with the launchctl,
// kextload/kextunload and open stand-ins. Needs root: SetUp skips the test otherwise.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "dalvo/paths.h"
#include "installer/tests/helper/signed_host.h"
#include "support/files.h"
#include "support/job_daemon.h"
#include "support/require.h"
#include "support/shell.h"
#include "support/signing.h"

namespace kelv::installer::testing {

namespace stdfs = std::filesystem;

class engine_e2e : public ::testing::Test {
 protected:
  void SetUp() override {
    KELV_REQUIRE(kelv::testing::needs::root());
    m_signing = std::make_unique<kelv::testing::signing_fixture>(KELV_CODESIGN);
    signing().make_leaf("installer", "Kelv Installer Signer");
    signing().make_leaf("stranger", "Kelv Other Signer");
    root = signing().root;
    ::chmod(root.c_str(), 0755);
    for (const char* folder :
         {"Applications", "Library/LaunchAgents", "Library/LaunchDaemons",
          "Library/Application Support", "Library/Extensions", "Users/Shared", "tmp", "var/root"}) {
      kelv::testing::make_folders(root + "/" + folder);
    }
    // Other vendors' jobs: launchd's folders are never empty on a Mac.
    for (const char* folder : {"/Library/LaunchAgents/", "/Library/LaunchDaemons/"}) {
      kelv::testing::write_file(root + folder + "com.other.vendor.plist",
                                "<plist><dict><key>Label</key><string>com.other.vendor</string>"
                                "</dict></plist>\n");
    }
    ::chmod((root + "/Users/Shared").c_str(), 01777);
    ::chmod((root + "/tmp").c_str(), 01777);
    kelv::testing::write_file(root + "/etc/kelv/host.json", R"({"console_user": "nobody"})");
    host = signing().signed_once(KELV_ENGINE_HOST, "engine_host", "installer");
    m_daemon = std::make_unique<kelv::testing::job_daemon>(std::chrono::milliseconds(500));
    ASSERT_TRUE(m_daemon->listening());
  }
  void TearDown() override {
    m_daemon.reset();
    m_signing.reset();
  }

  kelv::testing::signing_fixture& signing() { return *m_signing; }

  // A copy of the demo program (it records its argv) at `path`, signed by `leaf`.
  void demo(const std::string& path, const std::string& leaf = "installer") {
    kelv::testing::make_folders(stdfs::path(path).parent_path());
    stdfs::copy_file(KELV_DEMO_CORE_INSTALLER, path, stdfs::copy_options::overwrite_existing);
    ::chmod(path.c_str(), 0755);
    if (!leaf.empty()) signing().codesign(path, leaf);
  }

  // The host's run with the stand-in tools; its answer is the last thing it prints.
  host_run run(std::vector<std::string> arguments) {
    return run_host(host, with_tools(std::move(arguments)), {}, "result=");
  }
  // The host's arguments for a run with the stand-in tools.
  static std::vector<std::string> with_tools(std::vector<std::string> arguments) {
    const std::vector<std::string> tools = {
        "--tool", "/bin/launchctl",   KELV_LAUNCHCTL,  "--tool", "/sbin/kextload", KELV_KEXTLOAD,
        "--tool", "/sbin/kextunload", KELV_KEXTUNLOAD, "--tool", "/usr/bin/open",  KELV_OPEN_TOOL};
    arguments.insert(arguments.begin(), tools.begin(), tools.end());
    return arguments;
  }

  // JSON lines of a log file below the root, oldest first.
  std::vector<nlohmann::json> json_lines(const std::string& relative) const {
    std::vector<nlohmann::json> lines;
    const std::string text = kelv::testing::read_file(root + "/" + relative);
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(nlohmann::json::parse(text.substr(start, end - start)));
    }
    return lines;
  }
  // kelv-launchd's journal as "<op> <first argument> <outcome>" lines, machine paths with the
  // root as "@ROOT@".
  std::vector<std::string> journal() const {
    std::vector<std::string> found;
    for (const auto& line : json_lines("var/log/kelv-launchd.log")) {
      std::string text = line["op"].get<std::string>();
      for (const char* key : {"domain", "plist", "path", "label", "target"}) {
        if (line["arguments"].contains(key))
          text += " " + line["arguments"][key].get<std::string>();
      }
      text += " " + (line["outcome"].is_string() ? line["outcome"].get<std::string>()
                                                 : line["outcome"].dump());
      found.push_back(rooted(text));
    }
    return found;
  }
  // `text` with every occurrence of the root as "@ROOT@".
  std::string rooted(std::string text) const {
    for (std::size_t at; (at = text.find(root)) != std::string::npos;) {
      text.replace(at, root.size(), "@ROOT@");
    }
    return text;
  }

  // The saved installation record as JSON with the root as "@ROOT@", file and folder lists sorted
  // (their order follows the folder walk), and each file's digest, once checked to be that of its
  // path text, as "sha256(path)".
  nlohmann::json normalised_record() const {
    auto record = nlohmann::json::parse(
        kelv::testing::read_file(kelv::configuration::paths::pipeline_installation_file()));
    if (record.contains("files")) {
      for (auto& file : record["files"]) {
        const std::string path = file["path"];
        EXPECT_EQ(file["sha256"], kelv::testing::shell("printf '%s' " + kelv::testing::quote(path) +
                                                       " | sha256sum | cut -d' ' -f1"))
            << path;
        file["sha256"] = "sha256(path)";
      }
    }
    record = nlohmann::json::parse(rooted(record.dump()));
    for (const char* list : {"files", "folders"}) {
      if (!record.contains(list)) continue;
      auto& entries = record[list];
      std::sort(
          entries.begin(), entries.end(),
          [](const nlohmann::json& a, const nlohmann::json& b) { return a.dump() < b.dump(); });
    }
    return record;
  }
  // The golden file's JSON.
  static nlohmann::json golden(const std::string& name) {
    return nlohmann::json::parse(kelv::testing::read_file(
        std::string(KELV_SOURCE_DIR) + "/installer/tests/engine_e2e/golden/" + name));
  }

  std::string root;
  std::string host;

 private:
  std::unique_ptr<kelv::testing::signing_fixture> m_signing;
  std::unique_ptr<kelv::testing::job_daemon> m_daemon;
};

}  // namespace kelv::installer::testing
