#pragma once
// Owners for what the I/O registry hands out, and the report's small item makers. Internal to the
// platform's report.

#include <string>
#include <utility>

#include "compat/corefoundation/values.h"
#include "compat/iokit/io_registry.h"
#include "sys_report/sys_report.h"

namespace kelv::mac {

namespace cf = compat::cf;
namespace io = compat::iokit;

// One registry handle, released when the owner goes.
class registry_object {
 public:
  explicit registry_object(io::io_object_t object = io::IO_OBJECT_NULL) : object_(object) {}
  ~registry_object() { reset(); }
  registry_object(const registry_object&) = delete;
  registry_object& operator=(const registry_object&) = delete;

  io::io_object_t get() const { return object_; }
  explicit operator bool() const { return object_ != io::IO_OBJECT_NULL; }
  // Where a call writes a new handle; the one held before is released.
  io::io_object_t* out() {
    reset();
    return &object_;
  }
  // Hands the handle over without releasing it.
  io::io_object_t release() { return std::exchange(object_, io::IO_OBJECT_NULL); }
  void reset() {
    if (object_ != io::IO_OBJECT_NULL) io::IOObjectRelease(object_);
    object_ = io::IO_OBJECT_NULL;
  }

 private:
  io::io_object_t object_;
};

// One CoreFoundation value (a Create or Copy result), released when the owner goes.
class cf_value {
 public:
  explicit cf_value(cf::CFTypeRef value = nullptr) : value_(value) {}
  ~cf_value() { cf::CFRelease(value_); }
  cf_value(const cf_value&) = delete;
  cf_value& operator=(const cf_value&) = delete;

  cf::CFTypeRef get() const { return value_; }
  explicit operator bool() const { return value_ != nullptr; }
  bool is(cf::CFTypeID type) const { return value_ && cf::CFGetTypeID(value_) == type; }
  template <typename Ref>
  Ref as() const {
    return static_cast<Ref>(value_);
  }

 private:
  cf::CFTypeRef value_;
};

inline SysReport::Item leaf(SysReport::ItemType type, std::string value) {
  return SysReport::Item{type, std::move(value), {}, {}};
}
inline SysReport::Item group(SysReport::ItemType type) { return SysReport::Item{type, {}, {}, {}}; }

// A copy of the property `key` of the first service of `service_class`; null when either is
// missing.
inline cf::CFTypeRef IORegistryEntry(const char* service_class, const char* key) {
  registry_object service(io::IOServiceGetMatchingService(io::kIOMainPortDefault,
                                                          io::IOServiceMatching(service_class)));
  if (!service) return nullptr;
  return io::IORegistryEntryCreateCFProperty(service.get(), key, cf::kCFAllocatorDefault, 0);
}

}  // namespace kelv::mac
