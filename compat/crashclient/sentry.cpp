/*
 * Implements a C interface over reference-counted value trees and one process-wide client. Callers
 * build events from values, and the capture and scope functions convert them to JSON and hand that
 * copy to the current core. Functions that store or send a value take over the caller's reference,
 * even when they fail, while the getters lend theirs. sentry_init replaces the client and
 * sentry_shutdown takes it away; between the two, scope calls and captures fetch it under a mutex
 * and use it after the lock is released.
 */
#include "compat/crashclient/sentry.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "compat/crashclient/detail/core.h"
#include "compat/crashclient/detail/envelope.h"
#include "compat/crashclient/detail/stacktrace.h"
#include "log/log.h"
#include "utils/string.h"

// One value of any type but null, which is a handle without a node. type decides which of the
// other fields counts. A node owns one reference to each of its children and drops them when it is
// deleted, so releasing the root can free the whole tree.
struct sentry_value_node_s {
  std::atomic<std::size_t> references{1};
  sentry_value_type_t type = SENTRY_VALUE_TYPE_NULL;
  bool boolean = false;
  std::int32_t integer = 0;
  double number = 0;
  std::string text;
  std::vector<sentry_value_t> list;
  std::vector<std::pair<std::string, sentry_value_t>> object;

  ~sentry_value_node_s() {
    for (auto& element : list) sentry_value_decref(element);
    for (auto& member : object) sentry_value_decref(member.second);
  }
};

struct sentry_options_s {
  kelv::compat::crashclient::detail::core_options core;
};

namespace {

using kelv::compat::crashclient::detail::core;

// The node starts with one reference, which belongs to the caller.
sentry_value_t make(sentry_value_type_t type) {
  auto* node = new sentry_value_node_s;
  node->type = type;
  return sentry_value_t{node};
}

// Makes a deep copy that shares nothing with the nodes, so the caller may drop the value right
// afterwards. A handle without a node becomes JSON null.
nlohmann::json to_json(sentry_value_t value) {
  const sentry_value_node_s* node = value._node;
  if (node == nullptr) return nullptr;
  switch (node->type) {
    case SENTRY_VALUE_TYPE_BOOL:
      return node->boolean;
    case SENTRY_VALUE_TYPE_INT32:
      return node->integer;
    case SENTRY_VALUE_TYPE_DOUBLE:
      return node->number;
    case SENTRY_VALUE_TYPE_STRING:
      return node->text;
    case SENTRY_VALUE_TYPE_LIST: {
      nlohmann::json list = nlohmann::json::array();
      for (const auto& element : node->list) list.push_back(to_json(element));
      return list;
    }
    case SENTRY_VALUE_TYPE_OBJECT: {
      nlohmann::json object = nlohmann::json::object();
      // The JSON object sorts its keys, so the order of insertion is not kept.
      for (const auto& [key, member] : node->object) object[key] = to_json(member);
      return object;
    }
    default:
      return nullptr;
  }
}

// The inverse of to_json. The result carries one reference for the caller; each child's reference
// goes straight to its parent through the append and set calls.
sentry_value_t from_json(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::boolean:
      return sentry_value_new_bool(value.get<bool>() ? 1 : 0);
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return sentry_value_new_int32(static_cast<std::int32_t>(value.get<std::int64_t>()));
    case nlohmann::json::value_t::number_float:
      return sentry_value_new_double(value.get<double>());
    case nlohmann::json::value_t::string:
      return sentry_value_new_string(value.get_ref<const std::string&>().c_str());
    case nlohmann::json::value_t::array: {
      sentry_value_t list = sentry_value_new_list();
      for (const auto& element : value) sentry_value_append(list, from_json(element));
      return list;
    }
    case nlohmann::json::value_t::object: {
      sentry_value_t object = sentry_value_new_object();
      for (const auto& [key, member] : value.items()) {
        sentry_value_set_by_key(object, key.c_str(), from_json(member));
      }
      return object;
    }
    default:
      return sentry_value_new_null();
  }
}

// Gives null both for a null value and for one of another type, so callers cover the two cases
// with one test. The pointer is borrowed and adds no reference.
sentry_value_node_s* node_of(sentry_value_t value, sentry_value_type_t type) {
  return value._node != nullptr && value._node->type == type ? value._node : nullptr;
}

// The started client; captures hold their own reference, so a shut-down waits for nobody.
std::mutex g_client_mutex;
std::shared_ptr<core> g_client;

// Copies the pointer under the lock. The caller then works without holding it, and the core stays
// alive even if sentry_shutdown takes it out of g_client meanwhile.
std::shared_ptr<core> client() {
  std::lock_guard lock(g_client_mutex);
  return g_client;
}

// `hex` is an id the core gave: 32 lowercase digits (all zeros for none), so it always decodes.
sentry_uuid_t uuid_from_hex(const std::string& hex) {
  sentry_uuid_t uuid{};
  const std::string bytes = utils::string::DecodeHex(hex);
  std::memcpy(uuid.bytes, bytes.data(), std::min(bytes.size(), sizeof uuid.bytes));
  return uuid;
}

}  // namespace

extern "C" {

// Needs no allocation, and taking or dropping a reference on it does nothing.
sentry_value_t sentry_value_new_null(void) { return sentry_value_t{nullptr}; }

sentry_value_t sentry_value_new_bool(int value) {
  sentry_value_t result = make(SENTRY_VALUE_TYPE_BOOL);
  result._node->boolean = value != 0;
  return result;
}

sentry_value_t sentry_value_new_int32(int32_t value) {
  sentry_value_t result = make(SENTRY_VALUE_TYPE_INT32);
  result._node->integer = value;
  return result;
}

sentry_value_t sentry_value_new_double(double value) {
  sentry_value_t result = make(SENTRY_VALUE_TYPE_DOUBLE);
  result._node->number = value;
  return result;
}

sentry_value_t sentry_value_new_string(const char* value) {
  // A null pointer becomes a null value, which differs from the empty string.
  if (value == nullptr) return sentry_value_new_null();
  sentry_value_t result = make(SENTRY_VALUE_TYPE_STRING);
  result._node->text = value;
  return result;
}

sentry_value_t sentry_value_new_list(void) { return make(SENTRY_VALUE_TYPE_LIST); }

sentry_value_t sentry_value_new_object(void) { return make(SENTRY_VALUE_TYPE_OBJECT); }

sentry_value_t sentry_value_new_event(void) {
  namespace detail = kelv::compat::crashclient::detail;
  sentry_value_t event = sentry_value_new_object();
  // The object takes over the new string's reference, so nothing has to be released here.
  sentry_value_set_by_key(event, "event_id",
                          sentry_value_new_string(detail::new_event_id().c_str()));
  sentry_value_set_by_key(event, "timestamp",
                          sentry_value_new_string(detail::timestamp_now().c_str()));
  return event;
}

sentry_value_t sentry_value_new_message_event(sentry_level_t level, const char* logger,
                                              const char* text) {
  sentry_value_t event = sentry_value_new_event();
  sentry_value_set_by_key(
      event, "level",
      sentry_value_new_string(kelv::compat::crashclient::detail::level_name(level)));
  if (logger != nullptr) sentry_value_set_by_key(event, "logger", sentry_value_new_string(logger));
  // Without text the "message" key is left out altogether, not set to null.
  if (text != nullptr) {
    sentry_value_t message = sentry_value_new_object();
    sentry_value_set_by_key(message, "formatted", sentry_value_new_string(text));
    sentry_value_set_by_key(event, "message", message);
  }
  return event;
}

sentry_value_t sentry_value_new_breadcrumb(const char* type, const char* message) {
  // Starts from a plain object and not from sentry_value_new_event, so a breadcrumb has a
  // timestamp but no event id.
  sentry_value_t crumb = sentry_value_new_object();
  sentry_value_set_by_key(
      crumb, "timestamp",
      sentry_value_new_string(kelv::compat::crashclient::detail::timestamp_now().c_str()));
  if (type != nullptr) sentry_value_set_by_key(crumb, "type", sentry_value_new_string(type));
  if (message != nullptr) {
    sentry_value_set_by_key(crumb, "message", sentry_value_new_string(message));
  }
  return crumb;
}

void sentry_value_incref(sentry_value_t value) {
  if (value._node != nullptr) value._node->references.fetch_add(1);
}

void sentry_value_decref(sentry_value_t value) {
  // fetch_sub returns the count before the subtraction. With two holders the calls see 2 and then
  // 1, and only the one that sees 1 deletes, whichever thread it runs on.
  if (value._node != nullptr && value._node->references.fetch_sub(1) == 1) delete value._node;
}

size_t sentry_value_refcount(sentry_value_t value) {
  // A null value has no count and reports 1.
  return value._node != nullptr ? value._node->references.load() : 1;
}

// Takes over the reference to the value in every case and returns 0 on success, 1 on failure.
// After a failure the caller must not release the value again.
int sentry_value_set_by_key(sentry_value_t object, const char* key, sentry_value_t value) {
  sentry_value_node_s* node = node_of(object, SENTRY_VALUE_TYPE_OBJECT);
  if (node == nullptr || key == nullptr) {
    // Dropped here because the caller has already given it up.
    sentry_value_decref(value);
    return 1;
  }
  for (auto& member : node->object) {
    if (member.first == key) {
      // The old value loses the object's reference. The member keeps its place, so keys stay
      // unique and in order of first insertion.
      sentry_value_decref(member.second);
      member.second = value;
      return 0;
    }
  }
  node->object.emplace_back(key, value);
  return 0;
}

// Returns 1 for a wrong type, a null key and also for a key that is not there.
int sentry_value_remove_by_key(sentry_value_t object, const char* key) {
  sentry_value_node_s* node = node_of(object, SENTRY_VALUE_TYPE_OBJECT);
  if (node == nullptr || key == nullptr) return 1;
  for (auto it = node->object.begin(); it != node->object.end(); ++it) {
    if (it->first == key) {
      sentry_value_decref(it->second);
      node->object.erase(it);
      return 0;
    }
  }
  return 1;
}

// Takes over the value's reference like sentry_value_set_by_key, and also drops it when the target
// is not a list.
int sentry_value_append(sentry_value_t list, sentry_value_t value) {
  sentry_value_node_s* node = node_of(list, SENTRY_VALUE_TYPE_LIST);
  if (node == nullptr) {
    sentry_value_decref(value);
    return 1;
  }
  node->list.push_back(value);
  return 0;
}

// The result is borrowed: it holds only as long as the object keeps the member. A caller that
// needs it longer must take its own reference with sentry_value_incref. A missing key and a stored
// null look the same.
sentry_value_t sentry_value_get_by_key(sentry_value_t object, const char* key) {
  const sentry_value_node_s* node = node_of(object, SENTRY_VALUE_TYPE_OBJECT);
  if (node != nullptr && key != nullptr) {
    for (const auto& member : node->object) {
      if (member.first == key) return member.second;
    }
  }
  return sentry_value_new_null();
}

// Borrowed as in sentry_value_get_by_key; an index past the end gives null.
sentry_value_t sentry_value_get_by_index(sentry_value_t list, size_t index) {
  const sentry_value_node_s* node = node_of(list, SENTRY_VALUE_TYPE_LIST);
  if (node != nullptr && index < node->list.size()) return node->list[index];
  return sentry_value_new_null();
}

size_t sentry_value_get_length(sentry_value_t value) {
  if (const auto* node = node_of(value, SENTRY_VALUE_TYPE_LIST)) return node->list.size();
  if (const auto* node = node_of(value, SENTRY_VALUE_TYPE_OBJECT)) return node->object.size();
  // Strings and other single values have length 0, as does null.
  return 0;
}

sentry_value_type_t sentry_value_get_type(sentry_value_t value) {
  return value._node != nullptr ? value._node->type : SENTRY_VALUE_TYPE_NULL;
}

int sentry_value_is_null(sentry_value_t value) { return value._node == nullptr ? 1 : 0; }

int sentry_value_is_true(sentry_value_t value) {
  const sentry_value_node_s* node = value._node;
  if (node == nullptr) return 0;
  switch (node->type) {
    case SENTRY_VALUE_TYPE_BOOL:
      return node->boolean ? 1 : 0;
    case SENTRY_VALUE_TYPE_INT32:
      return node->integer != 0 ? 1 : 0;
    case SENTRY_VALUE_TYPE_DOUBLE:
      return node->number != 0 ? 1 : 0;
    case SENTRY_VALUE_TYPE_STRING:
      return node->text.empty() ? 0 : 1;
    default:
      // Lists and objects count as true even when empty, unlike the empty string.
      return 1;
  }
}

// Does not convert: a double of 3.0 gives 0, just like a value of any other type.
int32_t sentry_value_as_int32(sentry_value_t value) {
  const auto* node = node_of(value, SENTRY_VALUE_TYPE_INT32);
  return node != nullptr ? node->integer : 0;
}

double sentry_value_as_double(sentry_value_t value) {
  if (const auto* node = node_of(value, SENTRY_VALUE_TYPE_DOUBLE)) return node->number;
  // Every 32-bit integer fits a double exactly, so this widening loses nothing.
  if (const auto* node = node_of(value, SENTRY_VALUE_TYPE_INT32)) return node->integer;
  // NaN marks a value that is not a number, which 0 could not do.
  return std::nan("");
}

// The pointer leads into the node's own text and is valid only while the node lives. Other types
// give an empty string, never null.
const char* sentry_value_as_string(sentry_value_t value) {
  const auto* node = node_of(value, SENTRY_VALUE_TYPE_STRING);
  return node != nullptr ? node->text.c_str() : "";
}

char* sentry_value_to_json(sentry_value_t value) {
  const std::string text =
      to_json(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // Allocated with malloc to match sentry_free, which the caller uses to release it. The extra
  // byte holds the terminator, and the result is null when memory runs out.
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy != nullptr) std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

void sentry_free(void* pointer) { std::free(pointer); }

// Puts a "threads" member on an event, replacing one that is already there. Given addresses must
// run innermost first, because threads_value reverses them. Anything but an object is left alone.
void sentry_event_value_add_stacktrace(sentry_value_t event, void** ips, size_t len) {
  namespace detail = kelv::compat::crashclient::detail;
  if (node_of(event, SENTRY_VALUE_TYPE_OBJECT) == nullptr) return;
  std::vector<std::uintptr_t> frames;
  if (ips != nullptr) {
    for (size_t i = 0; i < len; ++i) frames.push_back(reinterpret_cast<std::uintptr_t>(ips[i]));
  } else {
    // With no addresses given, the stack of the calling thread is used.
    frames = detail::current_frames();
  }
  sentry_value_set_by_key(event, "threads", from_json(detail::threads_value(frames, false)));
}

sentry_options_t* sentry_options_new(void) {
  auto* options = new sentry_options_s;
  options->core.client_name = "kelv.crashclient.native";
  return options;
}

// For options that were never passed to sentry_init, since that call takes them over and deletes
// them itself.
void sentry_options_free(sentry_options_t* options) { delete options; }

void sentry_options_set_dsn(sentry_options_t* options, const char* dsn) {
  // A null pointer resets the field to empty, as in the other text setters below.
  if (options != nullptr) options->core.dsn = dsn != nullptr ? dsn : "";
}

void sentry_options_set_database_path(sentry_options_t* options, const char* path) {
  if (options != nullptr) options->core.database_path = path != nullptr ? path : "";
}

void sentry_options_set_handler_path(sentry_options_t* options, const char* path) {
  if (options != nullptr) options->core.handler_path = path != nullptr ? path : "";
}

void sentry_options_set_debug(sentry_options_t* options, int debug) {
  if (options != nullptr) options->core.debug = debug != 0;
}

void sentry_options_set_environment(sentry_options_t* options, const char* environment) {
  if (options != nullptr) options->core.environment = environment != nullptr ? environment : "";
}

void sentry_options_set_release(sentry_options_t* options, const char* release) {
  if (options != nullptr) options->core.release = release != nullptr ? release : "";
}

void sentry_options_add_attachment(sentry_options_t* options, const char* path) {
  // Adds to the list with each call, and a null path is ignored.
  if (options != nullptr && path != nullptr) options->core.attachments.emplace_back(path);
}

void sentry_options_set_shutdown_timeout(sentry_options_t* options, uint64_t milliseconds) {
  if (options != nullptr) options->core.shutdown_timeout = std::chrono::milliseconds(milliseconds);
}

int sentry_init(sentry_options_t* options) {
  // Owns the options from here on, so they are deleted on every return, including the failures.
  std::unique_ptr<sentry_options_s> owned(options);
  if (!owned) return 1;
  // The old client is closed before the new one is made. If the start then fails, no client is
  // left running.
  sentry_shutdown();
  std::shared_ptr<core> started;
  try {
    started = std::make_shared<core>(owned->core);
  } catch (const std::exception& error) {
    KELV_LOG_ERROR("Crash reports: the client did not start: %s\n", error.what());
    return 1;
  }
  // A crash event handed over by the core gets the new client's scope and is stored before
  // g_client is set, so no other thread can capture through this client first.
  if (auto crash = started->take_crash_event()) {
    started->apply_scope(*crash);
    started->store(*crash, {});
  }
  std::lock_guard lock(g_client_mutex);
  g_client = std::move(started);
  return 0;
}

int sentry_shutdown(void) {
  std::shared_ptr<core> stopped;
  {
    std::lock_guard lock(g_client_mutex);
    // The swap empties g_client under the lock, while close runs after it is released, so other
    // calls are not held up. A second shutdown finds nothing to close.
    stopped.swap(g_client);
  }
  if (stopped) stopped->close();
  return 0;
}

void sentry_set_user(sentry_value_t user) {
  if (auto current = client()) current->set_user(to_json(user));
  // The reference is dropped with or without a client; to_json has already copied what the core
  // needs.
  sentry_value_decref(user);
}

void sentry_remove_user(void) {
  if (auto current = client()) current->set_user(nullptr);
}

void sentry_set_tag(const char* key, const char* value) {
  if (key == nullptr || value == nullptr) return;
  if (auto current = client()) current->set_tag(key, value);
}

void sentry_remove_tag(const char* key) {
  if (key == nullptr) return;
  if (auto current = client()) current->remove_tag(key);
}

void sentry_set_extra(const char* key, sentry_value_t value) {
  if (key != nullptr) {
    if (auto current = client()) current->set_extra(key, to_json(value));
  }
  // Outside the key test, so that a null key does not leak the value.
  sentry_value_decref(value);
}

void sentry_remove_extra(const char* key) {
  if (key == nullptr) return;
  if (auto current = client()) current->remove_extra(key);
}

void sentry_add_breadcrumb(sentry_value_t breadcrumb) {
  if (auto current = client()) current->add_breadcrumb(to_json(breadcrumb));
  sentry_value_decref(breadcrumb);
}

// Consumes the event and returns the stored id. Without a client, or for anything but an object,
// the result is the nil id.
sentry_uuid_t sentry_capture_event(sentry_value_t event) {
  sentry_uuid_t id = sentry_uuid_nil();
  if (auto current = client(); current && node_of(event, SENTRY_VALUE_TYPE_OBJECT) != nullptr) {
    nlohmann::json payload = to_json(event);
    // The scope is applied to the JSON copy, so other holders of the event see no change.
    current->apply_scope(payload);
    id = uuid_from_hex(current->store(payload, {}));
  }
  sentry_value_decref(event);
  return id;
}

sentry_uuid_t sentry_uuid_nil(void) { return sentry_uuid_t{}; }

int sentry_uuid_is_nil(const sentry_uuid_t* uuid) {
  // A null pointer counts as nil.
  if (uuid == nullptr) return 1;
  for (const char byte : uuid->bytes) {
    if (byte != 0) return 0;
  }
  return 1;
}

// Writes 36 characters and a terminator: 32 digits and 4 dashes. A null uuid is written as zeros.
void sentry_uuid_as_string(const sentry_uuid_t* uuid, char out[37]) {
  static const char digits[] = "0123456789abcdef";
  std::size_t at = 0;
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out[at++] = '-';
    // Without the cast, a byte above 0x7f could be negative and index outside the digits.
    const auto byte = uuid != nullptr ? static_cast<unsigned char>(uuid->bytes[i]) : 0;
    // The high half comes first: 0xa7 is written as "a", then "7".
    out[at++] = digits[byte >> 4];
    out[at++] = digits[byte & 15];
  }
  out[at] = '\0';
}

}  // extern "C"
