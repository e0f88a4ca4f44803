/*
 * Builds a read-only snapshot of the registry from the host facts and serves it through numbered
 * handles in one process-wide table. A lookup takes the current snapshot, searches it by class or
 * path, and stores the snapshot with an entry index under a new number. Later calls turn that
 * number back into the entry, and properties leave as new CoreFoundation objects. Each handle
 * shares ownership of its snapshot, so indexes stay valid after the facts change and a newer
 * snapshot is built. The table's mutex guards the handles, while the snapshots need no lock once
 * built.
 */
#include "compat/iokit/io_registry.h"

#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <unordered_map>
#include <variant>
#include <vector>

#include "compat/core/host_facts.h"
#include "compat/libsystem/sysctl.h"
#include "log/log.h"
#include "utils/string.h"

namespace kelv::compat::iokit {
namespace {

constexpr char kPlatformExpert[] = "IOPlatformExpertDevice";
constexpr std::size_t kPathBuffer = sizeof(io_string_t);

struct Property {
  enum class Kind { text, integer, boolean, data } kind;
  std::string text;  // the text or the bytes
  // Also carries a boolean, as 1 or 0.
  std::int64_t integer = 0;
};

struct Entry {
  std::string path;
  std::string class_name;
  std::string name;
  std::map<std::string, Property, std::less<>> properties;
  // Maps a plane to the parent's path, not to an index. The path is looked up only when a parent
  // is asked for, so a parent may be listed after its child or be absent.
  std::map<std::string, std::string, std::less<>> parents;
};

struct Registry {
  std::vector<Entry> entries;

  // Searches in order, so the first of several entries with the same path wins. The index refers
  // to this snapshot only.
  std::optional<std::size_t> find(std::string_view path) const {
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].path == path) return i;
    }
    return std::nullopt;
  }
};

// Turns the decoder's runtime_error into an empty optional, so that one malformed byte block costs
// its property and not the whole registry.
std::optional<std::string> from_hex(const std::string& hex) {
  try {
    return utils::string::DecodeHex(hex);
  } catch (const std::runtime_error&) {
    return std::nullopt;
  }
}

std::optional<Property> property_of(const nlohmann::json& value) {
  if (value.is_string()) return Property{Property::Kind::text, value.get<std::string>()};
  if (value.is_boolean()) return Property{Property::Kind::boolean, {}, value.get<bool>() ? 1 : 0};
  if (value.is_number_integer()) {
    // The parser keeps non-negative integers as unsigned, so 5 passes through this test too. A
    // value such as 9223372036854775808 is refused because it would turn negative in the signed
    // field.
    if (value.is_number_unsigned() &&
        value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      return std::nullopt;
    }
    return Property{Property::Kind::integer, {}, value.get<std::int64_t>()};
  }
  // Exactly one member is required, so an object holding "data" beside anything else is refused.
  if (value.is_object() && value.size() == 1 && value.contains("data") &&
      value["data"].is_string()) {
    if (auto bytes = from_hex(value["data"].get<std::string>())) {
      return Property{Property::Kind::data, std::move(*bytes)};
    }
  }
  return std::nullopt;
}

std::string last_element(const std::string& path) {
  // "IOService:/usb@1/Hub" gives "Hub", while a path that ends in a separator, such as
  // "IOService:/", gives an empty text.
  const auto cut = path.find_last_of("/:");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::optional<Entry> entry_of(const nlohmann::json& item) {
  // The contains checks must come first: operator[] on a const JSON object requires the key to
  // exist.
  if (!item.is_object() || !item.contains("path") || !item["path"].is_string() ||
      !item.contains("class") || !item["class"].is_string()) {
    KELV_LOG_WARN("I/O registry: an entry without a path and a class text is left out\n");
    return std::nullopt;
  }
  Entry entry;
  entry.path = item["path"].get<std::string>();
  entry.class_name = item["class"].get<std::string>();
  entry.name = last_element(entry.path);
  // A name that is not a text leaves the default from the path in place.
  if (auto name = item.find("name"); name != item.end() && name->is_string()) {
    entry.name = name->get<std::string>();
  }
  if (auto properties = item.find("properties");
      properties != item.end() && properties->is_object()) {
    for (const auto& [key, value] : properties->items()) {
      if (auto property = property_of(value)) {
        entry.properties.emplace(key, std::move(*property));
      } else {
        KELV_LOG_WARN("I/O registry: property \"%s\" of %s is of no known form, left out\n",
                      key.c_str(), entry.path.c_str());
      }
    }
  }
  if (auto parents = item.find("parents"); parents != item.end() && parents->is_object()) {
    for (const auto& [plane, path] : parents->items()) {
      if (path.is_string()) entry.parents.emplace(plane, path.get<std::string>());
    }
  }
  return entry;
}

std::optional<std::string> first_line(const char* file) {
  std::ifstream in(file);
  std::string line;
  // A file that cannot be opened fails here just like an empty one, so callers need no separate
  // check.
  if (!std::getline(in, line)) return std::nullopt;
  while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
  if (line.empty()) return std::nullopt;
  return line;
}

Entry platform_expert(const HostFacts& facts) {
  Entry entry{"IOService:/", kPlatformExpert, "Root", {}, {}};
  std::size_t size = 0;
  // The first call passes no buffer and learns the size; the second fills a buffer of that size.
  // If either fails, the entry simply has no "model".
  if (libsystem::sysctlbyname("hw.model", nullptr, &size) == 0 && size > 0) {
    std::string model(size, '\0');
    if (libsystem::sysctlbyname("hw.model", model.data(), &size) == 0) {
      model.resize(size);  // the value with its terminating NUL, as the Mac's block holds it
      entry.properties.emplace("model", Property{Property::Kind::data, std::move(model)});
    }
  }
  if (auto vendor = first_line("/sys/class/dmi/id/sys_vendor")) {
    // The NUL is added as a one-character string, because a plain "\0" literal would be read as an
    // empty C string and add nothing.
    entry.properties.emplace("manufacturer",
                             Property{Property::Kind::data, *vendor + std::string(1, '\0')});
  }
  if (!facts.serial_number.empty()) {
    entry.properties.emplace("IOPlatformSerialNumber",
                             Property{Property::Kind::text, facts.serial_number});
  }
  if (!facts.platform_uuid.empty()) {
    entry.properties.emplace("IOPlatformUUID", Property{Property::Kind::text, facts.platform_uuid});
  }
  return entry;
}

std::shared_ptr<const Registry> build(const HostFacts& facts) {
  auto registry = std::make_shared<Registry>();
  // A document that does not parse is treated like one without "io_registry": the result then
  // holds just the made platform expert.
  const nlohmann::json doc = nlohmann::json::parse(facts.document, nullptr, false);
  if (doc.is_object()) {
    if (auto items = doc.find("io_registry"); items != doc.end()) {
      if (items->is_array()) {
        for (const auto& item : *items) {
          if (auto entry = entry_of(item)) registry->entries.push_back(std::move(*entry));
        }
      } else {
        KELV_LOG_WARN("I/O registry: \"io_registry\" of the host facts is not an array\n");
      }
    }
  }
  bool has_expert = false;
  for (const auto& entry : registry->entries) has_expert |= entry.class_name == kPlatformExpert;
  // Inserting at the front shifts the other entries, which is harmless here because no handle
  // holds an index into this registry yet.
  if (!has_expert) registry->entries.insert(registry->entries.begin(), platform_expert(facts));
  return registry;
}

// The registry of the current host facts, made again when they change.
std::shared_ptr<const Registry> current_registry() {
  static std::mutex mutex;
  static std::string* document = new std::string();  // never destroyed: late threads may ask
  static auto* registry = new std::shared_ptr<const Registry>();
  HostFacts facts = host_facts();
  std::lock_guard lock(mutex);
  // The null test covers the first call: an empty document would equal the initial empty text, and
  // a null registry would be returned.
  if (!*registry || *document != facts.document) {
    *registry = build(facts);
    *document = facts.document;
  }
  return *registry;
}

struct EntryHandle {
  std::shared_ptr<const Registry> registry;
  std::size_t index;
};
// The matches are fixed when the iterator is made, so a walk keeps to its own snapshot even if the
// host facts change midway. `next` is the position in `matches`, not an entry index.
struct IteratorHandle {
  std::shared_ptr<const Registry> registry;
  std::vector<std::size_t> matches;
  std::size_t next = 0;
};
using Handle = std::variant<EntryHandle, IteratorHandle>;

struct Handles {
  std::mutex mutex;
  std::unordered_map<io_object_t, Handle> table;
  io_object_t last = 0;

  // Numbers count upwards, so a released one is not handed out again until the counter wraps, and
  // a stale handle fails instead of naming another object. After 4294967295 the counter becomes 0,
  // which is skipped as the null object, as are numbers still in use.
  io_object_t add(Handle handle) {
    std::lock_guard lock(mutex);
    do {
      ++last;
    } while (last == IO_OBJECT_NULL || table.count(last) != 0);
    table.emplace(last, std::move(handle));
    return last;
  }

  // Returns a copy, whose shared pointer keeps the registry alive after the lock is dropped, even
  // if another thread releases the handle meanwhile. An iterator's number gives nothing, like an
  // unknown one.
  std::optional<EntryHandle> entry(io_object_t object) {
    std::lock_guard lock(mutex);
    auto it = table.find(object);
    if (it == table.end() || !std::holds_alternative<EntryHandle>(it->second)) return std::nullopt;
    return std::get<EntryHandle>(it->second);
  }
};

Handles& handles() {
  static auto* table = new Handles();  // never destroyed: late threads may release
  return *table;
}

std::vector<std::size_t> services_of(const Registry& registry, CFDictionaryRef matching) {
  std::vector<std::size_t> found;
  for (std::size_t i = 0; i < registry.entries.size(); ++i) {
    // Class names must be equal; there is no notion of a subclass here. Callers have already ruled
    // out a null dictionary.
    if (registry.entries[i].class_name == matching->class_name()) found.push_back(i);
  }
  return found;
}

}  // namespace

CFMutableDictionaryRef IOServiceMatching(const char* class_name) {
  if (class_name == nullptr) return nullptr;
  return new MatchingDictionary(class_name);
}

io_service_t IOServiceGetMatchingService(mach_port_t, CFDictionaryRef matching) {
  if (matching == nullptr) return IO_OBJECT_NULL;
  auto registry = current_registry();
  const auto found = services_of(*registry, matching);
  // Released only after services_of has read the class name, and before the early return, so the
  // reference is consumed whether or not a service matched.
  cf::CFRelease(matching);
  if (found.empty()) return IO_OBJECT_NULL;
  return handles().add(EntryHandle{std::move(registry), found.front()});
}

kern_return_t IOServiceGetMatchingServices(mach_port_t, CFDictionaryRef matching,
                                           io_iterator_t* existing) {
  if (matching == nullptr) return kIOReturnBadArgument;
  if (existing == nullptr) {
    // The dictionary is consumed on this failure too, so the caller must not release it again.
    cf::CFRelease(matching);
    return kIOReturnBadArgument;
  }
  auto registry = current_registry();
  // No match is still a success: the caller gets an iterator that is at its end from the start and
  // has to be released like another.
  auto found = services_of(*registry, matching);
  cf::CFRelease(matching);
  *existing = handles().add(IteratorHandle{std::move(registry), std::move(found)});
  return KERN_SUCCESS;
}

io_object_t IOIteratorNext(io_iterator_t iterator) {
  Handles& all = handles();
  EntryHandle next;
  {
    // This lock must end with the block, because add() takes the same non-recursive mutex.
    // Advancing under the lock also gives two threads sharing an iterator different matches.
    std::lock_guard lock(all.mutex);
    auto it = all.table.find(iterator);
    if (it == all.table.end() || !std::holds_alternative<IteratorHandle>(it->second)) {
      return IO_OBJECT_NULL;
    }
    auto& walk = std::get<IteratorHandle>(it->second);
    // The position stays put at the end, so further calls keep returning the null object.
    if (walk.next >= walk.matches.size()) return IO_OBJECT_NULL;
    next = EntryHandle{walk.registry, walk.matches[walk.next++]};
  }
  return all.add(std::move(next));
}

io_registry_entry_t IORegistryEntryFromPath(mach_port_t, const char* path) {
  if (path == nullptr) return IO_OBJECT_NULL;
  const std::size_t length = ::strnlen(path, kPathBuffer);
  // A path of 511 bytes with its NUL just fits; a length of 512 means that no NUL was found within
  // the buffer.
  if (length == kPathBuffer) return IO_OBJECT_NULL;
  auto registry = current_registry();
  const auto index = registry->find(std::string_view(path, length));
  if (!index) return IO_OBJECT_NULL;
  return handles().add(EntryHandle{std::move(registry), *index});
}

cf::CFTypeRef IORegistryEntryCreateCFProperty(io_registry_entry_t object, const char* key,
                                              cf::CFAllocatorRef, IOOptionBits) {
  if (key == nullptr) return nullptr;
  const auto handle = handles().entry(object);
  if (!handle) return nullptr;
  // The reference points into the snapshot that the local handle copy keeps alive, so it holds
  // until the function returns.
  const Entry& entry = handle->registry->entries[handle->index];
  auto it = entry.properties.find(key);
  if (it == entry.properties.end()) return nullptr;
  const Property& property = it->second;
  switch (property.kind) {
    case Property::Kind::text:
      return new cf::String(property.text);
    case Property::Kind::integer:
      return new cf::Number(property.integer);
    case Property::Kind::boolean:
      return new cf::BooleanValue(property.integer != 0);
    case Property::Kind::data:
      return new cf::Data(property.text);
  }
  return nullptr;
}

kern_return_t IORegistryEntryGetParentEntry(io_registry_entry_t object, const char* plane,
                                            io_registry_entry_t* parent) {
  if (plane == nullptr || parent == nullptr) return kIOReturnBadArgument;
  const auto handle = handles().entry(object);
  if (!handle) return kIOReturnBadArgument;
  const Entry& entry = handle->registry->entries[handle->index];
  auto it = entry.parents.find(plane);
  if (it == entry.parents.end()) return kIOReturnNoDevice;
  // The path is resolved in the child's own snapshot, not the current one, so parent and child
  // come from the same facts. `*parent` is written only on success.
  const auto index = handle->registry->find(it->second);
  if (!index) return kIOReturnNoDevice;
  *parent = handles().add(EntryHandle{handle->registry, *index});
  return KERN_SUCCESS;
}

kern_return_t IORegistryEntryGetName(io_registry_entry_t object, io_name_t name) {
  if (name == nullptr) return kIOReturnBadArgument;
  const auto handle = handles().entry(object);
  if (!handle) return kIOReturnBadArgument;
  const std::string& text = handle->registry->entries[handle->index].name;
  // One byte is kept for the NUL, so a 200-byte name is cut to 127. The cut counts bytes and may
  // split a multi-byte character.
  const std::size_t length = std::min(text.size(), sizeof(io_name_t) - 1);
  std::memcpy(name, text.data(), length);
  name[length] = '\0';
  return KERN_SUCCESS;
}

kern_return_t IOObjectRelease(io_object_t object) {
  Handles& all = handles();
  std::lock_guard lock(all.mutex);
  // Works for entries and iterators alike; erasing a number not in the table gives 0 and so an
  // error. Releasing an iterator leaves the services it handed out alive, and dropping the last
  // handle on an old snapshot frees it.
  return all.table.erase(object) == 1 ? KERN_SUCCESS : kIOReturnBadArgument;
}

std::size_t live_objects() {
  Handles& all = handles();
  std::lock_guard lock(all.mutex);
  return all.table.size();
}

}  // namespace kelv::compat::iokit
