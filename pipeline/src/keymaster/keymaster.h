#pragma once
// The pipeline's access-key manager: which access groups exist (each build's application group and
// the channel's additional groups), which of them changed on the server, and which keys go into
// the key store.
//
//   auto keys = keymaster::create(store, handler);
//   keys->check_available_keys(build_id, group, engine, on_newer);   // queues "iat.json" jobs
//   keys->get_available_keys(groups, group, engine, on_stored);      // queues "content.json" jobs
//   group->start_download();                                         // the caller starts them
//
// A pass is run by a keymaster_checker that the keymaster keeps alive until the pass's last job
// has ended; the jobs hold it weakly. Group records and keys live in the file store, which writes
// "groups.json" and "keys.json" on every change.
//
// Ownership: always owned through std::shared_ptr (create); the passes throw std::bad_weak_ptr
// otherwise. Threads: every operation may be called from any thread; a reader/writer lock guards
// them. Lock order: keymaster, then a checker, then a download group. The callbacks of a pass run
// on the downloader's threads after the checker's lock is released (they may take the lock of the
// group that queues passes).
//
// Failures: create throws std::invalid_argument("Null storage"); get_key throws the store's
// key_not_found. Times are unsigned 64-bit and compared without any unit conversion. Key texts are
// never logged.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "download/pipeline_download_context.h"
#include "utils/threading.h"

namespace kelv::protocol::updates {
class AccessGroup;
class Key;
}  // namespace kelv::protocol::updates

namespace kelv::pipeline {

class download_group;
class ireporting_handler;
class keymaster_checker;
class pipeline_storage;

using access_group_callback = std::function<void(const access_group_def&)>;

class keymaster : public std::enable_shared_from_this<keymaster>, private utils::threading::RWLock {
 public:
  static std::shared_ptr<keymaster> create(const std::shared_ptr<pipeline_storage>& storage,
                                           std::weak_ptr<ireporting_handler> handler);
  virtual ~keymaster();

  kelv::protocol::updates::Key get_key(const std::string& name);

  // Maps the build to its application group; a new group starts at time 0. Empty texts change
  // nothing.
  void set_application_group_uuid(const std::string& build_id, const std::string& uuid);
  std::string get_application_group_uuid(const std::string& build_id);

  // Replaces the channel's additional groups. Dropping a stored group clears every time and the
  // whole key store, so that the next passes fetch every remaining group again.
  void set_additional_groups_uuids(const std::vector<std::string>& uuids);
  void add_additional_groups_uuid(const std::string& uuid);
  // In ascending order.
  std::vector<std::string> get_additional_groups_uuids();

  // Queues one "iat.json" job per group of the build into `group`; `on_newer` receives every group
  // whose server time is newer than the stored one. A build without groups queues nothing.
  void check_available_keys(const std::string& build_id,
                            const std::shared_ptr<download_group>& group,
                            const std::shared_ptr<pipeline_download_context>& context,
                            access_group_callback on_newer);
  // Queues one "content.json" job per reference into `group`; `on_stored` receives every group
  // whose keys were stored.
  void get_available_keys(const std::vector<access_group_def>& groups,
                          const std::shared_ptr<download_group>& group,
                          const std::shared_ptr<pipeline_download_context>& context,
                          access_group_callback on_stored);

  // The keys an offline depository document embeds; false (with `out` empty) when it has none or
  // cannot be read.
  bool parse_offline_depository_keys(const std::string_view& document,
                                     kelv::protocol::updates::AccessGroup& out);
  void save_offline_keys(const kelv::protocol::updates::AccessGroup& group);

  std::size_t checkers_count();

 private:
  friend class keymaster_checker;

  keymaster(std::shared_ptr<pipeline_storage> storage, std::weak_ptr<ireporting_handler> handler);
  std::shared_ptr<keymaster_checker> add_checker(
      const std::shared_ptr<pipeline_download_context>& context, access_group_callback callback);
  void remove_checker(const std::shared_ptr<keymaster_checker>& checker);

  std::shared_ptr<pipeline_storage> m_storage;
  std::weak_ptr<ireporting_handler> m_handler;
  std::unordered_set<std::shared_ptr<keymaster_checker>> m_checkers;
};

// One pass of the keymaster: either last-modified jobs or content jobs, never both.
class keymaster_checker : public std::enable_shared_from_this<keymaster_checker>,
                          private utils::threading::RWLock {
 public:
  keymaster_checker(const std::shared_ptr<keymaster>& owner,
                    std::weak_ptr<pipeline_download_context> context,
                    access_group_callback callback);
  virtual ~keymaster_checker();

  void check_access_groups(const std::vector<access_group_def>& groups,
                           const std::shared_ptr<download_group>& group);
  void get_access_groups_details(const std::vector<access_group_def>& groups,
                                 const std::shared_ptr<download_group>& group);

  // The server's time of a group, from its "iat.json".
  void on_last_modified(const std::string& uuid, std::uint64_t last_modified,
                        const std::string& build_id);
  void remove_last_modified_job(const std::string& uuid);
  // A group's content document. Throws group_not_found for an unknown additional group.
  void on_content(const kelv::protocol::updates::AccessGroup& document,
                  const std::string& build_id);
  void remove_content_job(const std::string& uuid);

  std::shared_ptr<ireporting_handler> get_report_handler();
  bool has_new_keys();

 private:
  template <typename Job>
  void queue_jobs(const std::vector<access_group_def>& groups,
                  const std::shared_ptr<download_group>& group,
                  std::unordered_map<std::string, std::uint64_t>& pending);
  std::optional<access_group_def> store_content(
      const kelv::protocol::updates::AccessGroup& document, const std::string& build_id);
  void notify(const access_group_def& group);
  void remove_job(std::unordered_map<std::string, std::uint64_t>& pending, const std::string& uuid);

  std::weak_ptr<keymaster> m_keymaster;
  std::weak_ptr<pipeline_download_context> m_context;
  access_group_callback m_callback;
  std::unordered_map<std::string, std::uint64_t> m_pending_content;
  std::unordered_map<std::string, std::uint64_t> m_pending_last_modified;
  bool m_new_keys = false;
};

}  // namespace kelv::pipeline
