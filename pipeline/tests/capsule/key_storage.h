#pragma once
// A read-only storage that only knows access keys, read from the fixture tool's key files. Every
// other query throws: the capsule reader asks for keys alone.

#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "capsule/fuzz/capsule_input.h"
#include "kelv/common_protocol/updates.pb.h"
#include "storage/pipeline_storage.h"

namespace kelv::pipeline::testing {

class key_storage : public kelv::pipeline::fuzzing::key_only_storage {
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

 private:
  std::map<std::string, Key> m_keys;
};

}  // namespace kelv::pipeline::testing
