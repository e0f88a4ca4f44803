#pragma once
// The settings store's implementation object: the in-memory document under a reader/writer lock,
// the delayed flush to the storage, the change and error events, and the one-time import of the
// legacy JSON settings files.
//
// Ownership: the storage is not owned and must outlive the object; it may be null, in which case
// every read and write is logged and reported as a failure and the store works in memory.
//
// Lifecycle: the constructor reads the document (an unreadable text or one that is not a JSON
// object is logged, reported and replaced by an empty object, and before the first write the old
// text is kept as a storage snapshot labelled "unreadable settings") and then, when asked, runs
// the transfer of the legacy files; it does not throw for storage or file failures. Every change
// schedules one write of the whole document after the flush delay on the flush timer's thread.
// A write that fails is logged, reported, raised to the error handler and kept pending: the next
// change and the destructor try again. The destructor writes pending changes at once, then waits
// for a started flush timer to run its callback (at most one delay) and never throws.
//
// Threads: getters take the lock shared, changes (and is_key_present and the flags) exclusively;
// the lock is not recursive. Handlers run under the writer lock.

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>

#include <boost/filesystem/path.hpp>
#include <nlohmann/json.hpp>

#include "kelv/common_protocol/settings.pb.h"
#include "settings/settings_base.h"
#include "utils/reference_counter.h"
#include "utils/rw_lock.h"

namespace kelv::settings_storage {
class storage_base;
}

namespace utils::timer {
class SingleShotTimer;
}

namespace kelv {

class settings_base::impl : public kelv::util::rw_lockable {
 public:
  // `run_transfer` false leaves the legacy files alone (a store opened over a second storage).
  impl(const boost::filesystem::path& settings_path, const std::string& transfer_key,
       kelv::settings_storage::storage_base* storage, std::chrono::milliseconds flush_delay,
       bool run_transfer = true);
  virtual ~impl();
  impl(const impl&) = delete;
  impl& operator=(const impl&) = delete;

  std::string string_value(const std::string& key, const std::string& default_value);
  unsigned long long int_value(const std::string& key, unsigned long long default_value);
  double double_value(const std::string& key, double default_value);
  bool bool_value(const std::string& key, bool default_value);
  nlohmann::json json_value(const std::string& key);
  std::map<std::string, std::string> string_map_value(
      const std::string& key, std::map<std::string, std::string> default_value);
  std::list<std::string> string_list_value(const std::string& key,
                                           std::list<std::string> default_value);
  std::set<std::string> string_set_value(const std::string& key,
                                         std::set<std::string> default_value);
  kelv::protocol::settings::KeyValue key_value(
      const std::string& key, const kelv::protocol::settings::KeyValue& default_value);
  bool is_key_present(const std::string& key);

  void set_value(const std::string& key, const char* value);
  void set_value(const std::string& key, const std::string& value);
  void set_value(const std::string& key, unsigned long long value);
  void set_value(const std::string& key, double value);
  void set_value(const std::string& key, bool value);
  void set_value(const std::string& key, const std::map<std::string, std::string>& value);
  void set_value(const std::string& key, const std::list<std::string>& value);
  void set_value(const std::string& key, const std::set<std::string>& value);
  void set_value(const std::string& key, const google::protobuf::Message& value);
  void remove_key(const std::string& key);

  void set_key_value(const kelv::protocol::settings::KeyValue& entry);
  void set(const nlohmann::json& values);
  void clear();

  bool get_loaded_from_backup();
  bool get_low_disk_space_warning();
  void reset_loaded_from_backup();
  void reset_low_disk_space_warning();
  void set_on_change_handler(change_handler handler);
  void set_on_error_handler(error_handler handler);

  // Schedules a write of the document (under the writer lock; the underscored form without it).
  void start_flush();
  void _start_flush();
  void _change_event(const kelv::protocol::settings::Event& event);
  void _error_event(const kelv::protocol::settings::Error& error);
  // Whether changes wait to be written.
  bool is_disk_in_dirty_state() const;
  void set_disk_dirty(bool dirty);
  void timer_callback();
  void validate_key_or_throw(const std::string& key) const;

  // Writes the document now under the writer lock; whether the storage took it.
  bool flush_now();

  // The one-time import of the legacy settings files beside the settings path.
  void _transfer_settings_if_needed();
  // The legacy file's members with the transfer marker, as JSON text at indent 2; "" for a file
  // that is absent or not a JSON object. Throws std::runtime_error for a file that exists but
  // cannot be opened (a link is never followed).
  std::string _get_transferable_content(const boost::filesystem::path& path);
  bool _settings_exist() const;
  boost::filesystem::path _settings_file_path() const;

 private:
  nlohmann::json _json_value(const std::string& key);
  kelv::protocol::settings::KeyValue _key_value(
      const std::string& key, const kelv::protocol::settings::KeyValue& default_value);
  void _store_container(const std::string& key, nlohmann::json value);
  void _read_from_disk();
  // Keeps an unreadable stored text as a snapshot before the first write replaces it.
  void _keep_unreadable_text();
  bool _flush_to_disk();

  kelv::settings_storage::storage_base* m_storage;
  nlohmann::json m_document;
  std::string m_backup_suffix = ".backup";
  std::string m_json_suffix = ".json";
  change_handler m_on_change;
  error_handler m_on_error;
  boost::filesystem::path m_settings_path;
  std::string m_transfer_key;
  std::uint32_t m_flush_delay;
  std::unique_ptr<utils::timer::SingleShotTimer> m_flush_timer;
  kelv::util::reference_counter m_in_flight;
  // Changes not yet written; a failed write leaves them counted.
  std::uint64_t m_unwritten = 0;
  // A timer start whose callback has not yet taken the lock.
  bool m_armed = false;
  bool m_loaded_from_backup = false;
  bool m_low_disk_space_warning = false;
  // The stored text could not be read as a settings object; it is kept as a snapshot before the
  // first write replaces it.
  bool m_keep_unreadable = false;
};

}  // namespace kelv
