#pragma once
// Feeds one input to the capsule reader both ways, as a capsule and as a packed file, with a
// storage that holds one known key ("fuzz", see fuzz_key()). Used by the fuzz target and by the
// tests that replay its seeds. Only the reader's documented failures are caught: anything else
// escapes to the caller, which treats it as a fault.

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>

#include "capsule/iceberg_capsule.h"
#include "capsule/io_exception.h"
#include "kelv/common_protocol/updates.pb.h"
#include "storage/pipeline_storage.h"

namespace kelv::pipeline::fuzzing {

// Base64 of the 16 bytes 00 01 02 ... 0f.
inline kelv::protocol::updates::Key fuzz_key() {
  kelv::protocol::updates::Key key;
  key.set_name("fuzz");
  key.set_version(1);
  key.set_key("AAECAwQFBgcICQoLDA0ODw==");
  return key;
}

// A storage that answers key queries alone (get_key is the subclass's); every other query throws
// std::logic_error.
class key_only_storage : public pipeline_read_only_storage {
 public:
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
  bool are_keys_json_missing() override { return false; }

 private:
  static std::logic_error unused() { return std::logic_error("not a key query"); }
};

class one_key_storage : public key_only_storage {
 public:
  Key get_key(const std::string& name) override {
    if (name != "fuzz") throw key_not_found(name);
    return fuzz_key();
  }
};

// Reads the file `input` as a capsule unpacked below `destination`, then as a packed file.
inline void read_both_ways(const std::string& input, const std::string& destination) {
  auto storage = std::make_shared<one_key_storage>();
  const auto documented = [](auto&& body) {
    try {
      body();
    } catch (const io_exception&) {
    } catch (const storage_error&) {
    } catch (const nlohmann::json::exception&) {
      // an ill-typed header member
    }
  };
  // The input's own size as the declared one: the content bound is met by inputs that expand.
  documented([&] {
    iceberg_capsule(input, storage).unpack_archive(destination, std::filesystem::file_size(input));
  });
  documented([&] {
    std::ostringstream out;
    iceberg_file file(input, storage);
    if (file.is_file_packed()) file.unpack_file(out);
  });
}

}  // namespace kelv::pipeline::fuzzing
