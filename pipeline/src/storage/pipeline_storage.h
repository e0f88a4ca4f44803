#pragma once
// The update pipeline's durable store: the current depository (installed build), the next
// depository (build being prepared), the access keys, the access groups, the update channel and
// the periodic-check settings.
//
// pipeline_read_only_storage is the view handed to readers (capsule reader, depot files, the
// devices data builder, the installer application); pipeline_storage adds every change and is
// used by the engine, the key manager and the periodic timer. The only implementation is the file
// store (storage/pipeline_file_storage.h); the factories below build it.
//
// Usages: Depot.Usage CURRENT selects the current depository, NEXT the next one. A build id
// selects the current depository when it equals its build id, else the next one when it equals
// that one's; anything else selects nothing. A depot is the first of its depository with the name.
//
// Threads: every operation may be called from any thread; the store serialises them with one
// reader/writer lock. Results are copies, never references into the store.
//
// Failures: only the operations documented to throw do, and only with the types below
// (pipeline_file_storage_exception for a bad usage, an unknown build id or an unknown depot;
// key_not_found; group_not_found); an operation that throws has changed and written nothing.
// Reading or writing a file never throws: failures are logged, and a failed write keeps the change
// in memory until the next successful write of that file.

#include <cstdint>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "filesystem/path.h"

namespace kelv::protocol::updates {
class AccessGroup;
class Channel;
class Depository;
class DepositoryInfo;
class DepotList;
class Depot;
class Depot_DownloadContext;
class Depot_Info;
class Key;
class PeriodicCheck;
enum Depot_State : int;
enum Depot_Usage : int;
}  // namespace kelv::protocol::updates

namespace kelv::pipeline {

class pipeline_configuration;

// The largest "offline.json" an offline archive may hold. The document is a details document
// with its access keys: some hundred KiB for a large build, so 16 MiB leaves ample room while a
// forged archive cannot make the program hold more before any signature is checked.
inline constexpr std::uint64_t k_offline_document_limit = std::uint64_t{16} << 20;

// Base of the key-store and group lookup failures.
class storage_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  ~storage_error() override = default;
};

// "Key <name> not found".
class key_not_found : public storage_error {
 public:
  explicit key_not_found(const std::string& name) : storage_error("Key " + name + " not found") {}
  ~key_not_found() override = default;
};

// "Can't find access group <uuid>".
class group_not_found : public storage_error {
 public:
  explicit group_not_found(const std::string& uuid)
      : storage_error("Can't find access group " + uuid) {}
  ~group_not_found() override = default;
};

// A usage other than CURRENT or NEXT where one is required, a build id that selects no
// depository, or a depot name the selected depository lacks. The message says which.
class pipeline_file_storage_exception : public std::out_of_range {
 public:
  using std::out_of_range::out_of_range;
  ~pipeline_file_storage_exception() override = default;
};

// A record of the key store: an access group's uuid and the last-modified stamp of its content
// (0 while unknown). Ordered and compared by uuid alone, byte by byte.
struct access_group {
  std::string uuid;
  std::uint64_t last_modified = 0;

  friend bool operator<(const access_group& a, const access_group& b) { return a.uuid < b.uuid; }
  friend bool operator==(const access_group& a, const access_group& b) { return a.uuid == b.uuid; }
};

class pipeline_read_only_storage {
 public:
  using Depository = kelv::protocol::updates::Depository;
  using DepositoryInfo = kelv::protocol::updates::DepositoryInfo;
  using Depot = kelv::protocol::updates::Depot;
  using DepotList = kelv::protocol::updates::DepotList;
  using DepotInfo = kelv::protocol::updates::Depot_Info;
  using DepotState = kelv::protocol::updates::Depot_State;
  using DepotUsage = kelv::protocol::updates::Depot_Usage;
  using Channel = kelv::protocol::updates::Channel;
  using PeriodicCheck = kelv::protocol::updates::PeriodicCheck;
  using Key = kelv::protocol::updates::Key;

  virtual ~pipeline_read_only_storage() = default;

  // Loads every file of the storage folder (again, when called later). Never throws.
  virtual void prepare() = 0;
  // Version, build id and branch of that depository. Throws for a bad usage.
  virtual DepositoryInfo depository_info(DepotUsage usage) = 0;
  // The depository the build id selects. Throws when it selects none.
  virtual Depository find_depository(const std::string& build_id) = 0;
  // That depository. Throws for a bad usage.
  virtual Depository find_depository(DepotUsage usage) = 0;
  // Throws for an unknown build id or depot name.
  virtual Depot find_depot(const std::string& build_id, const std::string& depot_name) = 0;
  // One info per depot, in depository order; with details the folder and files too.
  virtual DepotList list_depots(const std::string& build_id, bool with_details) = 0;
  // The same, only the depots in `state`.
  virtual DepotList list_depots(const std::string& build_id, DepotState state,
                                bool with_details) = 0;
  virtual std::vector<Depot> get_depots(const std::string& build_id) = 0;
  virtual std::vector<Depot> get_depots(const std::string& build_id, DepotState state) = 0;
  virtual DepotState get_depot_state(const std::string& build_id,
                                     const std::string& depot_name) = 0;
  virtual DepotInfo get_depot_info(const std::string& build_id, const std::string& depot_name,
                                   bool with_details) = 0;
  // The effective channel: the stored one (or the installer's, or the defaults) with its name and
  // host made valid. Never throws.
  virtual Channel get_channel_configuration() = 0;
  // The stored periodic-check settings, or both switches on when none are stored. Never throws.
  virtual PeriodicCheck get_periodic_check_configuration() = 0;
  // Throw for a bad usage.
  virtual std::string build_id(DepotUsage usage) = 0;
  virtual std::string region(DepotUsage usage) = 0;
  // Whether the offline archive (a "depots.zip" or the folder holding it) carries the installed
  // version (letter case ignored), or a numerically higher one. Never throw; false when the
  // archive cannot be read. Its "offline.json" is read once per path and run, and only when
  // the archive's directory gives it at most k_offline_document_limit bytes.
  virtual bool is_local_depository_installed(const kelv::filesystem::path& path) = 0;
  virtual bool is_local_depository_version_higher(const kelv::filesystem::path& path) = 0;
  // Throws key_not_found.
  virtual Key get_key(const std::string& name) = 0;
  // True when no key is loaded and the keys file holds none either.
  virtual bool are_keys_json_missing() = 0;

  // A file store over `storage_directory` with an otherwise empty configuration. Loads nothing:
  // call prepare().
  static std::shared_ptr<pipeline_read_only_storage> build_default_storage(
      const std::string& storage_directory);
};

class pipeline_storage : public pipeline_read_only_storage {
 public:
  using AccessGroup = kelv::protocol::updates::AccessGroup;
  using DownloadContext = kelv::protocol::updates::Depot_DownloadContext;

  explicit pipeline_storage(std::shared_ptr<pipeline_configuration> configuration);
  ~pipeline_storage() override;

  virtual void drop_depository(DepotUsage usage) = 0;
  virtual void switch_next_to_current() = 0;
  virtual void store_as_next(const Depository& depository) = 0;
  // True when the depot was in `expected` and now is in `state`; false changes and writes
  // nothing. Throws for an unknown build id or depot name.
  virtual bool update_depot_state(const std::string& build_id, const std::string& depot_name,
                                  DepotState expected, DepotState state) = 0;
  virtual void update_state_of_all_depots(DepotUsage usage, DepotState state) = 0;
  // Records the depot's folder and files. Throws for an unknown build id or depot name.
  virtual bool set_depot_files_from_context(const DownloadContext& context) = 0;
  // Turns interrupted states back into REQUESTED, in memory only.
  virtual void fixup_depot_states(DepotUsage usage) = 0;
  virtual void update_depository_region(DepotUsage usage) = 0;
  // Throw for a bad usage.
  virtual void remove_depot(DepotUsage usage, const std::string& depot_name) = 0;
  virtual void remove_depot_from_depot_dependencies(DepotUsage usage,
                                                    const std::string& depot_name) = 0;
  // Replaces the next depository in memory only.
  virtual void save_offline_depository_as_next_depository(Depository depository) = 0;
  virtual void set_channel_configuration(const Channel& channel) = 0;
  virtual void set_periodic_check_configuration(const PeriodicCheck& settings) = 0;
  virtual void add_keys(const AccessGroup& group) = 0;
  virtual void clear_keys() = 0;
  virtual access_group get_build_access_group(const std::string& build_id) = 0;
  virtual void set_build_group_uuid(const std::string& build_id, const std::string& uuid) = 0;
  virtual std::string get_build_group_uuid(const std::string& build_id) = 0;
  virtual void set_application_group(const access_group& group) = 0;
  virtual access_group get_application_group(const std::string& uuid) = 0;
  virtual void clear_application_group(const std::string& build_id) = 0;
  virtual std::set<access_group> get_additional_groups() = 0;
  virtual void set_additional_groups(const std::set<access_group>& groups) = 0;
  // Throws group_not_found.
  virtual access_group get_additional_group(const std::string& uuid) = 0;
  virtual void add_additional_group(const std::string& uuid) = 0;
  virtual void remove_additional_group(const std::string& uuid) = 0;
  virtual void update_additional_group(const access_group& group) = 0;
  virtual bool update_additional_group_timestamp(const std::string& uuid,
                                                 std::uint64_t timestamp) = 0;
  virtual bool update_application_group_timestamp(const std::string& uuid,
                                                  std::uint64_t timestamp) = 0;

  // A new file store for `configuration`. Loads nothing: call prepare().
  static std::shared_ptr<pipeline_storage> build_default_storage(
      std::shared_ptr<pipeline_configuration> configuration);

  // Resets interrupted depot states: INVALID becomes ABSENT, the download and verification
  // states become REQUESTED; ABSENT and PRESENT stay; anything else stays with an error log.
  static void fixup_depository_depot_states(Depository& depository);
  // Name, state and the given build id; with details also the folder and the files.
  static void fill_depot_info(DepotInfo& info, const Depot& depot, const std::string& build_id,
                              bool with_details);
  // Exact (case-significant) match in the configuration's allowed hosts; an empty list allows
  // nothing.
  bool is_pipeline_host_allowed(const std::string& host) const;
  // The channel with an empty name replaced by the default, and an empty or not allowed host by
  // the default host (warnings logged). Password and access groups are kept.
  Channel get_valid_channel(const Channel& channel) const;

 protected:
  const std::shared_ptr<pipeline_configuration> m_configuration;
};

}  // namespace kelv::pipeline
