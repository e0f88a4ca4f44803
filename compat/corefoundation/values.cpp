/*
 * Creates property values as heap objects that start with one reference, and reads them back
 * through checked handles. Each object passes through the Object constructor and destructor, which
 * keep one process-wide count. The readers compare the type id stored in the object before they
 * touch its contents, so a null handle or one cast from another kind gives 0, false or null.
 */
#include "compat/corefoundation/values.h"

#include <cstring>

#include "utils/string.h"

namespace kelv::compat::cf {
namespace {

// Relaxed order is enough for this counter, because no other memory is published through it.
std::atomic<std::size_t> g_live{0};

// Writes exactly sizeof(T) bytes to `out` and tells whether the value survived the narrowing. 300
// stored as std::int8_t becomes 44 and gives false. memcpy is used so that `out` need not be
// aligned for T.
template <typename T>
bool store(std::int64_t value, void* out) {
  const T narrowed = static_cast<T>(value);
  std::memcpy(out, &narrowed, sizeof narrowed);
  return static_cast<std::int64_t>(narrowed) == value;
}

}  // namespace

Object::Object(unsigned long type_id) : type_id_(type_id) {
  g_live.fetch_add(1, std::memory_order_relaxed);
}
Object::~Object() { g_live.fetch_sub(1, std::memory_order_relaxed); }

const Object* CFRetain(const Object* object) {
  // Relaxed order suffices: the caller already holds a reference, so the count cannot reach zero
  // during the call.
  if (object != nullptr) object->references_.fetch_add(1, std::memory_order_relaxed);
  return object;
}

void CFRelease(const Object* object) {
  if (object == nullptr) return;
  // fetch_sub returns the count before the subtraction, so 1 means this was the last reference.
  // The acquire-release order makes what other threads did with the object happen before it is
  // deleted.
  if (object->references_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete object;
}

// Null gives 0, which none of the kinds here uses, so a caller that compares the result with its
// kind has covered null as well.
CFTypeID CFGetTypeID(CFTypeRef object) { return object ? object->type_id() : 0; }
CFTypeID CFStringGetTypeID() { return kStringType; }
CFTypeID CFNumberGetTypeID() { return kNumberType; }
CFTypeID CFBooleanGetTypeID() { return kBooleanType; }
CFTypeID CFDataGetTypeID() { return kDataType; }

CFStringRef CFStringCreateWithCString(CFAllocatorRef, const char* text, CFStringEncoding encoding) {
  if (text == nullptr || encoding != kCFStringEncodingUTF8 || !is_utf8(text)) return nullptr;
  return new String(text);
}

CFIndex CFStringGetLength(CFStringRef text) {
  if (CFGetTypeID(text) != kStringType) return 0;
  // The text is stored as UTF-8 only, so each call converts all of it to count the units.
  return static_cast<CFIndex>(utils::string::ToU16String(text->utf8()).size());
}

CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding) {
  if (encoding != kCFStringEncodingUTF8 || length < 0) return kCFNotFound;
  return length * 3;  // a UTF-16 unit never takes more than three UTF-8 bytes
}

Boolean CFStringGetCString(CFStringRef text, char* buffer, CFIndex size,
                           CFStringEncoding encoding) {
  if (CFGetTypeID(text) != kStringType || buffer == nullptr || encoding != kCFStringEncodingUTF8) {
    return false;
  }
  const std::string& utf8 = text->utf8();
  // The sign is tested before the cast, since a negative size would turn into a huge unsigned one
  // and pass. A text of 3 bytes needs a size of at least 4.
  if (size <= 0 || static_cast<std::size_t>(size) < utf8.size() + 1) return false;
  std::memcpy(buffer, utf8.c_str(), utf8.size() + 1);
  return true;
}

CFNumberRef CFNumberCreate(CFAllocatorRef, CFNumberType type, const void* value) {
  if (value == nullptr) return nullptr;
  // `type` decides how many bytes are read from `value`, so the caller must point at an object of
  // just that type. Integers of every width are widened to 64 bits.
  switch (type) {
    case kCFNumberSInt8Type:
      return new Number(std::int64_t{*static_cast<const std::int8_t*>(value)});
    case kCFNumberSInt16Type:
      return new Number(std::int64_t{*static_cast<const std::int16_t*>(value)});
    case kCFNumberSInt32Type:
      return new Number(std::int64_t{*static_cast<const std::int32_t*>(value)});
    case kCFNumberSInt64Type:
      return new Number(*static_cast<const std::int64_t*>(value));
    case kCFNumberDoubleType:
      return new Number(*static_cast<const double*>(value));
    default:
      return nullptr;
  }
}

Boolean CFNumberGetValue(CFNumberRef number, CFNumberType type, void* value) {
  if (number == nullptr || value == nullptr || number->type_id() != kNumberType) return false;
  // A real counts as exact only if its integer form turns back into the same real: 3.0 does, 3.5
  // gives 3 and does not.
  const bool exact_integer =
      !number->is_real() || static_cast<double>(number->integer()) == number->real();
  switch (type) {
    case kCFNumberSInt8Type:
      // store comes first in the condition so that the bytes are written even when the number is
      // already known to be inexact.
      return store<std::int8_t>(number->integer(), value) && exact_integer;
    case kCFNumberSInt16Type:
      return store<std::int16_t>(number->integer(), value) && exact_integer;
    case kCFNumberSInt32Type:
      return store<std::int32_t>(number->integer(), value) && exact_integer;
    case kCFNumberSInt64Type:
      return store<std::int64_t>(number->integer(), value) && exact_integer;
    case kCFNumberDoubleType: {
      const double real = number->real();
      std::memcpy(value, &real, sizeof real);
      return true;
    }
    default:
      return false;
  }
}

CFBooleanRef CFBooleanCreate(bool value) { return new BooleanValue(value); }
Boolean CFBooleanGetValue(CFBooleanRef value) {
  return CFGetTypeID(value) == kBooleanType && value->value();
}

CFDataRef CFDataCreate(CFAllocatorRef, const std::uint8_t* bytes, CFIndex length) {
  // A null pointer is accepted only for an empty block.
  if (length < 0 || (bytes == nullptr && length > 0)) return nullptr;
  return new Data(
      std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length)));
}

CFIndex CFDataGetLength(CFDataRef data) {
  return CFGetTypeID(data) == kDataType ? static_cast<CFIndex>(data->bytes().size()) : 0;
}

const std::uint8_t* CFDataGetBytePtr(CFDataRef data) {
  if (CFGetTypeID(data) != kDataType) return nullptr;
  // Points into the value's own storage, so it is valid only while a reference is held.
  return reinterpret_cast<const std::uint8_t*>(data->bytes().data());
}

std::size_t live_objects() { return g_live.load(std::memory_order_relaxed); }

bool is_utf8(std::string_view bytes) {
  // An empty conversion is read as malformed input. Empty text converts to nothing too, so it has
  // to be let through first.
  return bytes.empty() || !utils::string::ToU16String(std::string(bytes)).empty();
}

}  // namespace kelv::compat::cf
