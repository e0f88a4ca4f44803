#pragma once
// Registry fixtures and leak checks shared by the report's tests.

#include <gtest/gtest.h>

#include <string>

#include "compat/corefoundation/values.h"
#include "compat/iokit/io_registry.h"

namespace sysreport_testing {

// Bytes as the registry fixtures' `{"data": hex}` form spells them.
inline std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (const unsigned char c : bytes) {
    text += digits[c >> 4];
    text += digits[c & 15];
  }
  return text;
}

// Nothing an operation obtained from the registry or as a property value is left unreleased.
inline void expect_nothing_live(const std::string& trace) {
  EXPECT_EQ(kelv::compat::iokit::live_objects(), 0u) << trace;
  EXPECT_EQ(kelv::compat::cf::live_objects(), 0u) << trace;
}

}  // namespace sysreport_testing
