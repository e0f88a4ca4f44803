#pragma once
// Property values as the Mac's CoreFoundation hands them out: texts, numbers, booleans and byte
// blocks behind reference-counted handles.
//
// Whoever gets a value from a function whose name holds "Create" or "Copy" owns one reference and
// gives it back with CFRelease; CFRetain adds one. A value is immutable, so several threads may
// read it at once; reference counts are atomic. `live_objects()` counts the values (of every kind,
// those of other stand-ins included) that are still referenced, so tests can see that everything
// handed out was released. Nothing here throws except for exhausted memory.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kelv::compat::cf {

// The base of every value; stand-ins of other frameworks derive their own kinds from it.
class Object {
 public:
  explicit Object(unsigned long type_id);
  virtual ~Object();
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  // An identifier of the concrete kind (compare with the *GetTypeID functions). Kept as data, so
  // a handle of the wrong kind is recognised whatever the caller cast it to.
  unsigned long type_id() const { return type_id_; }

 private:
  unsigned long type_id_;
  friend const Object* CFRetain(const Object*);
  friend void CFRelease(const Object*);
  mutable std::atomic<std::size_t> references_{1};
};

using CFTypeRef = const Object*;
using CFTypeID = unsigned long;
using CFIndex = long;
using CFStringEncoding = std::uint32_t;
using CFNumberType = int;
using Boolean = bool;

class String;
class Number;
class BooleanValue;
class Data;
using CFStringRef = const String*;
using CFNumberRef = const Number*;
using CFBooleanRef = const BooleanValue*;
using CFDataRef = const Data*;
using CFAllocatorRef = const void*;
inline constexpr CFAllocatorRef kCFAllocatorDefault = nullptr;

inline constexpr CFStringEncoding kCFStringEncodingUTF8 = 0x08000100;
inline constexpr CFIndex kCFNotFound = -1;

inline constexpr CFNumberType kCFNumberSInt8Type = 1;
inline constexpr CFNumberType kCFNumberSInt16Type = 2;
inline constexpr CFNumberType kCFNumberSInt32Type = 3;
inline constexpr CFNumberType kCFNumberSInt64Type = 4;
inline constexpr CFNumberType kCFNumberDoubleType = 13;

// The kinds of this file; other stand-ins number theirs from 256.
inline constexpr unsigned long kStringType = 7;
inline constexpr unsigned long kDataType = 20;
inline constexpr unsigned long kBooleanType = 21;
inline constexpr unsigned long kNumberType = 22;

class String final : public Object {
 public:
  explicit String(std::string utf8) : Object(kStringType), utf8_(std::move(utf8)) {}
  const std::string& utf8() const { return utf8_; }

 private:
  std::string utf8_;
};

class Number final : public Object {
 public:
  explicit Number(std::int64_t value)
      : Object(kNumberType), integer_(value), real_(static_cast<double>(value)) {}
  // The integer form of a real outside the 64-bit range (or not a number) is 0.
  explicit Number(double value)
      : Object(kNumberType),
        integer_(value > -9.2e18 && value < 9.2e18 ? static_cast<std::int64_t>(value) : 0),
        real_(value),
        is_real_(true) {}
  std::int64_t integer() const { return integer_; }
  double real() const { return real_; }
  bool is_real() const { return is_real_; }

 private:
  std::int64_t integer_;
  double real_;
  bool is_real_ = false;
};

class BooleanValue final : public Object {
 public:
  explicit BooleanValue(bool value) : Object(kBooleanType), value_(value) {}
  bool value() const { return value_; }

 private:
  bool value_;
};

class Data final : public Object {
 public:
  explicit Data(std::string bytes) : Object(kDataType), bytes_(std::move(bytes)) {}
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

const Object* CFRetain(const Object* object);
// Drops one reference; the last one destroys the value. Null is ignored (the Mac would crash).
void CFRelease(const Object* object);
CFTypeID CFGetTypeID(CFTypeRef object);
CFTypeID CFStringGetTypeID();
CFTypeID CFNumberGetTypeID();
CFTypeID CFBooleanGetTypeID();
CFTypeID CFDataGetTypeID();

// Texts hold UTF-8; bytes that are not UTF-8 give null, as the Mac's creation does.
CFStringRef CFStringCreateWithCString(CFAllocatorRef allocator, const char* text,
                                      CFStringEncoding encoding);
// The length in UTF-16 code units.
CFIndex CFStringGetLength(CFStringRef text);
// The most bytes `length` UTF-16 code units can take in `encoding` (without a terminating zero).
CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding);
// Copies the text and a terminating zero into `buffer`; false, and nothing usable in the buffer,
// when it does not fit in `size` bytes or the encoding is not UTF-8.
Boolean CFStringGetCString(CFStringRef text, char* buffer, CFIndex size, CFStringEncoding encoding);

CFNumberRef CFNumberCreate(CFAllocatorRef allocator, CFNumberType type, const void* value);
// Stores the number converted to `type` (integers keep their low bytes, as the Mac's do) and
// answers whether the conversion was exact; a value that is not a number stores nothing and
// gives false.
Boolean CFNumberGetValue(CFNumberRef number, CFNumberType type, void* value);

CFBooleanRef CFBooleanCreate(bool value);  // the Mac shares two constants; here each is counted
Boolean CFBooleanGetValue(CFBooleanRef value);

CFDataRef CFDataCreate(CFAllocatorRef allocator, const std::uint8_t* bytes, CFIndex length);
CFIndex CFDataGetLength(CFDataRef data);
const std::uint8_t* CFDataGetBytePtr(CFDataRef data);

// Values still referenced in this process.
std::size_t live_objects();

// Whether `bytes` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_utf8(std::string_view bytes);

}  // namespace kelv::compat::cf
