/*
 * Checks file and string digests against sha256sum and known values, and the reported machine
 * facts against a facts file or the running system. ScratchRoot provides a host root of the test's
 * own, and write_facts() replaces the facts in it between calls. The getters have to follow such a
 * change at once, so a value cached from an earlier call would fail the later steps. The last test
 * compares SystemInfo with util's host helpers on the same facts.
 */
#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include "compat/core/host_facts.h"
#include "host/machine.h"
#include "support/files.h"
#include "support/host_root.h"
#include "support/scratch.h"
#include "support/shell.h"
#include "system_info/crypto.h"
#include "system_info/system_info.h"

using kelv::platform::SystemInfo;
namespace crypto = kelv::platform::crypto;
using kelv::testing::shell;

namespace {

// A scratch folder as the host root, with a host facts file of the test's own.
using ScratchRoot = kelv::testing::host_root;

}  // namespace

TEST(PlatformDigestTest, FileDigestMatchesSha256sum) {
  ScratchRoot root;
  // A fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 random(7);
  // Covers an empty file, 2048 bytes, a size that is no multiple of it (5000 = 2 * 2048 + 904) and
  // 10 MiB, which takes a long run of reads.
  for (const std::size_t size : {0u, 2048u, 5000u, 10u * 1024 * 1024}) {
    std::string bytes(size, '\0');
    for (auto& b : bytes) b = static_cast<char>(random());
    const std::string file = root / ("f" + std::to_string(size));
    // The temporary stream closes at the end of the statement, so sha256sum and the code under
    // test see the complete file.
    std::ofstream(file, std::ios::binary) << bytes;
    const std::string expected = shell("sha256sum '" + file + "' | cut -c1-64");
    EXPECT_EQ(crypto::Sha256FromFile(file), expected) << size;
    if (size == 5000) {
      EXPECT_EQ(crypto::Sha256(bytes), expected);
    }
  }
  // A file that cannot be opened gives an empty string, which differs from the 64-digit digest of
  // an empty file.
  EXPECT_EQ(crypto::Sha256FromFile(root / "missing"), "");
  // A folder opens but its first read fails: the digest of what was read, nothing.
  const std::string empty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  EXPECT_EQ(crypto::Sha256FromFile(root / ""), empty);
  EXPECT_EQ(crypto::Sha256(""), empty);
}

TEST(PlatformDigestTest, ToHashWidensBytesWithTheirSign) {
  // 0xE9 counts as -23: (5381 * 33) XOR (2^64 - 23).
  char e9[32];
  std::snprintf(e9, sizeof e9, "%llx",
                static_cast<unsigned long long>((5381ULL * 33) ^ (~0ULL - 22)));
  struct Case {
    std::string text, hash;
  };
  // The hash starts at 5381 and for each byte multiplies by 33, then XORs the byte in. "a" gives
  // 177573 = 0x2b5a5, XOR 0x61 = 0x2b5c4; no bytes leave 5381 = 0x1505.
  const Case cases[] = {{"a", "2b5c4"}, {"abc", "b873285"}, {"", "1505"}, {"\xE9", e9}};
  for (const auto& c : cases) EXPECT_EQ(crypto::ToHash(c.text), c.hash) << c.text;
  // The sign extension sets the high bits, hence 16 digits. Widened as 233 the byte would give
  // 0x2b54c, five digits.
  EXPECT_EQ(std::string(e9).size(), 16u);
}

TEST(PlatformSystemInfoTest, MachineFacts) {
  ScratchRoot root;
  root.write_facts(R"({"os_version": "12.6.1", "serial_number": "C02XY1234567",
                       "platform_uuid": "00000000-0000-0000-0000-000000000001"})");
  EXPECT_EQ(SystemInfo::OSVersion(), "12.6.1");
  EXPECT_EQ(SystemInfo::GetMachineSerial(), "C02XY1234567");
  // The host id is the SHA-256 of the UUID's text in hex. printf %s adds no newline, which would
  // change the digest.
  EXPECT_EQ(SystemInfo::getHostId(),
            shell("printf %s 00000000-0000-0000-0000-000000000001 | sha256sum | cut -c1-64"));
  EXPECT_EQ(SystemInfo::getOsName(), "Darwin");
  EXPECT_EQ(SystemInfo::OSShortName(), "osx");
  EXPECT_GT(SystemInfo::getSystemMemory().value_or(0), 0u);
  EXPECT_GE(SystemInfo::getLogicalProcessorCount().value_or(0), 1);
  EXPECT_GT(SystemInfo::getApplicationMemoryUsage().value_or(0), 0u);
  struct statvfs vfs {};
  ASSERT_EQ(::statvfs("/", &vfs), 0);
  const double expected = static_cast<double>(vfs.f_bavail) * vfs.f_frsize;
  // Free space can change between the two readings, so the comparison allows 5 percent plus 64
  // MiB.
  EXPECT_NEAR(static_cast<double>(SystemInfo::getDiskFreeSpace().value_or(0)), expected,
              expected * 0.05 + 64.0 * 1024 * 1024);

  // Facts that are absent have defaults: an empty serial number and a fixed OS version.
  root.write_facts("{}");
  EXPECT_EQ(SystemInfo::GetMachineSerial(), "");
  EXPECT_EQ(SystemInfo::OSVersion(), "13.6.0");
}

// The platform package and util's host helpers read the same host facts and answer alike.
TEST(PlatformSystemInfoTest, AgreesWithTheHostHelpers) {
  ScratchRoot root;
  for (const char* facts : {R"({"os_version": "12.6.1"})", R"({"os_version": "10.14"})", "{}"}) {
    root.write_facts(facts);
    EXPECT_EQ(SystemInfo::OSVersion(), kelv::util::platform::version()) << facts;
  }
  root.write_facts(R"({"platform_uuid": "4C4C4544-0042-3510-8052-B3C04F4B4E32"})");
  const std::string machine = kelv::util::platform::get_machine_uuid();
  // 64 hex digits, not the 36 characters of the UUID: the helper returns the digest too.
  ASSERT_EQ(machine.size(), 64u);
  EXPECT_EQ(SystemInfo::getHostId(), machine);
  root.write_facts(R"({"platform_uuid": ""})");
  EXPECT_EQ(kelv::util::platform::get_machine_uuid(), "");
  // The helper reports a missing id as an empty string, SystemInfo as a result that tests false,
  // so this case is checked separately on both sides.
  EXPECT_FALSE(SystemInfo::getHostId());
}
