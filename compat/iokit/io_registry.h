#pragma once
// The I/O registry as the Mac's IOKit presents it: services found by class, entries found by path,
// their properties, names and parents, all behind handles that the caller releases.
//
// Linux has no such registry, so its entries come from the host facts' "io_registry" member, an
// array of objects:
//   {"path": "IOService:/usb@1/Hub", "class": "IOUSBDevice", "name": "Hub",
//    "properties": {"Device Speed": 3, "kUSBProductString": "Hub", "Built-In": true,
//                   "model": {"data": "4d61630000"}},
//    "parents": {"IOUSB": "IOService:/usb@1"}}
// `name` defaults to the path's last element; property values are texts, integers, booleans or
// byte blocks (`{"data": hex}`); `parents` names a parent entry by path for each plane. An entry
// or property of another form is left out with a warning.
//
// The platform expert device ("IOPlatformExpertDevice") always exists: when the host facts give
// no entry of that class, one is made with "model" (the host facts' `model`, else the firmware's
// product name) and "manufacturer" (the firmware's system vendor), both NUL-terminated byte
// blocks and each only when known, and "IOPlatformSerialNumber" and "IOPlatformUUID" from the
// host facts when they are not empty.
//
// Ownership follows the Mac: every handle a function returns (an entry, a service, an iterator)
// is the caller's and goes back through IOObjectRelease; a property copy is a CoreFoundation
// value the caller releases with CFRelease; the Get*MatchingService* functions consume the
// matching dictionary they are given. `live_objects()` counts the handles not yet released.
// Everything may be called from any thread; the registry is read again when the host facts
// change. Nothing throws except for exhausted memory.

#include <cstddef>
#include <cstdint>
#include <string>

#include "compat/corefoundation/values.h"

namespace kelv::compat::iokit {

using kern_return_t = int;
using mach_port_t = unsigned int;
using io_object_t = std::uint32_t;
using io_registry_entry_t = io_object_t;
using io_service_t = io_object_t;
using io_iterator_t = io_object_t;
using IOOptionBits = std::uint32_t;
using io_name_t = char[128];
using io_string_t = char[512];

inline constexpr kern_return_t KERN_SUCCESS = 0;
inline constexpr kern_return_t kIOReturnBadArgument = static_cast<kern_return_t>(0xE00002C2);
inline constexpr kern_return_t kIOReturnNoDevice = static_cast<kern_return_t>(0xE00002C0);
inline constexpr mach_port_t kIOMainPortDefault = 0;
inline constexpr io_object_t IO_OBJECT_NULL = 0;

inline constexpr unsigned long kMatchingDictionaryType = 256;

// A request for the services of one class.
class MatchingDictionary final : public cf::Object {
 public:
  explicit MatchingDictionary(const char* class_name)
      : Object(kMatchingDictionaryType), class_name_(class_name) {}
  const std::string& class_name() const { return class_name_; }

 private:
  std::string class_name_;
};
using CFMutableDictionaryRef = const MatchingDictionary*;
using CFDictionaryRef = const MatchingDictionary*;

// A matching dictionary for `class_name` (owned by the caller until a Get* call consumes it);
// null for a null name.
CFMutableDictionaryRef IOServiceMatching(const char* class_name);
// The first service of the class, in registry order, or IO_OBJECT_NULL. Consumes `matching`.
io_service_t IOServiceGetMatchingService(mach_port_t main_port, CFDictionaryRef matching);
// An iterator over every service of the class. Consumes `matching`; kIOReturnBadArgument for a
// null dictionary or iterator pointer.
kern_return_t IOServiceGetMatchingServices(mach_port_t main_port, CFDictionaryRef matching,
                                           io_iterator_t* existing);
// The next service (a new handle), or IO_OBJECT_NULL at the end.
io_object_t IOIteratorNext(io_iterator_t iterator);

// The entry at `path`, or IO_OBJECT_NULL. Like the Mac's buffer, `path` is read up to its
// terminating NUL within 512 bytes; a path without one there names nothing.
io_registry_entry_t IORegistryEntryFromPath(mach_port_t main_port, const char* path);
// A copy of the property `key`, or null when the entry has none.
cf::CFTypeRef IORegistryEntryCreateCFProperty(io_registry_entry_t entry, const char* key,
                                              cf::CFAllocatorRef allocator, IOOptionBits options);
// The entry's parent in `plane` (a new handle): kIOReturnNoDevice when it has none there.
kern_return_t IORegistryEntryGetParentEntry(io_registry_entry_t entry, const char* plane,
                                            io_registry_entry_t* parent);
// The entry's name, cut to 127 bytes and a NUL.
kern_return_t IORegistryEntryGetName(io_registry_entry_t entry, io_name_t name);
kern_return_t IOObjectRelease(io_object_t object);

// Handles handed out and not yet released, in this process.
std::size_t live_objects();

}  // namespace kelv::compat::iokit
