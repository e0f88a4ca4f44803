/*
 * Checks the property values through their public functions, mostly by creating a value, reading
 * it back in different ways and releasing it. Leaks are found by comparing live_objects() before
 * and after. The expectations are differences from a count taken inside the test, so other values
 * alive in the process do not disturb them.
 */
#include "compat/corefoundation/values.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace cf = kelv::compat::cf;

namespace {

TEST(ValuesTest, TextsMeasureInUtf16AndCopyOnlyWhenTheyFit) {
  const std::size_t live = cf::live_objects();
  struct Case {
    const char* text;
    cf::CFIndex units;
  };
  // ASCII, two-byte, three-byte and four-byte (a surrogate pair) characters.
  for (const Case& c :
       {Case{"Hub", 3}, Case{"Köln", 4}, Case{"€", 1}, Case{"\xF0\x9F\x98\x80", 2}}) {
    cf::CFStringRef text =
        cf::CFStringCreateWithCString(nullptr, c.text, cf::kCFStringEncodingUTF8);
    ASSERT_NE(text, nullptr) << c.text;
    EXPECT_EQ(cf::CFStringGetLength(text), c.units) << c.text;
    const std::string bytes = c.text;
    // One byte longer than the text, so the same buffer serves both calls. Told the size is
    // bytes.size(), the copy has no room for the terminating zero and is refused; told the full
    // size, it just fits. "Köln" is 5 bytes: refused at 5, accepted at 6.
    std::string buffer(bytes.size() + 1, 'x');
    EXPECT_FALSE(cf::CFStringGetCString(text, buffer.data(), static_cast<cf::CFIndex>(bytes.size()),
                                        cf::kCFStringEncodingUTF8))
        << c.text;
    EXPECT_TRUE(cf::CFStringGetCString(text, buffer.data(), static_cast<cf::CFIndex>(buffer.size()),
                                       cf::kCFStringEncodingUTF8))
        << c.text;
    EXPECT_EQ(std::string(buffer.c_str()), bytes);
    // The largest UTF-8 form of the UTF-16 length always fits.
    EXPECT_GE(cf::CFStringGetMaximumSizeForEncoding(c.units, cf::kCFStringEncodingUTF8),
              static_cast<cf::CFIndex>(bytes.size()));
    cf::CFRelease(text);
  }
  for (const char* bad : {"\xC3\x28", "\xED\xA0\x80", "\xC0\xAF", "\xF0\x9F"}) {
    // Creation gives null for malformed bytes, so there is nothing to release and the count below
    // still has to match.
    EXPECT_EQ(cf::CFStringCreateWithCString(nullptr, bad, cf::kCFStringEncodingUTF8), nullptr);
  }
  EXPECT_EQ(cf::live_objects(), live);
}

TEST(ValuesTest, NumbersConvertAndSayWhetherExactly) {
  const std::int64_t big = 0x1'0000'0005;
  cf::CFNumberRef number = cf::CFNumberCreate(nullptr, cf::kCFNumberSInt64Type, &big);
  std::int32_t low = 0;
  // The value is 2^32 + 5, which 32 bits cannot hold: the call answers false but still stores the
  // low half.
  EXPECT_FALSE(cf::CFNumberGetValue(number, cf::kCFNumberSInt32Type, &low));
  EXPECT_EQ(low, 5);  // the low bytes, as the Mac keeps them
  std::int64_t whole = 0;
  EXPECT_TRUE(cf::CFNumberGetValue(number, cf::kCFNumberSInt64Type, &whole));
  EXPECT_EQ(whole, big);

  // A value of another kind stores nothing.
  cf::CFDataRef data = cf::CFDataCreate(nullptr, reinterpret_cast<const std::uint8_t*>("ab"), 2);
  std::int8_t untouched = 7;
  EXPECT_FALSE(cf::CFNumberGetValue(reinterpret_cast<cf::CFNumberRef>(data), cf::kCFNumberSInt8Type,
                                    &untouched));
  EXPECT_EQ(untouched, 7);
  EXPECT_EQ(cf::CFGetTypeID(data), cf::CFDataGetTypeID());

  // References: the last release destroys.
  const std::size_t live = cf::live_objects();
  cf::CFRetain(number);
  cf::CFRelease(number);
  EXPECT_EQ(cf::live_objects(), live);
  // The count was taken with the number and the data both alive, so their two last releases lower
  // it by two.
  cf::CFRelease(number);
  cf::CFRelease(data);
  EXPECT_EQ(cf::live_objects(), live - 2);
}

}  // namespace
