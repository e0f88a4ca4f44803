/*
 * Exercises the registry through its public functions against host facts supplied as JSON by a
 * host_root in each test. The tests cover class and path lookup, typed properties, parents, the
 * fixed buffer limits and the made platform expert. Each one ends by checking that no handle is
 * left, so every handle taken must be released before that point.
 */
#include "compat/iokit/io_registry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compat/corefoundation/values.h"
#include "support/host_root.h"
#include "support/log_capture.h"

namespace cf = kelv::compat::cf;
namespace iokit = kelv::compat::iokit;

namespace {

// Reads a text or a byte block alike and gives an empty text for another type. It releases the
// copy itself, which keeps the count of live values balanced.
std::string text_property(iokit::io_registry_entry_t entry, const char* key) {
  cf::CFTypeRef value = iokit::IORegistryEntryCreateCFProperty(entry, key, nullptr, 0);
  std::string text;
  if (cf::CFGetTypeID(value) == cf::CFStringGetTypeID()) {
    text = static_cast<cf::CFStringRef>(value)->utf8();
  } else if (cf::CFGetTypeID(value) == cf::CFDataGetTypeID()) {
    text = static_cast<cf::CFDataRef>(value)->bytes();
  }
  cf::CFRelease(value);
  return text;
}

TEST(IoRegistryTest, ServicesByClassInRegistryOrderWithTypedProperties) {
  kelv::testing::host_root root(R"({"io_registry": [
    {"path": "IOService:/a", "class": "Widget", "properties": {"n": 5, "t": "x", "b": true,
                                                                "d": {"data": "00ff"}}},
    {"path": "IOService:/b", "class": "Other"},
    {"path": "IOService:/c", "class": "Widget", "name": "Named", "parents": {"P": "IOService:/b"}}
  ]})");
  // Baseline for the last check of this test, taken before the first matching dictionary is made.
  const std::size_t values = cf::live_objects();

  iokit::io_iterator_t iterator = 0;
  ASSERT_EQ(iokit::IOServiceGetMatchingServices(iokit::kIOMainPortDefault,
                                                iokit::IOServiceMatching("Widget"), &iterator),
            iokit::KERN_SUCCESS);
  std::vector<std::string> names;
  // The null object is 0, so it ends the loop. Each service is a handle of its own and is released
  // apart from the iterator.
  while (iokit::io_object_t service = iokit::IOIteratorNext(iterator)) {
    iokit::io_name_t name = {};
    EXPECT_EQ(iokit::IORegistryEntryGetName(service, name), iokit::KERN_SUCCESS);
    names.push_back(name);
    iokit::IOObjectRelease(service);
  }
  // "a" is the default taken from the path, "Named" is given explicitly, and the "Other" entry
  // between them is passed over.
  EXPECT_EQ(names, (std::vector<std::string>{"a", "Named"}));
  EXPECT_EQ(iokit::IOIteratorNext(iterator), iokit::IO_OBJECT_NULL);  // stays at the end
  iokit::IOObjectRelease(iterator);

  const iokit::io_service_t first = iokit::IOServiceGetMatchingService(
      iokit::kIOMainPortDefault, iokit::IOServiceMatching("Widget"));
  cf::CFTypeRef number = iokit::IORegistryEntryCreateCFProperty(first, "n", nullptr, 0);
  std::int8_t small = 0;
  EXPECT_TRUE(
      cf::CFNumberGetValue(static_cast<cf::CFNumberRef>(number), cf::kCFNumberSInt8Type, &small));
  EXPECT_EQ(small, 5);
  cf::CFTypeRef flag = iokit::IORegistryEntryCreateCFProperty(first, "b", nullptr, 0);
  EXPECT_TRUE(cf::CFBooleanGetValue(static_cast<cf::CFBooleanRef>(flag)));
  EXPECT_EQ(text_property(first, "t"), "x");
  // The length is needed because the first byte is NUL; without it the expected text would be
  // empty.
  EXPECT_EQ(text_property(first, "d"), std::string("\0\xff", 2));
  EXPECT_EQ(iokit::IORegistryEntryCreateCFProperty(first, "missing", nullptr, 0), nullptr);
  cf::CFRelease(number);
  cf::CFRelease(flag);

  // Parents by plane; none in another plane.
  iokit::io_registry_entry_t parent = 0;
  EXPECT_EQ(iokit::IORegistryEntryGetParentEntry(first, "P", &parent), iokit::kIOReturnNoDevice);
  const iokit::io_registry_entry_t c = iokit::IORegistryEntryFromPath(0, "IOService:/c");
  ASSERT_EQ(iokit::IORegistryEntryGetParentEntry(c, "P", &parent), iokit::KERN_SUCCESS);
  iokit::io_name_t name = {};
  iokit::IORegistryEntryGetName(parent, name);
  EXPECT_STREQ(name, "b");
  // The failed call leaves `parent` as it was, so it still holds the handle for "b" that the loop
  // below releases.
  EXPECT_EQ(iokit::IORegistryEntryGetParentEntry(c, "IOUSB", &parent), iokit::kIOReturnNoDevice);

  for (const iokit::io_object_t object : {first, c, parent}) {
    EXPECT_EQ(iokit::IOObjectRelease(object), iokit::KERN_SUCCESS);
  }
  EXPECT_EQ(iokit::IOObjectRelease(first), iokit::kIOReturnBadArgument);  // already released
  EXPECT_EQ(iokit::live_objects(), 0u);
  EXPECT_EQ(cf::live_objects(), values);  // the matching dictionaries were consumed
}

TEST(IoRegistryTest, PathsAndNamesKeepTheMacsBufferLimits) {
  // The prefix has 11 characters, so the path is 511 bytes long: the longest that fits 512 with
  // its NUL.
  const std::string path511 = "IOService:/" + std::string(500, 'p');
  const std::string long_name(200, 'n');
  kelv::testing::host_root root("{\"io_registry\": [{\"path\": \"" + path511 +
                                "\", \"class\": \"X\", \"name\": \"" + long_name + "\"}]}");
  const iokit::io_registry_entry_t entry = iokit::IORegistryEntryFromPath(0, path511.c_str());
  ASSERT_NE(entry, iokit::IO_OBJECT_NULL);
  // Left uninitialised on purpose of the check below: it reads as a C string only if the call
  // writes the NUL itself.
  iokit::io_name_t name;
  ASSERT_EQ(iokit::IORegistryEntryGetName(entry, name), iokit::KERN_SUCCESS);
  EXPECT_EQ(std::string(name), long_name.substr(0, 127));
  iokit::IOObjectRelease(entry);

  // 512 bytes without a NUL name nothing, even when an entry's path begins with them.
  const std::string unterminated = path511 + "q";
  // The first 512 bytes hold no NUL, since the string's own terminator is the 513th byte, so the
  // lookup stops before reaching it.
  EXPECT_EQ(iokit::IORegistryEntryFromPath(0, unterminated.data()), iokit::IO_OBJECT_NULL);
  EXPECT_EQ(iokit::live_objects(), 0u);
}

TEST(IoRegistryTest, PlatformExpertAlwaysExists) {
  kelv::testing::log_capture log;
  // None of these entries has the platform expert's class, so one must be made from the three
  // values at the top. The registry is built at the first lookup, which is when the malformed
  // parts are met.
  kelv::testing::host_root root(
      R"({"model": "MacBookPro15,1", "serial_number": "C02X", "platform_uuid": "U-1",
          "io_registry": [{"class": "NoPath"}, {"path": "IOService:/x", "class": "Y",
                           "properties": {"bad": {"data": "zz"}, "real": 1.5}}]})");
  const iokit::io_service_t expert =
      iokit::IOServiceGetMatchingService(0, iokit::IOServiceMatching("IOPlatformExpertDevice"));
  ASSERT_NE(expert, iokit::IO_OBJECT_NULL);
  // The model has 14 characters, and the explicit length of 15 includes the NUL that belongs to
  // the byte block.
  EXPECT_EQ(text_property(expert, "model"), std::string("MacBookPro15,1\0", 15));
  EXPECT_EQ(text_property(expert, "IOPlatformSerialNumber"), "C02X");
  EXPECT_EQ(text_property(expert, "IOPlatformUUID"), "U-1");
  iokit::IOObjectRelease(expert);
  // Entries and properties of no known form are left out, with a warning each.
  const auto lines = log.lines();
  // One warning for the entry without a path, one for the "zz" bytes that are not hex, and one for
  // 1.5, which is not an integer.
  EXPECT_EQ(lines.size(), 3u);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  for (const auto& line : lines) EXPECT_EQ(line.rfind("warning|I/O registry: ", 0), 0u) << line;
  EXPECT_EQ(iokit::live_objects(), 0u);
}

}  // namespace
