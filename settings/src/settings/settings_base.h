#pragma once
// The settings store's facade: one JSON object of settings, read and written by key through
// typed accessors, written whole to a settings storage a fixed delay after a change, and
// announcing each change to one change handler. The facade owns its implementation object and
// forwards every call to it; see "settings/settings_base_impl.h" for the rules of that object.
//
// Threads: every operation may be called from any thread. The change and error handlers run on
// the calling (or flushing) thread while the store's writer lock is held, so a handler must not
// call back into the same store.
//
// Throws: every operation that takes a key throws std::invalid_argument "key is empty" for an
// empty key; set_key_value and set throw std::invalid_argument "invalid key value type" for an
// entry without a value; the container getters let the JSON library's type error through for a
// stored value of another shape. Destruction writes pending changes and never throws.

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <set>
#include <string>

namespace google::protobuf {
class Message;
}

namespace kelv::protocol::settings {
class KeyValue;
class Event;
class Error;
}  // namespace kelv::protocol::settings

namespace kelv {

class settings_base {
 public:
  class impl;

  using change_handler = std::function<void(const kelv::protocol::settings::Event&)>;
  using error_handler = std::function<void(const kelv::protocol::settings::Error&)>;

  // Takes ownership of `implementation` (not null).
  explicit settings_base(impl* implementation);
  virtual ~settings_base();
  settings_base(const settings_base&) = delete;
  settings_base& operator=(const settings_base&) = delete;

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

  // The message stored under the key, as a JSON object or as JSON text; the default when the key
  // is absent or the stored value is not that message's JSON.
  template <typename M>
  M message_value(const std::string& key, const M& default_value) {
    M parsed;
    if (!_message_from_value(key, parsed)) return default_value;
    return parsed;
  }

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

 private:
  // Parses the stored value into `message` (left as it is on failure); whether it succeeded.
  bool _message_from_value(const std::string& key, google::protobuf::Message& message);

  impl* m_impl;
};

}  // namespace kelv
