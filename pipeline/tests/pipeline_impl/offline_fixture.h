#pragma once
// Offline builds made by `pipeline_fixture.py offline` (capsules "<depot>.depot", "offline.json"
// with embedded keys, "depots.zip" by `zip -r`), unpacked by `/usr/bin/unzip` into the private
// temporary folder as the installer does, and an engine over an empty store whose channel points
// at the test server.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "depot_road_fixture.h"
#include "filesystem/operations.h"
#include "pipeline_impl/pipeline_impl_builder.h"
#include "support/files.h"
#include "support/shell.h"

namespace kelv::pipeline::testing {

constexpr char kOfflineGroup[] = "6f1c2b1e-0000-4000-8000-000000000001";

struct offline_build {
  std::string dir;  // the forge's output: offline/, depots.zip, build/
  std::string build_id;
  nlohmann::json document;  // offline.json

  std::string folder() const { return dir + "/offline"; }
  std::string archive() const { return dir + "/depots.zip"; }
  std::string capsule(const std::string& name) const { return folder() + "/" + name + ".depot"; }
  std::string mac(const std::string& name) const {
    for (const auto& d : document["depots"]) {
      if (d["name"] == name) return d["mac"];
    }
    throw std::out_of_range(name);
  }
  // Rewrites offline.json after `edit` changed the document, and zips the folder again.
  template <typename Edit>
  void rewrite(Edit&& edit) {
    edit(document);
    kelv::testing::write_file(folder() + "/offline.json", document.dump());
    rezip();
  }
  void rezip() const {
    forge_run("rm -f " + kelv::testing::quote(archive()) + " && cd " +
              kelv::testing::quote(folder()) + " && zip -q -r " + kelv::testing::quote(archive()) +
              " .");
  }
};

class offline_test : public depot_road_test {
 protected:
  void SetUp() override { serve(); }

  // Source trees "<src>/<name>" with a few files each.
  void make_sources(const std::vector<std::string>& names) {
    for (const auto& name : names) {
      make_tree(src + "/" + name,
                {{"readme.txt", "depot " + name + "\n"}, {"sub/data.bin", noise(3000, name[0])}});
    }
  }

  offline_build forge(const std::string& build_id, const std::vector<std::string>& names,
                      const std::string& extra = "") {
    const std::string out = work.path() + "/offline-" + build_id + "-" + std::to_string(++forged);
    std::string arguments = "offline --build-id " + build_id + " --version 1." + build_id +
                            " --key " + quote(key.private_pem) + " --access-key " +
                            quote(access_key) + " --access-group " + kOfflineGroup;
    for (const auto& name : names) arguments += " --depot " + name + " " + quote(src + "/" + name);
    forge_once(out, arguments + " " + extra);
    offline_build made{out, build_id, {}};
    made.document =
        nlohmann::json::parse(kelv::testing::read_file(made.folder() + "/offline.json"));
    return made;
  }

  // The archive unpacked as the installer does: `/usr/bin/unzip -o` into a new folder of the
  // private temporary folder.
  std::string unzip(const offline_build& build) {
    const std::string target =
        kelv::filesystem::temp_directory_path().string() + "/offline-" + std::to_string(++forged);
    forge_run("mkdir -m 0700 " + quote(target) + " && /usr/bin/unzip -q -o " +
              quote(build.archive()) + " -d " + quote(target));
    return target;
  }

  // An engine over the store (empty unless filled before), the channel on the test server.
  std::shared_ptr<pipeline_impl> offline_engine(pipeline_feature_flags flags = {}) {
    return build_engine(open_store(flags));
  }

  std::string cache_entry(const std::string& mac) const { return store + "/cache/" + mac; }
  std::string sha256(const std::string& file) const {
    return kelv::testing::shell("sha256sum " + quote(file) + " | cut -d' ' -f1");
  }
  bool exists(const std::string& path) const {
    std::error_code ignored;
    return std::filesystem::exists(std::filesystem::symlink_status(path, ignored));
  }
  std::size_t requests_under(const std::string& prefix) const {
    std::size_t count = 0;
    for (const auto& entry : server->requests()) {
      if (entry.value("target", "").rfind(prefix, 0) == 0) ++count;
    }
    return count;
  }
  bool logged(const std::string& text) const {
    for (const auto& line : log.lines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  int forged = 0;
};

}  // namespace kelv::pipeline::testing
