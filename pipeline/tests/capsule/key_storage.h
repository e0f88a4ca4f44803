#pragma once
// A read-only storage that only knows access keys, read from the fixture tool's key files. Every
// other query throws: the capsule reader asks for keys alone.

#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "kelv/common_protocol/updates.pb.h"
#include "storage/pipeline_storage.h"

namespace kelv::pipeline::testing {

class key_storage : public pipeline_read_only_storage {
 public:
  // Adds the key of a `pipeline_fixture.py key` file.
  void add_key_file(const std::string& path) {
    std::ifstream in(path);
    const nlohmann::json key = nlohmann::json::parse(in);
    Key k;
    k.set_name(key.at("name").get<std::string>());
    k.set_version(key.at("version").get<std::uint32_t>());
    k.set_key(key.at("key").get<std::string>());
    m_keys[k.name()] = k;
  }

  Key get_key(const std::string& name) override {
    const auto found = m_keys.find(name);
    if (found == m_keys.end()) throw key_not_found(name);
    return found->second;
  }

  void prepare() override {}
  DepositoryInfo depository_info(DepotUsage) override { throw unused(); }
  Depository find_depository(const std::string&) override { throw unused(); }
  Depository find_depository(DepotUsage) override { throw unused(); }
  Depot find_depot(const std::string&, const std::string&) override { throw unused(); }
  DepotList list_depots(const std::string&, bool) override { throw unused(); }
  DepotList list_depots(const std::string&, DepotState, bool) override { throw unused(); }
  std::vector<Depot> get_depots(const std::string&) override { throw unused(); }
  std::vector<Depot> get_depots(const std::string&, DepotState) override { throw unused(); }
  DepotState get_depot_state(const std::string&, const std::string&) override { throw unused(); }
  DepotInfo get_depot_info(const std::string&, const std::string&, bool) override {
    throw unused();
  }
  Channel get_channel_configuration() override { throw unused(); }
  PeriodicCheck get_periodic_check_configuration() override { throw unused(); }
  std::string build_id(DepotUsage) override { throw unused(); }
  std::string region(DepotUsage) override { throw unused(); }
  bool is_local_depository_installed(const kelv::filesystem::path&) override { throw unused(); }
  bool is_local_depository_version_higher(const kelv::filesystem::path&) override {
    throw unused();
  }
  bool are_keys_json_missing() override { return m_keys.empty(); }

 private:
  static std::logic_error unused() { return std::logic_error("not a key query"); }

  std::map<std::string, Key> m_keys;
};

}  // namespace kelv::pipeline::testing
