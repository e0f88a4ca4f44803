/*
 * Tests the named values and the separate figures against what the machine itself reports. The
 * tests of the model name each create a host root first, one with a model in its facts and one
 * without, which decides the source the value is taken from. The others compare with sysconf and
 * lscpu, or with a change the test causes itself. Named values are read as a caller would, asking
 * for the size first and then for the bytes.
 */
#include "compat/libsystem/sysctl.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "support/host_root.h"
#include "support/nobody.h"
#include "support/shell.h"

namespace libsystem = kelv::compat::libsystem;

TEST(SysctlTest, TextValuesFollowTheMacConventions) {
  kelv::testing::host_root root;
  root.write_facts(R"({"model": "Macmini9,1"})");

  std::size_t size = 0;
  ASSERT_EQ(libsystem::sysctlbyname("hw.model", nullptr, &size), 0);
  EXPECT_EQ(size, 11u);  // the terminating zero counts
  // Filled with 'x' so that the string comparison passes only if the terminating zero was copied
  // too.
  std::vector<char> buffer(size, 'x');
  ASSERT_EQ(libsystem::sysctlbyname("hw.model", buffer.data(), &size), 0);
  EXPECT_EQ(size, 11u);
  EXPECT_STREQ(buffer.data(), "Macmini9,1");

  // Too small: what fits, and ENOMEM.
  char small[4] = {};
  // Goes in as the capacity, 4, and comes back as the count copied.
  size = sizeof small;
  errno = 0;
  EXPECT_EQ(libsystem::sysctlbyname("hw.model", small, &size), -1);
  EXPECT_EQ(errno, ENOMEM);
  EXPECT_EQ(size, 4u);
  // The length is given because the cut text has no terminating zero.
  EXPECT_EQ(std::string(small, 4), "Macm");

  // Names are matched whole, so "hw.model.x" is unknown, and memory has a function of its own
  // instead of a name.
  for (const char* name : {"no.such", "hw.memsize", "", "hw.model.x"}) {
    size = 0;
    errno = 0;
    EXPECT_EQ(libsystem::sysctlbyname(name, nullptr, &size), -1) << name;
    EXPECT_EQ(errno, ENOENT) << name;
  }
  EXPECT_EQ(libsystem::sysctlbyname(nullptr, nullptr, &size), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(libsystem::sysctlbyname("hw.model", nullptr, nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST(SysctlTest, ModelFallsBackToTheFirmwareProductName) {
  // No facts are written to this root, so the lookup goes on to the firmware's name.
  kelv::testing::host_root root;
  std::ifstream dmi("/sys/class/dmi/id/product_name");
  std::string product;
  std::getline(dmi, product);
  std::size_t size = 0;
  const int result = libsystem::sysctlbyname("hw.model", nullptr, &size);
  // Also true when the product name could not be opened or read, since the string then stays
  // empty; the call has to fail in the same cases.
  if (product.find_first_not_of(" \t") == std::string::npos) {
    EXPECT_EQ(result, -1);
  } else {
    ASSERT_EQ(result, 0);
    std::vector<char> buffer(size);
    ASSERT_EQ(libsystem::sysctlbyname("hw.model", buffer.data(), &size), 0);
    // A search instead of an equality, because the value is trimmed and the line read here is not.
    EXPECT_NE(product.find(buffer.data()), std::string::npos);
  }
}

TEST(SysctlTest, MemoryProcessorsAndFootprintComeFromLinux) {
  EXPECT_EQ(libsystem::hw_memsize(),
            static_cast<std::uint64_t>(::sysconf(_SC_PHYS_PAGES)) * ::sysconf(_SC_PAGESIZE));
  EXPECT_EQ(libsystem::hw_ncpu(), ::sysconf(_SC_NPROCESSORS_ONLN));
  const auto before = libsystem::task_phys_footprint();
  ASSERT_TRUE(before);
  // 32 MiB, of which the last check asks to see only 16 MiB, leaving room for other memory the
  // process gives back meanwhile.
  std::vector<char> block(32 << 20);
  // Memory counts as resident only once its pages are touched.
  std::memset(block.data(), 1, block.size());
  const auto after = libsystem::task_phys_footprint();
  ASSERT_TRUE(after);
  EXPECT_GT(*after, *before + (16u << 20)) << static_cast<int>(block[block.size() / 2]);
}

TEST(SysctlTest, CoreCountIsTheMachinesPhysicalCores) {
  std::int32_t cores = 0;
  std::size_t size = 0;
  ASSERT_EQ(libsystem::sysctlbyname("machdep.cpu.core_count", nullptr, &size), 0);
  EXPECT_EQ(size, sizeof cores);
  ASSERT_EQ(libsystem::sysctlbyname("machdep.cpu.core_count", &cores, &size), 0);
  // Each distinct core and socket pair is one line after sort -u, the same pairs the core count is
  // built from.
  const std::string lscpu =
      kelv::testing::shell("lscpu -p=core,socket 2>/dev/null | grep -v '^#' | sort -u | wc -l");
  // Without lscpu the pipeline counts 0 lines, and the comparison is left out.
  if (!lscpu.empty() && std::stoi(lscpu) > 0) {
    EXPECT_EQ(cores, std::stoi(lscpu));
  }

  // What Linux has no source for fails as an unknown name does.
  for (const char* name : {"machdep.tsc.frequency", "hw.cpufamily"}) {
    size = sizeof cores;
    errno = 0;
    EXPECT_EQ(libsystem::sysctlbyname(name, &cores, &size), -1) << name;
    EXPECT_EQ(errno, ENOENT) << name;
  }
}
