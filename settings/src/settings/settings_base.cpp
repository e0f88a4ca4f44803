/*
 * Forwards the public settings calls to the implementation object, which does the locking, storing
 * and flushing; the facade itself holds only the pointer to it. Containers passed by value are
 * moved on, so a default is not copied a second time on its way down. The one piece of logic here
 * is _message_from_value, which serves the message_value template in the header: it fetches the
 * stored JSON through json_value and lets protobuf parse it, so the template needs no protobuf
 * JSON code of its own.
 */
#include "settings/settings_base.h"

#include <google/protobuf/util/json_util.h>

#include "settings/settings_base_impl.h"

namespace kelv {

using kelv::protocol::settings::KeyValue;

settings_base::settings_base(impl* implementation) : m_impl(implementation) {}

// Deleting needs the complete impl type, which is why the impl header is included here. The impl's
// destructor makes the last write and waits for an armed timer callback, so this call can block
// for about the flush delay.
settings_base::~settings_base() { delete m_impl; }

std::string settings_base::string_value(const std::string& key, const std::string& default_value) {
  return m_impl->string_value(key, default_value);
}
unsigned long long settings_base::int_value(const std::string& key,
                                            unsigned long long default_value) {
  return m_impl->int_value(key, default_value);
}
double settings_base::double_value(const std::string& key, double default_value) {
  return m_impl->double_value(key, default_value);
}
bool settings_base::bool_value(const std::string& key, bool default_value) {
  return m_impl->bool_value(key, default_value);
}
nlohmann::json settings_base::json_value(const std::string& key) { return m_impl->json_value(key); }
std::map<std::string, std::string> settings_base::string_map_value(
    const std::string& key, std::map<std::string, std::string> default_value) {
  return m_impl->string_map_value(key, std::move(default_value));
}
std::list<std::string> settings_base::string_list_value(const std::string& key,
                                                        std::list<std::string> default_value) {
  return m_impl->string_list_value(key, std::move(default_value));
}
std::set<std::string> settings_base::string_set_value(const std::string& key,
                                                      std::set<std::string> default_value) {
  return m_impl->string_set_value(key, std::move(default_value));
}
KeyValue settings_base::key_value(const std::string& key, const KeyValue& default_value) {
  return m_impl->key_value(key, default_value);
}
bool settings_base::is_key_present(const std::string& key) { return m_impl->is_key_present(key); }

// Without this overload a string literal would be stored as a boolean, because the built-in
// conversion from pointer to bool wins over the one to std::string. The pointer must not be null,
// as a std::string is built from it.
void settings_base::set_value(const std::string& key, const char* value) {
  m_impl->set_value(key, value);
}
void settings_base::set_value(const std::string& key, const std::string& value) {
  m_impl->set_value(key, value);
}
// A plain literal such as 5 is ambiguous between the numeric and bool overloads and does not
// compile; 5ULL selects this one.
void settings_base::set_value(const std::string& key, unsigned long long value) {
  m_impl->set_value(key, value);
}
void settings_base::set_value(const std::string& key, double value) {
  m_impl->set_value(key, value);
}
void settings_base::set_value(const std::string& key, bool value) { m_impl->set_value(key, value); }
void settings_base::set_value(const std::string& key,
                              const std::map<std::string, std::string>& value) {
  m_impl->set_value(key, value);
}
void settings_base::set_value(const std::string& key, const std::list<std::string>& value) {
  m_impl->set_value(key, value);
}
void settings_base::set_value(const std::string& key, const std::set<std::string>& value) {
  m_impl->set_value(key, value);
}
void settings_base::set_value(const std::string& key, const google::protobuf::Message& value) {
  m_impl->set_value(key, value);
}
void settings_base::remove_key(const std::string& key) { m_impl->remove_key(key); }
void settings_base::set_key_value(const KeyValue& entry) { m_impl->set_key_value(entry); }
void settings_base::set(const nlohmann::json& values) { m_impl->set(values); }
void settings_base::clear() { m_impl->clear(); }

bool settings_base::get_loaded_from_backup() { return m_impl->get_loaded_from_backup(); }
bool settings_base::get_low_disk_space_warning() { return m_impl->get_low_disk_space_warning(); }
void settings_base::reset_loaded_from_backup() { m_impl->reset_loaded_from_backup(); }
void settings_base::reset_low_disk_space_warning() { m_impl->reset_low_disk_space_warning(); }
void settings_base::set_on_change_handler(change_handler handler) {
  m_impl->set_on_change_handler(std::move(handler));
}
void settings_base::set_on_error_handler(error_handler handler) {
  m_impl->set_on_error_handler(std::move(handler));
}

// Works on a copy of the stored value, so the store's lock is no longer held while protobuf
// parses.
bool settings_base::_message_from_value(const std::string& key,
                                        google::protobuf::Message& message) {
  const nlohmann::json value = json_value(key);
  std::string text;
  if (value.is_object()) {
    text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } else if (value.is_string()) {
    // A string is taken to be JSON text already: the stored object {"n":1} and the stored string
    // "{\"n\":1}" reach the parser as the same text.
    text = value.get<std::string>();
  } else {
    // An absent key arrives as JSON null and ends here too, as do numbers, booleans and arrays, so
    // message_value falls back to its default.
    return false;
  }
  return google::protobuf::util::JsonStringToMessage(text, &message).ok();
}

}  // namespace kelv
