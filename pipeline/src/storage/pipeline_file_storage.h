#pragma once
// The pipeline's file store: every piece of pipeline state in a JSON file of its own inside the
// configuration's storage folder ("current.json", "next.json", "keys.json", "groups.json",
// "pipeline.json", "periodic_check.json").
//
// Depositories, keys and groups are held in memory: prepare() loads them, queries answer from
// memory, and every change is written through to its file at once. The channel and the
// periodic-check settings are read from their files on every call.
//
// Writes never leave a partial file: the text goes to a new file beside the target (created
// exclusively with its final mode, never through a link), is flushed to the disk and renamed over
// the target. "keys.json" and "pipeline.json" (key material, the channel password) are owner-only
// from the moment they are created; the other files are 0644. A failed write is logged, the
// change stays in memory and nothing is thrown.
//
// Threads: one reader/writer lock serialises the operations (queries shared, changes exclusive,
// file writes included). Lifetime: shared by its users; destruction writes nothing.

#include <memory>

#include "storage/pipeline_storage.h"

namespace kelv::pipeline {

class pipeline_file_storage final : public pipeline_storage {
 public:
  explicit pipeline_file_storage(std::shared_ptr<pipeline_configuration> configuration);
  ~pipeline_file_storage() override;

  void prepare() override;
  DepositoryInfo depository_info(DepotUsage usage) override;
  Depository find_depository(const std::string& build_id) override;
  Depository find_depository(DepotUsage usage) override;
  Depot find_depot(const std::string& build_id, const std::string& depot_name) override;
  DepotList list_depots(const std::string& build_id, bool with_details) override;
  DepotList list_depots(const std::string& build_id, DepotState state, bool with_details) override;
  std::vector<Depot> get_depots(const std::string& build_id) override;
  std::vector<Depot> get_depots(const std::string& build_id, DepotState state) override;
  DepotState get_depot_state(const std::string& build_id, const std::string& depot_name) override;
  DepotInfo get_depot_info(const std::string& build_id, const std::string& depot_name,
                           bool with_details) override;
  Channel get_channel_configuration() override;
  PeriodicCheck get_periodic_check_configuration() override;
  std::string build_id(DepotUsage usage) override;
  std::string region(DepotUsage usage) override;
  bool is_local_depository_installed(const kelv::filesystem::path& path) override;
  bool is_local_depository_version_higher(const kelv::filesystem::path& path) override;
  Key get_key(const std::string& name) override;
  bool are_keys_json_missing() override;

  void drop_depository(DepotUsage usage) override;
  void switch_next_to_current() override;
  void store_as_next(const Depository& depository) override;
  bool update_depot_state(const std::string& build_id, const std::string& depot_name,
                          DepotState expected, DepotState state) override;
  void update_state_of_all_depots(DepotUsage usage, DepotState state) override;
  bool set_depot_files_from_context(const DownloadContext& context) override;
  void fixup_depot_states(DepotUsage usage) override;
  void update_depository_region(DepotUsage usage) override;
  void remove_depot(DepotUsage usage, const std::string& depot_name) override;
  void remove_depot_from_depot_dependencies(DepotUsage usage,
                                            const std::string& depot_name) override;
  void save_offline_depository_as_next_depository(Depository depository) override;
  void set_channel_configuration(const Channel& channel) override;
  void set_periodic_check_configuration(const PeriodicCheck& settings) override;
  void add_keys(const AccessGroup& group) override;
  void clear_keys() override;
  access_group get_build_access_group(const std::string& build_id) override;
  void set_build_group_uuid(const std::string& build_id, const std::string& uuid) override;
  std::string get_build_group_uuid(const std::string& build_id) override;
  void set_application_group(const access_group& group) override;
  access_group get_application_group(const std::string& uuid) override;
  void clear_application_group(const std::string& build_id) override;
  std::set<access_group> get_additional_groups() override;
  void set_additional_groups(const std::set<access_group>& groups) override;
  access_group get_additional_group(const std::string& uuid) override;
  void add_additional_group(const std::string& uuid) override;
  void remove_additional_group(const std::string& uuid) override;
  void update_additional_group(const access_group& group) override;
  bool update_additional_group_timestamp(const std::string& uuid, std::uint64_t timestamp) override;
  bool update_application_group_timestamp(const std::string& uuid,
                                          std::uint64_t timestamp) override;

 private:
  // Stores the channel of the installer's "pipeline.json" (beside the application bundle) as
  // this store's channel file; true when it did.
  bool copy_pipeline_file();

  struct state;
  std::unique_ptr<state> m_state;
};

// Whether `uuid` is a UUID in its RFC 4122 text form: 32 hexadecimal digits of either case, with
// no hyphens or with one after the 8th, 12th, 16th and 20th digit, optionally within braces.
bool is_valid_uuid(const std::string& uuid);

}  // namespace kelv::pipeline
