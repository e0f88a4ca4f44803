// Unpacks a capsule as the engine does, for timing and peak-memory runs by hand:
//
//   capsule_unpack_tool CAPSULE DESTINATION [KEY.json]
//
// KEY.json is an access key as the pipeline fixture tool writes it ({"name", "version", "key"}).

#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "capsule/fuzz/capsule_input.h"
#include "capsule/iceberg_capsule.h"

namespace {

class file_key_storage : public kelv::pipeline::fuzzing::key_only_storage {
 public:
  explicit file_key_storage(const std::string& path) {
    std::ifstream in(path);
    const nlohmann::json key = nlohmann::json::parse(in);
    m_key.set_name(key.at("name").get<std::string>());
    m_key.set_version(key.at("version").get<std::uint32_t>());
    m_key.set_key(key.at("key").get<std::string>());
  }
  Key get_key(const std::string& name) override {
    if (name != m_key.name()) throw kelv::pipeline::key_not_found(name);
    return m_key;
  }

 private:
  Key m_key;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::cerr << "usage: capsule_unpack_tool CAPSULE DESTINATION [KEY.json]\n";
    return 2;
  }
  try {
    std::shared_ptr<kelv::pipeline::pipeline_read_only_storage> storage;
    if (argc == 4) storage = std::make_shared<file_key_storage>(argv[3]);
    // The capsule's own size stands for the size its document declares.
    const auto entries = kelv::pipeline::iceberg_capsule(argv[1], storage)
                             .unpack_archive(argv[2], std::filesystem::file_size(argv[1]));
    std::cout << entries.size() << " entries\n";
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}
