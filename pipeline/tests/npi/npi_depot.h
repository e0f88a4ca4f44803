#pragma once
// A supported-devices depot made at test time: plain parts written as given, packed parts and
// thumbnails made by the pipeline fixture tool, and a storage that knows the keys it was given.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../capsule/key_storage.h"
#include "storage/pipeline_storage.h"
#include "support/files.h"
#include "support/scratch.h"
#include "support/shell.h"

namespace kelv::pipeline::testing {

using kelv::testing::quote;

class npi_depot {
 public:
  npi_depot() : m_storage(std::make_shared<key_storage>()) {}

  std::string folder() const { return m_scratch / "depot"; }
  std::string source(const std::string& name) const { return m_scratch / ("sources/" + name); }
  std::string path(const std::string& relative) const { return folder() + "/" + relative; }
  std::shared_ptr<key_storage> storage() const { return m_storage; }

  static std::string uri(const std::string& relative) {
    return "pipeline://kelvpilvex/" + relative;
  }

  // A plain file of the depot.
  void plain(const std::string& relative, const std::string& text) const {
    kelv::testing::write_file(path(relative), text);
  }

  // The root file listing the given parts (already JSON values).
  void root(const std::string& files_json) const {
    plain("data/devices.json", R"({"files":)" + files_json + "}");
  }

  // The text packed (and encrypted with key `key_name`, made on first use; none when empty) at
  // `relative`; the plain text stays under source(relative). With `store_key` false the key is
  // made but the storage does not know it.
  void packed(const std::string& relative, const std::string& text, const std::string& key_name,
              bool store_key = true) {
    kelv::testing::write_file(source(relative), text);
    kelv::testing::make_folders(std::filesystem::path(path(relative)).parent_path().string());
    std::string arguments =
        "--xz --in " + quote(source(relative)) + " --out " + quote(path(relative));
    if (!key_name.empty()) arguments += " --key " + quote(key_file(key_name, store_key));
    run("packed " + arguments);
  }

  struct part {
    std::string relative;
    std::string text;
    bool packed = false;
  };
  // The whole depot in one call of the fixture tool's `npi` command: the root listing `parts` in
  // order (packed ones encrypted with key `key_name`, made and stored on first use) and packed
  // `thumbnails` (relative path to content); every plain text stays under source(relative).
  void forge(const std::vector<part>& parts, const std::map<std::string, std::string>& thumbnails,
             const std::string& key_name) {
    std::string arguments =
        "npi --out " + quote(folder()) + " --key " + quote(key_file(key_name, true));
    for (const auto& each : parts) {
      kelv::testing::write_file(source(each.relative), each.text);
      arguments += (each.packed ? " --packed-part " : " --part ") + quote(each.relative) + " " +
                   quote(source(each.relative));
    }
    for (const auto& [relative, content] : thumbnails) {
      kelv::testing::write_file(source(relative), content);
      arguments += " --thumbnail " + quote(relative) + " " + quote(source(relative));
    }
    run(arguments);
  }

 private:
  std::string key_file(const std::string& name, bool store) {
    const std::string file = m_scratch / ("keys/" + name + ".json");
    if (!std::filesystem::exists(file)) {
      kelv::testing::make_folders(m_scratch / "keys");
      run("key --name " + quote(name) + " --out " + quote(file));
    }
    if (store) m_storage->add_key_file(file);
    return file;
  }

  static void run(const std::string& arguments) {
    const std::string command =
        "/usr/bin/python3 " +
        quote(std::string(KELV_SOURCE_DIR) + "/pipeline/tests/fixtures/pipeline_fixture.py") + " " +
        arguments;
    int status = -1;
    const std::string output = kelv::testing::shell_output(command + " 2>&1", &status);
    ASSERT_EQ(status, 0) << command << "\n" << output;
  }

  kelv::testing::scratch_dir m_scratch;
  std::shared_ptr<key_storage> m_storage;
};

}  // namespace kelv::pipeline::testing
