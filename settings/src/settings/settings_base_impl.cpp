/*
 * Keeps the settings as one JSON object in memory, loaded at construction, and writes the whole
 * object back through the storage. Setters change m_document under the writer lock and then call
 * _change_event, which arms a one-shot timer and calls the change handler; timer_callback later
 * writes whatever has gathered. The counters m_unwritten and m_in_flight and the flag m_armed link
 * setters, timer and destructor. Scalars travel as KeyValue entries, containers as JSON. Apart
 * from _store_container, the underscore methods take no lock, so outside construction their
 * callers must already hold it.
 */
#include "settings/settings_base_impl.h"

#include <stdexcept>
#include <utility>

#include <google/protobuf/util/message_differencer.h>

#include "log/log.h"
#include "protobuf/protobuf.h"
#include "sentry/src/sentry.h"
#include "storage/db_storage.h"
#include "storage/storage_base.h"
#include "timer/timer.h"

namespace kelv {

namespace {

using kelv::crash_reporting::sentry;
using kelv::protocol::settings::Error;
using kelv::protocol::settings::Event;
using kelv::protocol::settings::KeyValue;
using json = nlohmann::json;

// Invalid UTF-8 is written as U+FFFD, so a stored byte string never blocks a write.
std::string dump_text(const json& value, int indent = -1) {
  return value.dump(indent, ' ', false, json::error_handler_t::replace);
}

// The entry of a boolean, number or string; any other value gives an entry with only the key.
KeyValue scalar_entry_of(const std::string& key, const json& value) {
  KeyValue entry;
  entry.set_key(key);
  switch (value.type()) {
    case json::value_t::boolean:
      entry.set_bool_value(value.get<bool>());
      break;
    case json::value_t::number_float:
      entry.set_double_value(value.get<double>());
      break;
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      entry.set_int_value(value.get<std::int64_t>());
      break;
    case json::value_t::string:
      entry.set_string_value(value.get_ref<const std::string&>());
      break;
    default:
      break;
  }
  return entry;
}

// The entry form of a stored value: an object travels as its compact JSON text.
KeyValue entry_of(const std::string& key, const json& value) {
  KeyValue entry = scalar_entry_of(key, value);
  if (value.is_object()) entry.set_string_value(dump_text(value));
  return entry;
}

// Only the low byte of the storage's code decides. A code of 264, for instance, gives 264 & 0xff =
// 8 and so PERMISSIONS. An exception of another type carries no such code and is reported as
// UNKNOWN.
Error::Code error_code_of(const std::exception& e) {
  const auto* stored = dynamic_cast<const kelv::settings_storage::storage_exception*>(&e);
  if (!stored) return Error::UNKNOWN;
  switch (static_cast<int>(stored->sql_code()) & 0xff) {
    case 13:
      return Error::LOW_DISK_SPACE;
    case 3:
    case 8:
    case 14:
      return Error::PERMISSIONS;
    default:
      return Error::UNKNOWN;
  }
}

}  // namespace

// Loads the stored text before the transfer runs. A std::exception from the transfer is logged and
// reported but not passed on, so the object is still constructed with what was loaded. The timer's
// callback captures this, which is why the destructor has to settle the timer before the members
// go.
settings_base::impl::impl(const boost::filesystem::path& settings_path,
                          const std::string& transfer_key,
                          kelv::settings_storage::storage_base* storage,
                          std::chrono::milliseconds flush_delay, bool run_transfer)
    : m_storage(storage),
      m_settings_path(settings_path),
      m_transfer_key(transfer_key),
      m_flush_delay(static_cast<std::uint32_t>(flush_delay.count())) {
  m_flush_timer = std::make_unique<utils::timer::SingleShotTimer>(
      std::chrono::milliseconds(m_flush_delay), [this] { timer_callback(); },
      "Settings flush timer", false);
  KELV_LOG_INFO("settings_base_impl c\n");
  _read_from_disk();
  if (!run_transfer) return;
  try {
    _transfer_settings_if_needed();
  } catch (const std::exception& e) {
    KELV_LOG_ERROR("Settings failed to transfer: %s\n", e.what());
    sentry::exception_event(kelv::crash_reporting::error, "settings", "std::exception",
                            "Settings failed to transfer: %s", e.what());
  }
}

// The order matters. Pending changes are written first, under the lock, and the lock is released
// at the end of that block because timer_callback needs it. Then the destructor waits for an armed
// callback to run and lower m_in_flight, and only afterwards stops the timer: a callback cancelled
// earlier would never lower the count, and the wait would not end. Each block swallows its
// exceptions, since a destructor must not throw, and a failed write must not skip the wait.
settings_base::impl::~impl() {
  try {
    kelv::util::writer_lock_guard guard(*this);
    if (m_unwritten > 0) _flush_to_disk();
  } catch (...) {
  }
  try {
    m_in_flight.wait_for_zero();
    m_flush_timer->Stop();
  } catch (...) {
  }
}

void settings_base::impl::validate_key_or_throw(const std::string& key) const {
  if (key.empty()) throw std::invalid_argument("key is empty");
}

// Returns a copy, with JSON null standing for "absent". A key whose stored value is null therefore
// can't be told apart from a missing one, and every caller here treats the two alike.
json settings_base::impl::_json_value(const std::string& key) {
  validate_key_or_throw(key);
  try {
    if (!m_document.is_object()) return nullptr;
    const auto found = m_document.find(key);
    if (found == m_document.end()) return nullptr;
    return *found;
  } catch (const std::exception& e) {
    KELV_LOG_WARN("Failed to find value for the key %s: %s\n", key.c_str(), e.what());
    return nullptr;
  }
}

// The default is for absent keys only. A stored array is present, so it yields an entry holding
// just the key, not the default.
KeyValue settings_base::impl::_key_value(const std::string& key, const KeyValue& default_value) {
  const json value = _json_value(key);
  if (value.is_null()) return default_value;
  return entry_of(key, value);
}

// Passing an empty KeyValue as the fallback makes an absent key and a value of another type look
// the same: neither has the string case set, so both give default_value. The other scalar getters
// work the same way.
std::string settings_base::impl::string_value(const std::string& key,
                                              const std::string& default_value) {
  validate_key_or_throw(key);
  kelv::util::reader_lock_guard guard(*this);
  const KeyValue entry = _key_value(key, KeyValue());
  return entry.value_case() == KeyValue::kStringValue ? entry.string_value() : default_value;
}

unsigned long long settings_base::impl::int_value(const std::string& key,
                                                  unsigned long long default_value) {
  validate_key_or_throw(key);
  kelv::util::reader_lock_guard guard(*this);
  const KeyValue entry = _key_value(key, KeyValue());
  return entry.value_case() == KeyValue::kIntValue
             ? static_cast<unsigned long long>(entry.int_value())
             : default_value;
}

// The type must match exactly, with no conversion between numbers: a stored 5 is an integer and
// gives the default here, while a stored 5.0 is returned.
double settings_base::impl::double_value(const std::string& key, double default_value) {
  validate_key_or_throw(key);
  kelv::util::reader_lock_guard guard(*this);
  const KeyValue entry = _key_value(key, KeyValue());
  return entry.value_case() == KeyValue::kDoubleValue ? entry.double_value() : default_value;
}

bool settings_base::impl::bool_value(const std::string& key, bool default_value) {
  validate_key_or_throw(key);
  kelv::util::reader_lock_guard guard(*this);
  const KeyValue entry = _key_value(key, KeyValue());
  return entry.value_case() == KeyValue::kBoolValue ? entry.bool_value() : default_value;
}

json settings_base::impl::json_value(const std::string& key) {
  validate_key_or_throw(key);
  kelv::util::reader_lock_guard guard(*this);
  return _json_value(key);
}

// json_value checks the key and holds the reader lock only while copying, so the conversion below
// runs on a private copy. The list and set getters follow the same pattern.
std::map<std::string, std::string> settings_base::impl::string_map_value(
    const std::string& key, std::map<std::string, std::string> default_value) {
  const json value = json_value(key);
  if (value.is_null()) return default_value;
  return value.get<std::map<std::string, std::string>>();
}

std::list<std::string> settings_base::impl::string_list_value(
    const std::string& key, std::list<std::string> default_value) {
  const json value = json_value(key);
  if (value.is_null()) return default_value;
  return value.get<std::list<std::string>>();
}

std::set<std::string> settings_base::impl::string_set_value(const std::string& key,
                                                            std::set<std::string> default_value) {
  const json value = json_value(key);
  if (value.is_null()) return default_value;
  return value.get<std::set<std::string>>();
}

KeyValue settings_base::impl::key_value(const std::string& key, const KeyValue& default_value) {
  validate_key_or_throw(key);
  kelv::util::reader_lock_guard guard(*this);
  return _key_value(key, default_value);
}

bool settings_base::impl::is_key_present(const std::string& key) {
  validate_key_or_throw(key);
  kelv::util::writer_lock_guard guard(*this);
  return !_json_value(key).is_null();
}

void settings_base::impl::set_value(const std::string& key, const char* value) {
  set_value(key, std::string(value));
}

void settings_base::impl::set_value(const std::string& key, const std::string& value) {
  KeyValue entry;
  entry.set_key(key);
  entry.set_string_value(value);
  set_key_value(entry);
}

// The entry holds a signed number, so values above 9223372036854775807 are kept as negatives and
// show up that way in the JSON and in events; int_value reverses the cast.
void settings_base::impl::set_value(const std::string& key, unsigned long long value) {
  KeyValue entry;
  entry.set_key(key);
  entry.set_int_value(static_cast<std::int64_t>(value));
  set_key_value(entry);
}

void settings_base::impl::set_value(const std::string& key, double value) {
  KeyValue entry;
  entry.set_key(key);
  entry.set_double_value(value);
  set_key_value(entry);
}

void settings_base::impl::set_value(const std::string& key, bool value) {
  KeyValue entry;
  entry.set_key(key);
  entry.set_bool_value(value);
  set_key_value(entry);
}

void settings_base::impl::set_value(const std::string& key,
                                    const std::map<std::string, std::string>& value) {
  validate_key_or_throw(key);
  _store_container(key, json(value));
}

void settings_base::impl::set_value(const std::string& key, const std::list<std::string>& value) {
  validate_key_or_throw(key);
  _store_container(key, json(value));
}

void settings_base::impl::set_value(const std::string& key, const std::set<std::string>& value) {
  validate_key_or_throw(key);
  _store_container(key, json(value));
}

void settings_base::impl::set_value(const std::string& key,
                                    const google::protobuf::Message& value) {
  validate_key_or_throw(key);
  _store_container(key, kelv::util::protobuf::to_json(value, false));
}

// Takes the writer lock itself, so it must not be called with the lock held. Unlike set_key_value
// it does not compare old and new: storing an equal container again still announces UPDATED and
// schedules a write.
void settings_base::impl::_store_container(const std::string& key, json value) {
  kelv::util::writer_lock_guard guard(*this);
  Event event;
  // The event's text has to be made before value is moved into the document below.
  event.mutable_new_setting()->set_string_value(dump_text(value));
  const json old = _json_value(key);
  if (old.is_null()) {
    event.set_action(Event::ADDED);
  } else {
    event.set_action(Event::UPDATED);
    event.mutable_old_setting()->set_string_value(dump_text(old));
  }
  m_document[key] = std::move(value);
  _change_event(event);
}

// Removing an absent key does nothing: no event is sent and no write is scheduled.
void settings_base::impl::remove_key(const std::string& key) {
  validate_key_or_throw(key);
  kelv::util::writer_lock_guard guard(*this);
  const json old = _json_value(key);
  if (old.is_null()) return;
  Event event;
  event.set_action(Event::DELETED);
  *event.mutable_old_setting() = entry_of(key, old);
  m_document.erase(key);
  _change_event(event);
}

// Setting the value a key already has returns early, with neither event nor write. For an absent
// key the old entry has an empty key, so it never equals the new one, and even a first false or ""
// is stored.
void settings_base::impl::set_key_value(const KeyValue& entry) {
  validate_key_or_throw(entry.key());
  kelv::util::writer_lock_guard guard(*this);
  Event event;
  *event.mutable_old_setting() = _key_value(entry.key(), KeyValue());
  // The comparison is between entry forms. If the object {"a":1} is stored and the string {"a":1}
  // is set, the two entries are equal and the document keeps the object.
  if (google::protobuf::util::MessageDifferencer::Equals(entry, event.old_setting())) return;
  // Presence is looked up in the document because an old entry without a value may also come from
  // a stored array.
  const bool present = !_json_value(entry.key()).is_null();
  event.set_action(present ? Event::UPDATED : Event::ADDED);
  *event.mutable_new_setting() = entry;
  json value;
  switch (entry.value_case()) {
    case KeyValue::kBoolValue:
      value = entry.bool_value();
      break;
    case KeyValue::kDoubleValue:
      value = entry.double_value();
      break;
    case KeyValue::kIntValue:
      value = entry.int_value();
      break;
    case KeyValue::kStringValue:
      value = entry.string_value();
      break;
    default:
      // Thrown before the document is touched, so a refused entry leaves no change and sends no
      // event.
      throw std::invalid_argument("invalid key value type");
  }
  m_document[entry.key()] = std::move(value);
  _change_event(event);
}

// Each member is stored under its own lock and sends its own event, so the call is not atomic.
// With {"a":1,"b":[2]} on a store that has no b, a is stored, then the array gives an entry
// without a value and the call throws, leaving a in place.
void settings_base::impl::set(const json& values) {
  for (auto member = values.begin(); member != values.end(); ++member) {
    set_key_value(scalar_entry_of(member.key(), member.value()));
  }
}

// Sends a single DELETED event with no old setting, however many keys there were, and schedules a
// write even when the store was already empty.
void settings_base::impl::clear() {
  kelv::util::writer_lock_guard guard(*this);
  if (m_document.is_object()) m_document = json::object();
  Event event;
  event.set_action(Event::DELETED);
  _change_event(event);
}

bool settings_base::impl::get_loaded_from_backup() {
  kelv::util::writer_lock_guard guard(*this);
  return m_loaded_from_backup;
}

bool settings_base::impl::get_low_disk_space_warning() {
  kelv::util::writer_lock_guard guard(*this);
  return m_low_disk_space_warning;
}

void settings_base::impl::reset_loaded_from_backup() {
  kelv::util::writer_lock_guard guard(*this);
  m_loaded_from_backup = false;
}

void settings_base::impl::reset_low_disk_space_warning() {
  kelv::util::writer_lock_guard guard(*this);
  m_low_disk_space_warning = false;
}

void settings_base::impl::set_on_change_handler(change_handler handler) {
  kelv::util::writer_lock_guard guard(*this);
  m_on_change = std::move(handler);
}

void settings_base::impl::set_on_error_handler(error_handler handler) {
  kelv::util::writer_lock_guard guard(*this);
  m_on_error = std::move(handler);
}

void settings_base::impl::start_flush() {
  kelv::util::writer_lock_guard guard(*this);
  _start_flush();
}

// Changes are counted rather than flagged: a change that arrives after a callback has taken the
// lock (while the timer's thread is still finishing) finds no armed timer and starts it again, so
// it is never left unwritten.
void settings_base::impl::_start_flush() {
  // Counted before the timer is touched, so a change stays marked as unwritten even if starting
  // the timer fails.
  ++m_unwritten;
  // The delay runs from the first change and later ones do not extend it. With a delay of 1000 ms,
  // changes at 0, 300 and 900 ms raise the count to 3 and share one write at about 1000 ms.
  if (m_armed) return;
  m_armed = true;
  m_in_flight.increment();
  try {
    m_flush_timer->Start(std::chrono::milliseconds(m_flush_delay));
  } catch (...) {
    // With no callback coming, both marks must be undone: a leftover m_armed would keep later
    // changes from starting the timer, and a leftover count would make the destructor wait
    // forever.
    m_armed = false;
    m_in_flight.decrement();
    throw;
  }
}

// The write is scheduled before the handler runs, so a handler that throws can't leave the change
// without one. The exception still reaches the setter's caller, with the document already changed.
void settings_base::impl::_change_event(const Event& event) {
  _start_flush();
  if (m_on_change) m_on_change(event);
}

void settings_base::impl::_error_event(const Error& error) {
  if (m_on_error) m_on_error(error);
}

bool settings_base::impl::is_disk_in_dirty_state() const { return m_unwritten > 0; }

// Only adjusts the count and arms no timer. Marking dirty keeps a count that is already above
// zero.
void settings_base::impl::set_disk_dirty(bool dirty) {
  if (!dirty) {
    m_unwritten = 0;
  } else if (m_unwritten == 0) {
    m_unwritten = 1;
  }
}

// The count may already be zero here, for example after flush_now, and then nothing is written.
// Disarming happens under the same lock, so the next change starts a new timer. After a failed
// write the count stays above zero but the timer is not restarted; the next change or the
// destructor tries again.
void settings_base::impl::timer_callback() {
  kelv::util::writer_lock_guard guard(*this);
  if (m_unwritten > 0) _flush_to_disk();
  if (m_armed) {
    m_armed = false;
    m_in_flight.decrement();
  }
}

// Writes even when nothing is pending. A timer already armed is left running, and its callback
// then has only its marks to clear.
bool settings_base::impl::flush_now() {
  kelv::util::writer_lock_guard guard(*this);
  return _flush_to_disk();
}

// Failures are logged and reported, not thrown, so construction goes on. If the storage is null or
// reading throws, m_document is left as it was; only text that was read but could not be used
// resets it to an empty object.
void settings_base::impl::_read_from_disk() {
  try {
    if (!m_storage) throw std::runtime_error("Settings storage is not initialized.");
    std::string text = m_storage->read_all();
    // A storage with no text yet counts as an empty set of settings, not as a parse error.
    if (text.empty()) text = "{}";
    try {
      json parsed = json::parse(text, nullptr, true, false);
      if (!parsed.is_object()) throw std::runtime_error("the settings are not a JSON object");
      m_document = std::move(parsed);
    } catch (const std::exception&) {
      // Starting over from an empty object; the old text stays available as a snapshot.
      m_document = json::object();
      m_keep_unreadable = true;
      // Rethrown so that the outer handler logs this case together with the storage failures.
      throw;
    }
  } catch (const std::exception& e) {
    KELV_LOG_ERROR("Critical error while parsing the settings file from storage: %s\n", e.what());
    sentry::exception_event(kelv::crash_reporting::error, "settings", "std::exception",
                            "Critical error while parsing the settings from disk: %s", e.what());
  }
}

// Has to run before the first write after a failed parse, while the storage still holds the old
// text. If the snapshot throws, the flag stays set and the write is not attempted, so the next
// flush tries the snapshot again. With snapshots disabled the flag is simply cleared.
void settings_base::impl::_keep_unreadable_text() {
  if (!m_keep_unreadable) return;
  if (m_storage->snapshots_enabled()) m_storage->make_snapshot("unreadable settings");
  m_keep_unreadable = false;
}

// Returns false for a std::exception from the storage or the checks instead of throwing it. The
// caller holds the writer lock, so the document can't change between being dumped and being marked
// as written.
bool settings_base::impl::_flush_to_disk() {
  try {
    if (!m_storage) throw std::runtime_error("Settings storage is not initialized.");
    const std::string text = dump_text(m_document, 2);
    // Parsing the text back throws if it is not valid JSON, which stops the flush before the
    // storage is touched.
    const json check = json::parse(text);
    (void)check;
    _keep_unreadable_text();
    m_storage->write(text);
    // Reset only after write has returned, so a failed write keeps its changes counted as pending.
    m_unwritten = 0;
    return true;
  } catch (const std::exception& e) {
    KELV_LOG_ERROR("Error while saving the settings: %s\n", e.what());
    sentry::exception_event(kelv::crash_reporting::error, "settings", "std::exception",
                            "Error validating the settings to be written to disk: %s", e.what());
    Error error;
    error.set_code(error_code_of(e));
    // The flag stays set after later successful writes, until reset_low_disk_space_warning clears
    // it.
    if (error.code() == Error::LOW_DISK_SPACE) m_low_disk_space_warning = true;
    // Guarded separately, so a std::exception from the handler is logged and the caller still gets
    // false.
    try {
      _error_event(error);
    } catch (const std::exception& handler_error) {
      KELV_LOG_ERROR("Settings error handler failed: %s\n", handler_error.what());
    }
    return false;
  }
}

}  // namespace kelv
