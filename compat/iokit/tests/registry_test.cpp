/*
 * Checks that platform identity follows the host facts: under a bare root there is no serial
 * number, while a root given JSON facts returns exactly those two values.
 */
#include "compat/iokit/registry.h"

#include <gtest/gtest.h>

#include "compat/core/host_facts.h"
#include "support/host_root.h"

namespace iokit = kelv::compat::iokit;

TEST(RegistryTest, PlatformIdentityComesFromTheHostFacts) {
  {
    kelv::testing::host_root root;
    EXPECT_EQ(iokit::platform_uuid().value_or(""), kelv::compat::host_facts().platform_uuid);
    EXPECT_FALSE(iokit::platform_serial_number());
  }
  kelv::testing::host_root root(R"({"platform_uuid": "U-1", "serial_number": "C02X"})");
  EXPECT_EQ(iokit::platform_uuid(), "U-1");
  EXPECT_EQ(iokit::platform_serial_number(), "C02X");
}
