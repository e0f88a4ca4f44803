/*
 * Builds the configuration, the protocol messages and the folder access that the storage tests
 * share. A test derives from file_store_test and gets a store from make, or from prepared when the
 * files on disk are to be loaded first. It drives that store and looks at the outcome through
 * file, mode_of and logged, while put plants content for the store to find. Stores of one test
 * share one folder, so a second store shows what the first one left on disk.
 */
#pragma once
// A file store over its own updater storage folder under a fresh host root, with the log captured.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "dalvo/paths.h"
#include "kelv/common_protocol/updates.pb.h"
#include "pipeline_configuration.h"
#include "storage/pipeline_file_storage.h"
#include "support/files.h"
#include "support/host_root.h"
#include "support/log_capture.h"

namespace kelv::pipeline::testing {

namespace updates = kelv::protocol::updates;

inline std::shared_ptr<pipeline_configuration> make_configuration(
    const std::string& folder, std::vector<std::string> allowed = {"allowed.example"}) {
  // The default host, name and password given here are the values the channel tests expect
  // whenever a store falls back.
  return std::make_shared<pipeline_configuration>(
      folder, "app", "default.example", "public", "default-password", "12.0.0", "", "", allowed,
      pipeline_feature_flags{}, std::weak_ptr<ireporting_handler>{}, false, nullptr);
}

inline updates::Depot depot(const std::string& name, updates::Depot::State state,
                            std::vector<std::string> depends_on = {}) {
  updates::Depot result;
  result.set_name(name);
  result.set_state(state);
  for (const auto& other : depends_on) result.add_depends_on(other);
  return result;
}

inline updates::Depository depository(const std::string& build_id,
                                      std::vector<updates::Depot> depots) {
  updates::Depository result;
  result.set_build_id(build_id);
  result.set_version("1.0");
  for (auto& one : depots) *result.add_depots() = one;
  return result;
}

// Uses lstat, so a link is reported by its own mode and not by its target's. A path that cannot be
// read gives 0, which fails a comparison with a mode such as 0600.
inline unsigned mode_of(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return 0;
  return status.st_mode & 07777;
}

class file_store_test : public ::testing::Test {
 protected:
  std::shared_ptr<pipeline_file_storage> make(std::vector<std::string> allowed = {
                                                  "allowed.example"}) {
    return std::make_shared<pipeline_file_storage>(make_configuration(folder, std::move(allowed)));
  }
  std::shared_ptr<pipeline_file_storage> prepared() {
    auto store = make();
    store->prepare();
    return store;
  }
  std::string path(const std::string& name) const { return folder + "/" + name; }
  std::string file(const std::string& name) const { return kelv::testing::read_file(path(name)); }
  void put(const std::string& name, const std::string& text) const {
    kelv::testing::write_file(path(name), text);
  }
  // Whether the captured log holds `text` (records without a final line feed run together).
  bool logged(const std::string& text) const {
    // The line feed added after each captured line lets a searched text that ends in one match.
    std::string all;
    for (const auto& line : log.lines()) all += line + "\n";
    return all.find(text) != std::string::npos;
  }

  kelv::testing::host_root root;
  kelv::testing::log_capture log;
  // Must stay below root: members are initialised in order of declaration, and the folder has to
  // be worked out under the fresh root.
  const std::string folder = kelv::configuration::paths::updater_storage_directory();
};

}  // namespace kelv::pipeline::testing
